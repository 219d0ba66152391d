// What the shell serves besides the wizard's own files: the program's icon, and
// the page a used or wrong launch link gets, as a browser shows them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { baseScript, hostReady, screenshot, wizardSuite } from './harness.mjs';

const withWizard = wizardSuite();

test('/favicon.ico answers the program\'s icon, an image the browser draws', async () => {
  await withWizard(baseScript(), async (page) => {
    await hostReady(page);
    const icon = await page.evaluate(async () => {
      const response = await fetch('/favicon.ico');
      const image = new Image();
      image.src = '/favicon.ico';
      await image.decode();
      return { status: response.status, type: response.headers.get('content-type'),
               width: image.naturalWidth, height: image.naturalHeight,
               linked: document.querySelector('link[rel="icon"]').href };
    });
    assert.deepEqual(icon, { status: 200, type: 'image/x-icon', width: 48, height: 48,
                             linked: new URL('/favicon.ico', page.url()).href });
  });
});

// The window's first address opened again, as a second browser (no session)
// or the same one (its session kept) would: a page that says to start the
// program again, in the browser's language and the wizard's colours.
test('a used or wrong launch link gets a page that says to start the program again', async () => {
  await withWizard(baseScript(), async (page, shell) => {
    await hostReady(page);
    const token = new URL(shell.launchUrl).searchParams.get('token');
    const wrong = `${shell.origin}/launch?token=${token.slice(0, -1)}${token.endsWith('0') ? '1' : '0'}`;
    const cases = [
      ['en-US', shell.launchUrl, 'This link has already been used or is not valid. Start the installer again.'],
      ['ja-JP', shell.launchUrl, 'このリンクは使用済みか無効です。インストーラーを再度起動してください。'],
      ['ko-KR', wrong, '이 링크는 이미 사용되었거나 올바르지 않습니다. 설치 프로그램을 다시 실행하세요.'],
    ];
    for (const [locale, url, text] of cases) {
      const context = await page.context().browser().newContext({ viewport: { width: 350, height: 600 }, locale });
      try {
        const refused = await context.newPage();
        const violations = [];
        refused.on('console', (m) => { if (/Content Security Policy/.test(m.text())) violations.push(m.text()); });
        const response = await refused.goto(url);
        assert.equal(response.status(), 403, locale);
        assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
        assert.match(response.headers()['content-security-policy'],
                     /^default-src 'none'; script-src 'self'; style-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; img-src/);
        assert.equal(response.headers()['set-cookie'], undefined);
        const shown = await refused.evaluate(() => ({
          lang: document.documentElement.lang,
          text: document.querySelector('p').textContent,
          background: getComputedStyle(document.body).backgroundColor,
          panel: getComputedStyle(document.querySelector('section')).backgroundColor,
          html: document.documentElement.outerHTML,
        }));
        assert.equal(shown.lang, locale.slice(0, 2));
        assert.equal(shown.text, text);
        // The inline style applies: the policy lets exactly it through.
        assert.deepEqual([shown.background, shown.panel], ['rgb(62, 62, 62)', 'rgb(54, 54, 54)']);
        assert.deepEqual(violations, []);
        assert.equal(shown.html.includes(token), false, 'the token is not in the page');
        await screenshot(refused, `launch-link-refused-${locale.slice(0, 2)}`);
      } finally {
        await context.close();
      }
    }
    // The browser that holds the session gets the same answer for the used link.
    const again = await page.context().newPage();
    try {
      assert.equal((await again.goto(shell.launchUrl)).status(), 403);
    } finally {
      await again.close();
    }
  });
});
