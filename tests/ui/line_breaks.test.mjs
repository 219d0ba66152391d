// Korean, Japanese and English as they are drawn, in the program's 350 x 600
// window and a wide one: no line breaks inside a word (read from the rendered
// line boxes, not from the style sheet), no line starts with a closing mark or
// a small kana, every button label stands on one line, and a token too long for
// any line still stays inside the window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  baseScript, hostReady, inPage, offTheSides, plans, screenshot, stepIs, waitUntil, wizardSuite,
} from './harness.mjs';

const withWizard = wizardSuite();

// Where the drawn text of `selector` breaks badly. The characters of each text
// node are measured one by one; a character whose box lies below the previous
// one's starts a new line, and that line must begin at a word boundary of the
// page's language (Intl.Segmenter) and not with a closing mark or a small kana.
// It runs in the page (page.evaluate, or inside inPage by its source).
function badBreaksIn(s) {
  const words = new Intl.Segmenter(document.documentElement.lang, { granularity: 'word' });
  const closing = /^[、。，．・：；？！」』）〕］｝〉》ゝゞーぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶ.,:;!?)\]}]/;
  const bad = [];
  for (const root of document.querySelectorAll(s)) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node; (node = walker.nextNode());) {
      if (!node.parentElement.getClientRects().length) continue;
      const text = node.data;
      const starts = new Set([...words.segment(text)].map((w) => w.index));
      // A line may also begin after blanks or the isolation marks around a value.
      const atBoundary = (i) => {
        for (let j = i; ; j--) {
          if (starts.has(j)) return true;
          if (j === 0 || !/[\s\u2066-\u2069]/.test(text[j - 1])) return false;
        }
      };
      let prev = null;
      for (let i = 0; i < text.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const box = [...range.getClientRects()].find((r) => r.width > 0);
        if (!box || text[i].trim() === '') continue;
        if (prev && (box.top + box.bottom) / 2 > prev.bottom) {
          const where = `${node.parentElement.id || node.parentElement.className}: ` +
                        `${text.slice(Math.max(0, i - 8), i)}|${text.slice(i, i + 8)}`;
          if (!atBoundary(i)) bad.push(`inside a word: ${where}`);
          if (closing.test(text.slice(i))) bad.push(`line starts with a closing mark: ${where}`);
        }
        prev = box;
      }
    }
  }
  return bad;
}

function badBreaks(page, selector) {
  return page.evaluate(badBreaksIn, selector);
}

// Buttons whose label takes more than one line or more room than the button has.
function wrappedButtons(page) {
  return page.evaluate(() => {
    const bad = [];
    for (const button of document.querySelectorAll('button')) {
      if (!button.getClientRects().length || getComputedStyle(button).visibility === 'hidden') continue;
      const label = button.textContent.trim();
      if (label === '') continue;
      // The label's text boxes, grouped into lines by where they stand.
      const boxes = [];
      const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
      for (let node; (node = walker.nextNode());) {
        const range = document.createRange();
        range.selectNodeContents(node);
        boxes.push(...[...range.getClientRects()].filter((r) => r.width > 0));
      }
      boxes.sort((a, b) => a.top - b.top);
      let lines = 0;
      let bottom = -Infinity;
      for (const r of boxes) {
        if ((r.top + r.bottom) / 2 > bottom) lines++;
        bottom = Math.max(bottom, r.bottom);
      }
      // The wizard's buttons keep their 40 px height whatever their label.
      const tall = button.classList.contains('btn') && button.offsetHeight !== 40;
      if (lines !== 1 || button.scrollWidth > button.clientWidth || tall) {
        bad.push(`${button.id || button.className} "${label}": ${lines} lines, ` +
                 `${button.scrollWidth}/${button.clientWidth} px wide, ${button.offsetHeight} px high`);
      }
    }
    return bad;
  });
}

async function drawnWell(page, where, name) {
  assert.deepEqual(await badBreaks(page, '.wizard, .sidebar'), [], where);
  assert.deepEqual(await wrappedButtons(page), [], where);
  if (name) await screenshot(page, name);
}

const SIZES = [[350, 600], [1280, 800]];

for (const [locale, language, longToken] of [['ko-KR', 'ko', '업그레이드'.repeat(60)],
                                             ['ja-JP', 'ja', 'アップグレード'.repeat(50)],
                                             ['en-US', 'en', 'NanoPi-R6S-'.repeat(60)]]) {
  for (const [width, height] of SIZES) {
    test(`${language} at ${width}x${height}: every panel and every text breaks between words`, async () => {
      await withWizard(baseScript(), async (page) => {
        await page.setViewportSize({ width, height });
        await hostReady(page);
        const shot = (what) => `lines-${language}-${width}-${what}`;
        await drawnWell(page, 'connect', shot('panel-1'));

        await page.click('#connect-btn');
        await stepIs(page, 2);
        await drawnWell(page, 'account', shot('panel-2'));
        await page.fill('#email', 'user@example.com');
        await page.fill('#account-pass', 'pw');
        await page.click('#fetch-plans');
        await stepIs(page, 3);
        await page.click(`.plan-item[data-service-id="${plans.plans[0].service_id}"]`);
        await drawnWell(page, 'plans', shot('panel-3'));

        for (const mode of ['flash', 'upgrade']) {
          await inPage(page, (m) => app.showSpecialMode({ ok: true, model: 'FriendlyElec NanoPi R6S', device_mode: m }), mode);
          await stepIs(page, 6);
          await drawnWell(page, `${mode} notice`, shot(`panel-6-${mode}`));
        }
        for (const mode of ['install', 'flash', 'upgrade']) {
          await inPage(page, (m) => { app.state.currentOperationMode = m; app.setStep(5); }, mode);
          await stepIs(page, 5);
          await drawnWell(page, `done after ${mode}`, shot(`panel-5-${mode}`));
        }
        await inPage(page, () => { app.clearStatus(); app.setStep(7); });
        await drawnWell(page, 'about', shot('panel-7'));
        if (width <= 640) {
          await page.click('#open-sidebar');
          await waitUntil(page, () => document.getElementById('sidebar').getBoundingClientRect().left >= 0, null,
                          { what: 'the sidebar open' });
        }
        await drawnWell(page, 'sidebar', shot('sidebar'));

        // Every text of the dictionary in the status line (values as a router gives them),
        // each one set and measured in turn inside the page: one call for them all.
        await inPage(page, () => app.setStep(1));
        const keys = await page.evaluate(async (code) => Object.keys(await (await fetch(`i18n/${code}.json`)).json()),
                                         language);
        const breaks = await inPage(page, `(keys) => {
          const badBreaksIn = ${badBreaksIn};
          return keys.map((k) => {
            app.setStatus(app.t(k, { host: '192.168.8.1', model: 'NanoPi R6S', message: 'ok', error: 'timeout',
                                     email: 'user@example.com', url: 'http://192.168.8.1/vexa', id: 20001, name: 'Basic' }));
            return [k, badBreaksIn('#status-inline')];
          });
        }`, keys);
        assert.deepEqual(breaks.map(([key]) => key), keys);
        for (const [key, bad] of breaks) assert.deepEqual(bad, [], key);

        // A token longer than any line still breaks rather than running off the side.
        await inPage(page, (token) => app.setStatus(app.t('status_unsupported_device', { model: token })), longToken);
        assert.deepEqual(await offTheSides(page), []);
        await screenshot(page, shot('long-token'));
      }, { locale });
    });
  }
}
