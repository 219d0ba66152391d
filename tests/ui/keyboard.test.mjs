// The wizard with the keyboard alone and as a screen reader sees it: Tab order,
// where the focus lands, Enter in fields, the plans as a radio group, the menus
// and their states.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  baseScript, deployResponse, hostReady, inPage, plain, preseed, screenshot, stepIs, waitUntil, wizardSuite,
} from './harness.mjs';

const withWizard = wizardSuite();

// The focused element, described by its id (or tag and class).
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    return el.id || `${el.tagName.toLowerCase()}.${el.className}`;
  });
}

function focusIs(page, selector) {
  return waitUntil(page, (s) => document.activeElement && document.activeElement.matches(s), selector,
                   { what: `focus on ${selector}` });
}

async function press(page, key, times = 1) {
  const seen = [];
  for (let i = 0; i < times; i++) {
    await page.keyboard.press(key);
    seen.push(await focused(page));
  }
  return seen;
}

test('the main road by keyboard alone, with the focus on each panel\'s first control', async () => {
  const commands = baseScript({
    deploy: [{ events: ['\u2713 upload_ipk: ok'], value: deployResponse(true) }],
    open_url: [{}],
  });
  await withWizard(commands, async (page, shell) => {
    await hostReady(page);
    await focusIs(page, '#host');
    // Backwards from the Host field: the menu button, then nothing of the closed sidebar.
    const back = await press(page, 'Shift+Tab', 2);
    assert.equal(back[0], 'open-sidebar');
    assert.equal(await page.evaluate(() => document.getElementById('sidebar').contains(document.activeElement)), false,
                 `focus went to ${back[1]}`);
    await page.focus('#host');
    assert.deepEqual(await press(page, 'Tab', 2), ['ssh-pass', 'connect-btn']);

    // Enter in a field does what the panel's main button does.
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.type('pw');
    await page.keyboard.press('Enter');
    await stepIs(page, 2);
    await focusIs(page, '#email');
    await page.keyboard.type('user@example.com');
    await page.keyboard.press('Tab');
    await page.keyboard.type('acct-pass');
    await page.keyboard.press('Enter');

    await stepIs(page, 3);
    await focusIs(page, '.plan-radio');
    const list = page.locator('#plan-list');
    assert.doesNotMatch(await list.ariaSnapshot(), /\[checked\]/);
    // The arrows move the choice; Space keeps it.
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Space');
    const snapshot = plain(await list.ariaSnapshot());
    assert.equal(snapshot.match(/- radio /g).length, 2, snapshot);
    assert.equal(snapshot.match(/\[checked\]/g).length, 1, snapshot);
    assert.match(snapshot, /radiogroup "Please select a plan\."/);
    assert.match(snapshot, /radio "Pro <b>bold<\/b> \(ID 102\)" \[checked\]/);
    assert.equal(await inPage(page, () => app.state.selectedServiceId), 102);
    await screenshot(page, 'keyboard-panel-3-plans');

    // Tab past Back to Next, and Space presses it.
    assert.deepEqual(await press(page, 'Tab', 2), ['back-btn', 'preseed-uci']);
    await page.keyboard.press('Space');
    await stepIs(page, 5);
    await focusIs(page, '#done-btn');
    assert.equal((await shell.calls('deploy'))[0].args.preseed.serviceId, 102);
    assert.deepEqual((await shell.calls('prepare_preseed_uci_from_account'))[0].args,
                     { email: 'user@example.com', accountPassword: 'acct-pass', serviceId: 102 });
    await page.keyboard.press('Enter');
    assert.equal((await shell.waitCalls('open_url'))[0].args.url, 'http://192.168.8.1/vexa');
    await screenshot(page, 'keyboard-panel-5-done');
  });
});

test('progress for screen readers: a progress bar with its value and a live terminal', async () => {
  const commands = baseScript({
    deploy: [{ events: ['\u2713 a: ok', '\u2713 b: ok', { payload: 'held', after_call: 'release' }],
               value: deployResponse(true) }],
    release: [{ value: null }],
  });
  await withWizard(commands, async (page) => {
    await hostReady(page);
    await inPage(page, () => { app.startDeploy(null); });
    await stepIs(page, 4);
    await focusIs(page, '#status');
    const bar = page.getByRole('progressbar', { name: 'INSTALL' });
    await waitUntil(page, () => document.getElementById('progress').getAttribute('aria-valuenow') === '19', null,
                    { what: 'progress 19' });
    assert.equal(await bar.getAttribute('aria-valuemax'), '100');
    const log = page.getByRole('log');
    assert.equal(await log.getAttribute('aria-live'), 'polite');
    assert.match(await log.textContent(), /\u2713 b: ok/);
    await page.evaluate(() => window.vexaShell.core.invoke('release', {}));
    await stepIs(page, 5);
    assert.equal(await page.getAttribute('#progress', 'aria-valuenow'), '100');
  });
});

