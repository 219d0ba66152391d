// The page's text lookup, through the translation layer (which answers a key
// it has no text for with the key itself).
// Every value put into a sentence is bidi-isolated (first strong isolate ... pop
// directional isolate): a right-to-left mark or override inside a router's or
// the account service's text then stays inside that value and cannot reorder
// the rest of the sentence.
//
// Owns: the global t, isolateText, setKeyText. Uses: I18N (i18n).
'use strict';

// Without the translation layer every lookup gives its key.
function t(key, vars) {
  if (typeof I18N === 'undefined') return key;
  const isolated = {};
  if (vars && typeof vars === 'object') {
    for (const name of Object.keys(vars)) isolated[name] = isolateText(vars[name]);
  }
  return I18N.t(key, isolated);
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
