// Long and hostile texts from the router and the account service in every
// status and notice the page shows: the panel's main button stays on screen and
// clickable, nothing runs off to the side, the page's own words keep their
// order, and nothing becomes markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  baseScript, connected, deployResponse, device, hostReady, inPage, offTheSides, plans, preseed, screenshot, stepIs,
  textOf, waitText, wizardSuite,
} from './harness.mjs';

const withWizard = wizardSuite();

const MARKUP = '<img src=x onerror="window.pwned=1"><b>bold</b><script>window.pwned=2</script>';
const TEXTS = [
  ['long', 'opkg_install_cmd: Cannot install package luci-app-mihomo (status 255). '.repeat(40).slice(0, 2500)],
  ['unbroken', 'NanoPi-R6S-' + 'X'.repeat(700)],
  // A right-to-left override that is never closed: it would reverse whatever follows it.
  ['rtl-override', '\u202Eexe.tnemhcatta'],
  ['markup', MARKUP],
];

// Where the page stands: is the main button on screen and the topmost element
// at its centre, does anything reach past the window's sides, did markup appear.
async function layout(page, button) {
  const seen = await page.evaluate((selector) => {
    const vw = window.innerWidth;
    const vh = window.innerHeight;
    const btn = document.querySelector(selector);
    const b = btn.getBoundingClientRect();
    const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
    return {
      onScreen: b.width > 0 && b.height > 0 && b.top >= 0 && b.bottom <= vh && b.left >= 0 && b.right <= vw,
      topmost: !!hit && btn.contains(hit),
      enabled: !btn.disabled,
      pageWide: document.documentElement.scrollWidth > vw,
      markup: document.querySelectorAll('.wizard b, .wizard img, .wizard script').length,
      pwned: window.pwned === undefined ? null : window.pwned,
    };
  }, button);
  return { ...seen, wide: await offTheSides(page) };
}

// True when the characters of `word`, a run of the page's own text inside
// `selector`, stand left to right on screen (or go on to a later line).
function readsInOrder(page, selector, word) {
  return page.evaluate(([s, w]) => {
    const walker = document.createTreeWalker(document.querySelector(s), NodeFilter.SHOW_TEXT);
    for (let node; (node = walker.nextNode());) {
      const at = node.data.indexOf(w);
      if (at < 0) continue;
      let prev = null;
      for (let i = at; i < at + w.length; i++) {
        if (node.data[i] === ' ') continue;
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const r = range.getBoundingClientRect();
        if (prev && (r.top < prev.top - 2 || (Math.abs(r.top - prev.top) <= 2 && r.left < prev.left))) return false;
        prev = r;
      }
      return true;
    }
    return `"${w}" not found`;
  }, [selector, word]);
}

async function check(page, name, place, button, sentence, words) {
  const where = `${name} on ${place}`;
  if (sentence) await waitText(page, sentence.selector, sentence.text, { what: where });
  const seen = await layout(page, button);
  assert.deepEqual(seen, { onScreen: true, topmost: true, enabled: true, wide: [], pageWide: false, markup: 0, pwned: null },
                   where);
  for (const [selector, word] of words) assert.equal(await readsInOrder(page, selector, word), true, `${where}: ${word}`);
  await screenshot(page, `hostile-${name}-${place}`);
}

for (const [name, text] of TEXTS) {
  test(`${name} text in every status and notice`, async () => {
    const commands = baseScript({
      connect: [{ value: { ok: false, message: text } }, { value: connected }],
      detect_device: [{ value: device({ message: 'model_not_whitelisted', model: text }) }],
      fetch_plans: [{ value: { ok: false, message: text, userid: null, plans: [] } },
                    { value: { ...plans, plans: [{ ...plans.plans[0], service_id: 4, port: 4, name: text }, plans.plans[1]] } }],
      prepare_preseed_uci_from_account: [{ error: text }, { value: preseed(4) }],
      deploy: [{ events: [`WARNING: ${text}`, { payload: `\u2713 upload_ipk: ${text}`, after_call: 'release' }],
                 value: deployResponse(true) }],
      release: [{ value: null }],
      open_url: [{ error: text }],
    });
    await withWizard(commands, async (page) => {
      await hostReady(page);
      await page.click('#connect-btn');
      await check(page, name, 'connect', '#connect-btn', { selector: '#status-inline', text: `Connect failed: ${text}` },
                  [['#status-inline', 'Connect failed:']]);

      await page.click('#connect-btn');
      await stepIs(page, 2);
      const unsupported = `Unsupported device: ${text}. Support is unavailable for this device.`;
      await check(page, name, 'account', '#fetch-plans', { selector: '#status-inline', text: unsupported },
                  [['#status-inline', 'Support is unavailable for this device.']]);
      await page.fill('#email', 'user@example.com');
      await page.fill('#account-pass', 'acct-pass');
      await page.click('#fetch-plans');
      await check(page, name, 'login', '#fetch-plans', { selector: '#status-inline', text: `Login failed: ${text}` },
                  [['#status-inline', 'Login failed:']]);

      await page.click('#fetch-plans');
      await stepIs(page, 3);
      await page.click('.plan-item[data-service-id="4"]');
      await page.click('#preseed-uci');
      await check(page, name, 'plans', '#preseed-uci', { selector: '#status-inline', text: `Error: ${text}` },
                  [['.plan-item[data-service-id="4"] .plan-title', '(ID']]);
      assert.equal(await textOf(page, '.plan-item[data-service-id="4"] .plan-title'), `${text} (ID 4)`);
      const listHeight = await page.evaluate(() => document.getElementById('plan-list').getBoundingClientRect().height);
      assert.ok(listHeight >= 90, `the plan list keeps its room: ${listHeight} px`);

      await page.click('#preseed-uci');
      await stepIs(page, 4);
      await waitText(page, '#status-inline', `WARNING: ${text}`);
      const progress = await layout(page, '#progress');
      assert.deepEqual([progress.onScreen, progress.wide, progress.markup], [true, [], 0], `${name} on progress`);
      await screenshot(page, `hostile-${name}-progress`);
      await page.evaluate(() => window.vexaShell.core.invoke('release', {}));
      await stepIs(page, 5);

      await page.click('#done-btn');
      await check(page, name, 'done', '#done-btn',
                  { selector: '#status-inline', text: `Failed to open http://192.168.8.1/vexa: ${text}` },
                  [['#status-inline', 'Failed to open']]);

      await inPage(page, (model) => app.showSpecialMode({ ok: true, model, device_mode: 'flash' }), text);
      await stepIs(page, 6);
      await check(page, name, 'flash-notice', '#flash-start-btn', {
        selector: '#flash-mode-summary',
        text: `VEXA Firmware will be installed to this device. All data on ${text} will be lost. ` +
              'If you want to continue, click Start Flashing. Otherwise, click Back.',
      }, [['#flash-mode-summary', 'will be lost. If you want to continue']]);
    });
  });
}
