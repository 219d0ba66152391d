// The page's files as the shell serves them: its scripts and their order, what
// they share in the page's one global scope, and the plans panel's Next id.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { baseScript, hostReady, pageGlobals, plain, wizardSuite } from './harness.mjs';

const withWizard = wizardSuite();

const SCRIPTS = ['i18n', 'app/state', 'app/i18n-helpers', 'app/ui', 'app/core', 'app/logs', 'app/plans', 'app/wizard',
                 'app/quickstart', 'app/flash', 'app/deploy', 'app/gateway', 'app/account', 'app/support',
                 'app/handlers', 'main'].map((name) => `${name}.js`);

function scriptFilesOfUi() {
  const ui = new URL('../../ui/', import.meta.url);
  const top = readdirSync(ui).filter((f) => f.endsWith('.js'));
  const app = readdirSync(new URL('app/', ui)).filter((f) => f.endsWith('.js')).map((f) => `app/${f}`);
  return [...top, ...app].sort();
}

test('the page loads its scripts as plain deferred scripts in their order, serves no others, and names Next preseed-uci',
     async () => {
  await withWizard(baseScript(), async (page) => {
    await hostReady(page);
    const seen = await page.evaluate(async () => {
      const scripts = [...document.querySelectorAll('script')].map((s) => ({
        src: s.getAttribute('src'), type: s.getAttribute('type'), defer: s.defer, async: s.async, inline: s.text !== '',
      }));
      const served = [];
      for (const s of scripts) {
        const response = await fetch(s.src, { cache: 'no-store' });
        served.push([s.src, response.status, response.headers.get('content-type')]);
      }
      return { scripts, served, violations: window.policyViolations };
    });
    // The shell's own script object comes first, before the page's (it is not deferred).
    assert.deepEqual(seen.scripts[0],
                     { src: '/__shell/bridge.js', type: null, defer: false, async: false, inline: false });
    const own = seen.scripts.slice(1);
    assert.deepEqual(own.map((s) => s.src), SCRIPTS);
    for (const s of own) assert.deepEqual(s, { src: s.src, type: null, defer: true, async: false, inline: false });
    for (const [src, status, type] of seen.served) {
      assert.deepEqual([src, status, type], [src, 200, 'text/javascript; charset=utf-8']);
    }
    // Every script file of the page is one of these: nothing is left unloaded.
    assert.deepEqual(scriptFilesOfUi(), [...SCRIPTS].sort());
    assert.deepEqual(seen.violations, []);

    // The plans panel's Next button (the flows press it by this id).
    const next = await page.evaluate(() => {
      const button = document.getElementById('preseed-uci');
      return { tag: button.tagName, step: button.closest('.panel').dataset.step, key: button.dataset.i18n,
               text: button.textContent, old: document.getElementById('deploy-btn') };
    });
    assert.deepEqual(next, { tag: 'BUTTON', step: '3', key: 'btn_next', text: 'Next', old: null });
  }, {
    routes: (page) => page.addInitScript(() => {
      window.policyViolations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.policyViolations.push(e.violatedDirective));
    }),
  });
});

test('the scripts share one global scope: I18N and t on window, each name declared once and none of the window\'s',
     async () => {
  const globals = pageGlobals();
  const seen = new Map();
  for (const { src, names } of globals) {
    for (const name of names) {
      assert.equal(seen.get(name), undefined, `${name} declared by ${seen.get(name)} and ${src}`);
      seen.set(name, src);
    }
  }
  assert.deepEqual(globals.find((s) => s.src === 'i18n.js').names, []);
  assert.equal(seen.get('t'), 'app/i18n-helpers.js');

  await withWizard(baseScript(), async (page) => {
    await hostReady(page);
    const shared = await page.evaluate(() => ({
      i18n: Object.keys(window.I18N).sort(),
      language: window.I18N.language,
      t: typeof window.t,
      title: window.t('plan_title', { name: 'Basic', id: 20001 }),
      missing: window.t('no_such_key'),
      // Not to be replaced by a later script.
      writable: Object.getOwnPropertyDescriptor(window, 'I18N').writable,
    }));
    assert.deepEqual({ ...shared, title: plain(shared.title) }, {
      i18n: ['apply', 'language', 'ready', 'setLanguage', 't'], language: 'en', t: 'function',
      title: 'Basic (ID 20001)', missing: 'no_such_key', writable: false,
    });
    // A name the window itself has would be shadowed (or refused) in its scope.
    const blank = await page.context().newPage();
    try {
      const taken = await blank.evaluate((names) => names.filter((n) => n in window), [...seen.keys()]);
      assert.deepEqual(taken, []);
    } finally {
      await blank.close();
    }
  });
});
