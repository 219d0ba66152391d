// The page in English, Japanese and Korean: the start language, switching on a
// panel, the fallbacks, and the three dictionaries themselves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import {
  baseScript, device, hostReady, inPage, plain, screenshot, stepIs, textOf, waitText, waitUntil, wizardSuite,
} from './harness.mjs';

const UI = new URL('../../ui/', import.meta.url);

const withWizard = wizardSuite();


async function dictionary(code) {
  return JSON.parse(await readFile(new URL(`i18n/${code}.json`, UI), 'utf8'));
}

test('the three dictionaries hold the same 86 keys in the same order with the same placeholders', async () => {
  const en = await dictionary('en');
  const keys = Object.keys(en);
  assert.equal(keys.length, 86);
  assert.equal(keys.at(-1), 'status_program_ended');
  const placeholders = (text) => (text.match(/\{\w+\}/g) || []).sort();
  for (const code of ['ja', 'ko']) {
    const d = await dictionary(code);
    assert.deepEqual(Object.keys(d), keys, code);
    for (const key of keys) {
      assert.ok(d[key] !== '', `${code} ${key} empty`);
      assert.deepEqual(placeholders(d[key]), placeholders(en[key]), `${code} ${key}`);
    }
  }
  assert.equal(en.plan_title.replace('{name}', 'Basic').replace('{id}', '20001'), 'Basic (ID 20001)');
});

test('Japanese start: marked texts, statuses and the kept product name', async () => {
  const commands = baseScript({ detect_gateway: [{ value: { host: null, http_luci: false, ssh_open: false,
                                                             https_webui: false, glinet_webui: false } }] });
  await withWizard(commands, async (page) => {
    await waitText(page, '#status-inline', 'デフォルトゲートウェイが見つかりません。ルーターのIPアドレスを入力してください。');
    assert.equal(await inPage(page, () => app.I18N.language), 'ja');
    assert.equal(await textOf(page, '#connect-btn'), '接続');
    assert.equal(await page.getAttribute('#ssh-pass', 'placeholder'), 'パスワードがない場合は空欄のまま');
    assert.equal(await page.getAttribute('#open-sidebar', 'aria-label'), 'メニューを開く');
    assert.equal(await page.title(), 'VEXA Firmware Installer');
    await screenshot(page, 'panel-1-ja');
    await page.click('#connect-btn');
    await waitText(page, '#status-inline', 'ルーターのIPアドレスを入力してください。');
    await inPage(page, () => { app.clearStatus(); app.setStep(7); });
    assert.equal(await textOf(page, '.about-name'), 'VEXA Firmware Installer');
  }, { locale: 'ja-JP' });
});

test('Korean start; ko-KR and KO select Korean, jp and a French-first list select English', async () => {
  await withWizard(baseScript(), async (page) => {
    await hostReady(page);
    assert.equal(await inPage(page, () => app.I18N.language), 'ko');
    assert.equal(await page.title(), 'VEXA 라우터 설정 도우미');
    assert.equal(await textOf(page, '#connect-btn'), '연결');
    assert.match(await page.getAttribute('#host', 'placeholder'), /192\.168\.8\.1/);
    await screenshot(page, 'panel-1-ko');
    assert.deepEqual(await inPage(page, async () => {
      const seen = [];
      for (const code of ['KO', 'ko-KR', 'jp', 'ja-JP', 'en-US', 'fr-FR', '']) seen.push(await app.I18N.setLanguage(code, { silent: true }));
      return seen;
    }), ['ko', 'ko', 'en', 'ja', 'en', 'en', 'en']);
  }, { locale: 'ko-KR' });
  await withWizard(baseScript(), async (page) => {
    await hostReady(page);
    assert.equal(await inPage(page, () => app.I18N.language), 'en');
    assert.equal(await textOf(page, '#connect-btn'), 'Connect');
  }, { locale: 'fr-FR', languages: ['fr-FR', 'ja-JP'] });
});