test('the sidebar and the language menu by keyboard: expanded states, Escape, the current language', async () => {
  await withWizard(baseScript(), async (page) => {
    await hostReady(page);
    await page.focus('#open-sidebar');
    assert.equal(await page.getAttribute('#open-sidebar', 'aria-expanded'), 'false');
    await page.keyboard.press('Enter');
    await focusIs(page, '#close-sidebar');
    assert.equal(await page.getAttribute('#open-sidebar', 'aria-expanded'), 'true');
    assert.deepEqual(await press(page, 'Tab', 4), ['contact-support', 'export-logs', 'about-vexa', 'lang-btn']);

    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('#lang-btn', 'aria-expanded'), 'true');
    await focusIs(page, '.lang-option[data-lang="en"]');
    const current = await page.$$eval('.lang-option', (all) => all.map((o) => [o.dataset.lang, o.getAttribute('aria-current')]));
    assert.deepEqual(current, [['en', 'true'], ['ja', null], ['ko', null]]);
    await screenshot(page, 'keyboard-language-menu');
    await page.keyboard.press('Escape');
    await focusIs(page, '#lang-btn');
    assert.equal(await page.getAttribute('#lang-btn', 'aria-expanded'), 'false');
    assert.equal(await page.getAttribute('#lang-menu', 'aria-hidden'), 'true');

    // Choose Japanese: the menu closes, the focus returns, the mark moves.
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await waitUntil(page, () => app.I18N.language === 'ja' &&
                    document.querySelector('.lang-option[aria-current="true"]').dataset.lang === 'ja', null,
                    { what: 'Japanese marked current' });
    await focusIs(page, '#lang-btn');
    assert.equal(await page.getAttribute('#lang-btn', 'aria-expanded'), 'false');

    // Escape closes the sidebar and gives the focus back to the menu button.
    await page.keyboard.press('Escape');
    await focusIs(page, '#open-sidebar');
    assert.equal(await page.getAttribute('#open-sidebar', 'aria-expanded'), 'false');
    await waitUntil(page, () => document.getElementById('sidebar').getBoundingClientRect().right <= 0, null,
                    { what: 'sidebar closed' });
    assert.deepEqual(await press(page, 'Tab', 1), ['host']);
  });
});

// Where the focus is after a key, and whether it can be seen there: inside the
// sidebar, and the element drawn at its centre is that element itself (not a
// control under the overlay).
function focusInSidebar(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { id: el.id || el.dataset.lang || el.tagName, inside: document.getElementById('sidebar').contains(el),
             seen: !!hit && (hit === el || el.contains(hit)) };
  });
}

test('with the sidebar open over the page, Tab goes round its own controls and About shows a focus ring', async () => {
  await withWizard(baseScript(), async (page) => {
    await hostReady(page);
    await page.focus('#open-sidebar');
    await page.keyboard.press('Enter');
    await focusIs(page, '#close-sidebar');
    await waitUntil(page, () => document.getElementById('sidebar').getBoundingClientRect().left === 0, null,
                    { what: 'sidebar open' });
    const langOption = (code) => `.lang-option[data-lang="${code}"]`;
    // [where the focus starts, the language menu open, key, where it must land]
    const cases = [
      ['#lang-btn', false, 'Tab', 'close-sidebar'],
      [langOption('en'), true, 'Tab', 'ja'],
      [langOption('ja'), true, 'Tab', 'ko'],
      [langOption('ko'), true, 'Tab', 'close-sidebar'],
      ['#about-vexa', false, 'Tab', 'lang-btn'],
      ['#close-sidebar', false, 'Shift+Tab', 'lang-btn'],
      [langOption('en'), true, 'Shift+Tab', 'lang-btn'],
    ];
    for (const [start, menuOpen, key, expected] of cases) {
      if (menuOpen) {
        await page.focus('#lang-btn');
        await page.keyboard.press('Enter');
        await focusIs(page, '.lang-option');
      }
      await page.focus(start);
      await page.keyboard.press(key);
      const where = await focusInSidebar(page);
      assert.deepEqual(where, { id: expected, inside: true, seen: true }, `${key} from ${start}`);
      await inPage(page, () => app.closeLangMenu(false));
    }
    // Escape still closes it and gives the focus back to the menu button.
    await page.focus('#export-logs');
    await page.keyboard.press('Escape');
    await focusIs(page, '#open-sidebar');

    // About by keyboard: its panel takes the focus and shows the page's ring.
    await page.keyboard.press('Enter');
    await focusIs(page, '#close-sidebar');
    await press(page, 'Tab', 3);
    await focusIs(page, '#about-vexa');
    await page.keyboard.press('Enter');
    await stepIs(page, 7);
    await focusIs(page, '.panel[data-step="7"]');
    const ring = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return [style.outlineStyle, style.outlineWidth, style.outlineColor];
    });
    assert.deepEqual(ring, ['solid', '2px', 'rgb(38, 162, 195)']);
    await waitUntil(page, () => document.getElementById('sidebar').getBoundingClientRect().right <= 0, null,
                    { what: 'sidebar closed' });
    await screenshot(page, 'keyboard-about-focus');
  });
});
