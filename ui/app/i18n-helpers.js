// The page's text lookup: the translation layer's when it is there, else the key.
function t(key, vars) {
  if (window.I18N && typeof window.I18N.t === 'function') return window.I18N.t(key, vars);
  return key;
}

// Sets an element's text from a key and marks the element with it, so the
// translation layer's fill keeps showing that key after a language switch.
function setKeyText(el, key) {
  el.dataset.i18n = key;
  el.textContent = t(key);
}
