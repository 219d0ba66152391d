// A run outlives the page, and the page may outlive the program: a reload
// during a run follows that run to its end, a page whose deploy is refused
// because another runs follows that one, and when the program ends mid-run the
// page says so and asks for nothing more.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  baseScript, deployResponse, hostReady, inPage, pageState, screenshot, stepIs, terminalLines, waitText, waitUntil,
  wizardSuite,
} from './harness.mjs';

const withWizard = wizardSuite();

const FOLLOW_LINE = 'Following the deployment already under way...';

function terminalHas(page, line) {
  return waitUntil(page, (l) => document.getElementById('status').textContent.split('\n').includes(l), line,
                   { what: `terminal line ${line}` });
}

function release(page) {
  return page.evaluate(() => window.vexaShell.core.invoke('release', {}));
}

test('a reload during a run shows none of its old lines and follows the run to its end', async () => {
  const commands = baseScript({
    // Lines of a run this page did not start reach it too; it leaves them out of its panels.
    detect_gateway: [{ events: ['WARNING: not this page\'s run'], value: baseScript().detect_gateway[0].value }],
    deploy: [{
      events: ['\u2713 before_reload: ok', 'WARNING: before reload',
               { payload: '\u2713 after_reload: ok', after_call: 'release' }, 'WARNING: after reload', '\u2713 last: ok'],
      value: deployResponse(true, [], { device_is_glinet: true }),
    }],
    release: [{ value: null }],
    open_url: [{}],
  });
  await withWizard(commands, async (page, shell) => {
    await hostReady(page);
    let state = await pageState(page);
    assert.deepEqual([state.statusVisible, await terminalLines(page)], [false, ['']]);
    await page.click('#connect-btn');
    await stepIs(page, 2);
    await page.click('#skip-btn');
    await terminalHas(page, 'WARNING: before reload');

    await page.reload();
    await stepIs(page, 4);
    // The page draws the panel a frame before it writes the line.
    await terminalHas(page, FOLLOW_LINE);
    assert.deepEqual(await terminalLines(page), [FOLLOW_LINE]);
    assert.equal(await page.isDisabled('#connect-btn'), true);
    await screenshot(page, 'reload-following-run');

    await release(page);
    await stepIs(page, 5);
    assert.deepEqual(await terminalLines(page), ['WARNING: after reload', '\u2713 last: ok', 'Deploy completed.']);
    state = await pageState(page);
    assert.equal(state.bar, '100%');
    assert.equal((await shell.calls('deploy')).length, 1);
    await screenshot(page, 'reload-run-followed-to-done');
    // The run's host and its GL.iNet answer lead Done to the router's page.
    await page.click('#done-btn');
    assert.equal((await shell.waitCalls('open_url'))[0].args.url, 'http://192.168.8.1:8080/vexa');
  });
});

function barValue(page) {
  return page.evaluate(() => Number(document.getElementById('progress').getAttribute('aria-valuenow')));
}

function barIs(page, value) {
  return waitUntil(page, (v) => document.getElementById('progress').getAttribute('aria-valuenow') === String(v) &&
                   document.getElementById('progress-bar').style.width === `${v}%`, value, { what: `bar at ${value} %` });
}

test('a reload and a second page show the run\'s progress as far as it has come, never less', async () => {
  const steps = (name, n, extra = {}) => Array.from({ length: n }, (_, i) => ({ payload: `\u2713 ${name}_${i}: ok`,
                                                                              ...extra }));
  const commands = baseScript({
    deploy: [
      // Twelve steps done (89 %) when the page is reloaded.
      { events: [...steps('before', 12), { payload: '\u2713 last: ok', after_call: 'release' }],
        value: deployResponse(true) },
      // Steps that arrive while the reloaded page's question where the run
      // stands is on its way back: each counts once, 5 + 6 x 7 = 47 %.
      { events: [...steps('early', 3), { payload: 'WARNING: meanwhile', after_call: 'meanwhile' }, ...steps('late', 3),
                 { payload: 'held', after_call: 'finish' }],
        value: deployResponse(true) },
    ],
    meanwhile: [{ value: null }],
    release: [{ value: null }],
    finish: [{ value: null }],
  });
  await withWizard(commands, async (page, shell) => {
    await hostReady(page);
    await inPage(page, () => { app.startDeploy(null); });
    await barIs(page, 89);
    const reached = await barValue(page);
    await page.reload();
    await stepIs(page, 4);
    await terminalHas(page, FOLLOW_LINE);
    assert.ok(await barValue(page) >= reached, `${await barValue(page)} % after the reload, ${reached} % before`);
    assert.equal(await barValue(page), 89);
    // A second page on the same session finds the run where it stands too.
    const second = await page.context().newPage();
    try {
      await second.goto(`${shell.origin}/index.html`);
      await stepIs(second, 4);
      await terminalHas(second, FOLLOW_LINE);
      assert.equal(await barValue(second), 89);
      await release(page);
      for (const p of [page, second]) {
        await stepIs(p, 5);
        assert.equal((await pageState(p)).bar, '100%');
      }
    } finally {
      await second.close();
    }

    await inPage(page, () => { app.startDeploy(null); });
    await barIs(page, 26);
    // The answer is held back until the four lines after it have reached the page.
    await page.route('**/__shell/run', async (route) => {
      if (JSON.parse(route.request().postData() || '{}').follow !== undefined) return route.continue();
      const answer = await route.fetch();
      await page.evaluate(() => {
        window.linesSeen = 0;
        window.vexaShell.event.listen('deploy_log', () => { window.linesSeen++; });
        return window.vexaShell.core.invoke('meanwhile', {});
      });
      await waitUntil(page, () => window.linesSeen === 4, null, { what: 'the lines after the answer' });
      await route.fulfill({ response: answer });
    });
    await page.reload();
    await stepIs(page, 4);
    await barIs(page, 47);
    await page.evaluate(() => window.vexaShell.core.invoke('finish', {}));
    await stepIs(page, 5);
    assert.equal((await shell.calls('deploy')).length, 2);
  });
});