test('switching language on the plans panel redraws plans and the welcome text, with one change event', async () => {
  await withWizard(baseScript(), async (page) => {
    await hostReady(page);
    await page.click('#connect-btn');
    await stepIs(page, 2);
    await page.fill('#email', 'user@example.com');
    await page.fill('#account-pass', 'pw');
    await page.click('#fetch-plans');
    await stepIs(page, 3);
    await page.evaluate(() => {
      window.changes = [];
      window.addEventListener('i18n:changed', (e) => window.changes.push(e.detail));
    });
    await page.click('#open-sidebar');
    await page.click('#lang-btn');
    assert.equal(await page.getAttribute('#lang-menu', 'aria-hidden'), 'false');
    await screenshot(page, 'language-menu');
    await page.click('.lang-option[data-lang="ja"]');
    await waitUntil(page, () => window.changes.length === 1, null);
    assert.deepEqual(await page.evaluate(() => window.changes), [{ language: 'ja' }]);
    assert.equal(await page.getAttribute('#lang-menu', 'aria-hidden'), 'true');
    const titles = (await page.$$eval('.plan-item', (items) => items.map((i) => i.textContent))).map(plain);
    assert.deepEqual(titles, ['Basic（ID 20001）次回支払日: 2026-08-01', 'Pro <b>bold</b>（ID 102）次回支払日: --']);
    assert.equal(await textOf(page, '#status-inline'), 'ようこそ、user@example.com さん');
    assert.equal(await textOf(page, '#fetch-plans'), '次へ');
    assert.equal(await textOf(page, '#preseed-uci'), '次へ');
    await page.click('#close-sidebar');
    await waitUntil(page, () => document.getElementById('sidebar').getBoundingClientRect().right <= 0, null);
    await screenshot(page, 'panel-3-plans-ja');

    // The same language again loads nothing anew and still redraws.
    await page.click('#open-sidebar');
    await page.click('#lang-btn');
    await page.click('.lang-option[data-lang="ja"]');
    await waitUntil(page, () => window.changes.length === 2, null);
    // A click elsewhere closes the menu.
    await page.click('#lang-btn');
    await page.click('.menu-title');
    assert.equal(await page.getAttribute('#lang-menu', 'aria-hidden'), 'true');
  });
});

test('the progress log has a name in each language', async () => {
  await withWizard(baseScript(), async (page) => {
    await hostReady(page);
    await inPage(page, () => app.setStep(4));
    for (const [code, name] of [['ja', '進行状況のログ'], ['ko', '진행 상황 로그'], ['en', 'Progress log']]) {
      await inPage(page, (c) => app.I18N.setLanguage(c), code);
      // As assistive technology finds it: the one log of the page, by its name.
      assert.equal(await page.getByRole('log', { name, exact: true }).count(), 1, code);
    }
  }, { locale: 'ja-JP' });
});

test('switching language on the firmware notice redraws it with the model', async () => {
  const commands = baseScript({ detect_device: [{ value: device({ model: 'NanoPi R6S', device_mode: 'flash' }) }] });
  await withWizard(commands, async (page) => {
    await hostReady(page);
    await page.click('#connect-btn');
    await stepIs(page, 6);
    await inPage(page, () => app.I18N.setLanguage('ko'));
    await waitText(page, '#flash-mode-summary',
                   '이 장치에 VEXA 펌웨어가 설치됩니다. NanoPi R6S의 모든 데이터가 삭제됩니다. 계속하려면 플래시 시작을, 그렇지 않으면 뒤로를 클릭하세요.');
    assert.equal(await textOf(page, '#flash-start-btn'), '플래시 시작');
    assert.equal(await textOf(page, '#page-title'), '플래시');
    await screenshot(page, 'panel-6-flash-notice-ko');
    // Without a redraw the marked element shows the text with its placeholder.
    await inPage(page, () => app.I18N.apply());
    assert.match(await textOf(page, '#flash-mode-summary'), /\{model\}/);
  });
});

test('fallbacks: a key missing in Japanese shows English, a missing dictionary switches to English', async () => {
  const ja = await dictionary('ja');
  delete ja.btn_connect;
  const routes = async (page) => {
    await page.route('**/i18n/ja.json', (route) => route.fulfill({ status: 200, contentType: 'application/json',
                                                                    body: JSON.stringify(ja) }));
    await page.route('**/i18n/ko.json', (route) => route.fulfill({ status: 404, body: 'no' }));
  };
  await withWizard(baseScript(), async (page) => {
    await hostReady(page);
    assert.equal(await textOf(page, '#connect-btn'), 'Connect');
    assert.equal(await textOf(page, '[data-i18n="label_host"]'), 'ホスト');
    assert.equal(await inPage(page, () => app.t('no_such_key', { x: 1 })), 'no_such_key');
    // The layer puts a value in character for character; the page's lookup also isolates it.
    assert.equal(await inPage(page, () => app.I18N.t('status_open_url_failed', { url: 'a$&b' })), 'a$&b を開けませんでした: {error}');
    assert.equal(await inPage(page, () => app.t('status_open_url_failed', { url: 'a$&b' })),
                 '\u2068a$&b\u2069 を開けませんでした: {error}');
    const switched = await inPage(page, async () => {
      const events = [];
      window.addEventListener('i18n:changed', (e) => events.push(e.detail.language));
      const result = await app.I18N.setLanguage('ko');
      return { result, language: app.I18N.language, events };
    });
    assert.deepEqual(switched, { result: 'en', language: 'en', events: ['en'] });
    assert.equal(await textOf(page, '[data-i18n="label_host"]'), 'Host');
  }, { locale: 'ja-JP', routes });
});
