// The page's text lookup: the translation layer's when it is there, else the key.
// Every value put into a sentence is bidi-isolated (first strong isolate ... pop
// directional isolate): a right-to-left mark or override inside a router's or
// the account service's text then stays inside that value and cannot reorder
// the rest of the sentence.
function t(key, vars) {
  const isolated = {};
  if (vars && typeof vars === 'object') {
    for (const name of Object.keys(vars)) isolated[name] = isolateText(vars[name]);
  }
  if (window.I18N && typeof window.I18N.t === 'function') return window.I18N.t(key, isolated);
  return key;
}

function isolateText(value) {
  return '\u2068' + String(value) + '\u2069';
}

// Sets an element's text from a key and marks the element with it, so the
// translation layer's fill keeps showing that key after a language switch.
function setKeyText(el, key) {
  el.dataset.i18n = key;
  el.textContent = t(key);
}