test('a deploy refused because another page\'s run holds the program follows that run instead', async () => {
  const commands = baseScript({
    deploy: [{ events: [{ payload: '\u2713 shared: ok', after_call: 'release' }],
               value: deployResponse(false, [{ name: 'install_ipk', ok: false, message: 'opkg failed' }]) }],
    release: [{ value: null }],
  });
  await withWizard(commands, async (first, shell) => {
    await hostReady(first);
    const second = await first.context().newPage();
    try {
      await second.goto(`${shell.origin}/index.html`);
      await hostReady(second);
      await inPage(first, () => { app.startDeploy(null); });
      await stepIs(first, 4);
      await shell.waitCalls('deploy');
      await inPage(second, () => { app.startDeploy(null); });
      await waitUntil(second, (l) => document.getElementById('status').textContent === l, FOLLOW_LINE,
                      { what: 'the second page following' });
      await release(second);
      for (const page of [first, second]) {
        await terminalHas(page, 'Log exported: /home/u/Downloads/vexa-support.zip');
        assert.equal((await pageState(page)).currentStep, 4);
      }
      assert.deepEqual(await terminalLines(second), [FOLLOW_LINE, '\u2713 shared: ok', 'Deploy failed.',
                                                     'Log exported: /home/u/Downloads/vexa-support.zip']);
      assert.equal((await shell.calls('deploy')).length, 1);
    } finally {
      await second.close();
    }
  });
});

test('the program ends during a run: the page says so in its language and asks for nothing more', async () => {
  const ended = 'インストーラーが終了したため、このページでは操作の確認も開始もできません。' +
                'インストーラーを再度起動して、ルーターの状態を確認してください。';
  const commands = baseScript({ deploy: [{ events: ['\u2713 upload_ipk: ok'], hang: true }] });
  await withWizard(commands, async (page, shell) => {
    await hostReady(page);
    await page.click('#connect-btn');
    await stepIs(page, 2);
    await page.click('#skip-btn');
    await terminalHas(page, '\u2713 upload_ipk: ok');

    await shell.exit();
    await waitText(page, '#status-inline', ended, { timeout: 20000 });
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    assert.deepEqual(await terminalLines(page), ['Preparing...', 'Starting deployment...', '\u2713 upload_ipk: ok', ended]);
    assert.equal((await pageState(page)).statusVisible, true);
    assert.equal((await shell.calls('pack_logs')).length, 0);
    for (const id of ['#connect-btn', '#fetch-plans', '#skip-btn', '#preseed-uci', '#done-btn', '#email']) {
      assert.equal(await page.isDisabled(id), true, id);
    }
    assert.equal(await page.getAttribute('#export-logs', 'aria-disabled'), 'true');
    await screenshot(page, 'program-ended-during-run-ja');

    // Nothing more is asked: not by the page's flows, not by the event stream,
    // whose browser would otherwise reconnect every 3 s.
    await inPage(page, () => Promise.all([app.onExportLogs(), app.detectGatewayHost(),
                                           window.vexaShell.core.invoke('pack_logs', {}).catch((e) => e)]));
    await new Promise((r) => setTimeout(r, 4000));
    assert.deepEqual(requests, []);
    await waitText(page, '#status-inline', ended);
  }, { locale: 'ja-JP' });
});
