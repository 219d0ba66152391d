// The translation layer, the page's first script: picks the language from the
// system's preference, loads the dictionaries (English first: it is every
// lookup's fallback), fills the page's marked elements and answers lookups
// with placeholders. Nothing of the choice is stored; every start chooses anew.
//
// Owns: the global I18N (t, language, setLanguage, apply, and ready, which
// settles once the start-up language is in place). Uses nothing of the other
// scripts; its own workings stay inside this file.
(() => {
  'use strict';

  const FILES = { en: 'i18n/en.json', ja: 'i18n/ja.json', ko: 'i18n/ko.json' };
  const cache = {};
  let current = 'en';
  let dictionary = {};

  function normalize(code) {
    if (!code) return 'en';
    const c = String(code).toLowerCase();
    if (c.startsWith('ja')) return 'ja';
    if (c.startsWith('ko')) return 'ko';
    return 'en';
  }

  // Only the first preferred language counts.
  function detect() {
    const list = navigator.languages;
    const first = Array.isArray(list) && list.length > 0 ? list[0] : navigator.language;
    return normalize(first);
  }

  async function load(code) {
    if (cache[code]) return cache[code];
    const response = await fetch(FILES[code] || FILES.en, { cache: 'no-store' });
    if (!response.ok) throw new Error('i18n_load_failed:' + code);
    const data = await response.json();
    cache[code] = data;
    return data;
  }

  function lookup(key) {
    const own = dictionary ? dictionary[key] : undefined;
    if (typeof own === 'string' && own !== '') return own;
    const english = cache.en ? cache.en[key] : undefined;
    if (typeof english === 'string' && english !== '') return english;
    return key;
  }

  function t(key, vars) {
    let text = lookup(key);
    if (vars && typeof vars === 'object') {
      for (const name of Object.keys(vars)) {
        // split/join: the value goes in character for character, "$" included.
        text = text.split('{' + name + '}').join(String(vars[name]));
      }
    }
    return text;
  }

  function apply() {
    document.title = t('title_app');
    document.documentElement.lang = current;
    for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
    for (const el of document.querySelectorAll('[data-i18n-placeholder]')) {
      el.setAttribute('placeholder', t(el.dataset.i18nPlaceholder));
    }
    for (const el of document.querySelectorAll('[data-i18n-aria-label]')) {
      el.setAttribute('aria-label', t(el.dataset.i18nAriaLabel));
    }
  }

  async function setLanguage(code, options) {
    const wanted = normalize(code);
    try {
      dictionary = await load(wanted);
      current = wanted;
    } catch (err) {
      current = 'en';
      try {
        dictionary = await load('en');
      } catch (err2) {
        dictionary = {};
      }
    }
    apply();
    if (!(options && options.silent)) {
      window.dispatchEvent(new CustomEvent('i18n:changed', { detail: { language: current } }));
    }
    return current;
  }

  let markReady;
  const ready = new Promise((resolve) => { markReady = resolve; });

  async function start() {
    const chosen = detect();
    try {
      await load('en');
    } catch (err) {
      // Without English there is nothing to fall back on: every lookup gives its key.
      console.warn('i18n: English dictionary not loaded', err);
      markReady();
      return;
    }
    await setLanguage(chosen, { silent: true });
    markReady();
  }

  // Not writable: no later script can put another object in its place.
  Object.defineProperty(window, 'I18N', {
    value: Object.freeze({
      t,
      get language() { return current; },
      setLanguage,
      apply,
      // Settles once the start-up language is in place (or could not be loaded).
      ready,
    }),
    enumerable: true,
  });

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
})();
