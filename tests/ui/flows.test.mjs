// The wizard's main road and its short cuts: gateway, connect, device, login,
// plans, deploy with live lines, done and the router's page; an existing login;
// quickstart with and without auto-start; Skip.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  baseScript, buildSetting, deployResponse, inPage, pageState, plain, preseed, screenshot, stepIs, terminalLines,
  textOf, waitText, waitUntil, wizardSuite,
} from './harness.mjs';

const withWizard = wizardSuite();

const liveSteps = ['\u2713 device_info: GL.iNet GL-MT6000', '\u2713 upload_ipk: ok', 'WARNING: slow mirror',
                   '\u2717 compat_packages: skipped', '\u2713 install_ipk: ok'];

test('main road: gateway to deployed router and its web page', async () => {
  const commands = baseScript({
    deploy: [{ events: liveSteps, delay_ms: 50, value: deployResponse(true, [], { device_is_glinet: false }) }],
    open_url: [{}],
  });
  await withWizard(commands, async (page, shell) => {
    // The gateway check fills the Host field and clears the status.
    await waitUntil(page, () => document.getElementById('host').value === '192.168.8.1', null, { what: 'gateway host' });
    await waitUntil(page, () => !document.getElementById('connect-btn').disabled, null, { what: 'connect enabled' });
    assert.equal((await pageState(page)).statusVisible, false);
    assert.equal(await page.title(), 'VEXA Firmware Installer');
    await waitText(page, '#about-version', buildSetting('kVersion'));
    await page.fill('#ssh-pass', ' secret ');
    await screenshot(page, 'panel-1-connect');

    await page.click('#connect-btn');
    await stepIs(page, 2);
    await screenshot(page, 'panel-2-account');
    const creds = { host: '192.168.8.1', username: 'root', password: ' secret ' };
    assert.deepEqual((await shell.calls('connect'))[0].args, creds);
    assert.deepEqual((await shell.calls('detect_device'))[0].args, creds);
    assert.deepEqual((await shell.calls('detect_existing_login'))[0].args, creds);
    assert.equal(await textOf(page, '#connect-btn'), 'Next');
    assert.equal(await page.isDisabled('#host'), true);

    await page.fill('#email', '  user@example.com ');
    await page.fill('#account-pass', 'acct-pass');
    await page.click('#fetch-plans');
    await stepIs(page, 3);
    assert.deepEqual((await shell.calls('fetch_plans'))[0].args, { email: 'user@example.com', password: 'acct-pass' });
    await waitText(page, '#status-inline', 'Welcome, user@example.com');
    const rows = (await page.$$eval('.plan-item', (items) => items.map((i) => ({
      title: i.querySelector('.plan-title').textContent, line: i.querySelector('.plan-line').textContent,
      bold: i.querySelectorAll('b').length })))).map((r) => ({ ...r, title: plain(r.title), line: plain(r.line) }));
    // A plan without a port shows its service id, one without a due date "--"; names are text, not markup.
    assert.deepEqual(rows, [
      { title: 'Basic (ID 20001)', line: 'Next due: 2026-08-01', bold: 0 },
      { title: 'Pro <b>bold</b> (ID 102)', line: 'Next due: --', bold: 0 },
    ]);

    await page.click('#preseed-uci');
    await waitText(page, '#status-inline', 'Please select a plan.');
    await page.click('.plan-item[data-service-id="102"]');
    await screenshot(page, 'panel-3-plans');
    await page.click('#preseed-uci');

    await stepIs(page, 5);
    assert.deepEqual((await shell.calls('prepare_preseed_uci_from_account'))[0].args,
                     { email: 'user@example.com', accountPassword: 'acct-pass', serviceId: 102 });
    const deployArgs = (await shell.calls('deploy'))[0].args;
    assert.deepEqual(deployArgs, { ...creds, localIpkPath: '/opt/vexa/bundled/luci-app-mihomo.ipk',
                                   deviceInfo: commands.detect_device[0].value, preseed: preseed() });
    // Every live line arrived before the reply; the WARNING line replaced the terminal's text.
    assert.deepEqual(await terminalLines(page), ['WARNING: slow mirror', '\u2717 compat_packages: skipped',
                                                 '\u2713 install_ipk: ok', 'Deploy completed.']);
    const state = await pageState(page);
    assert.equal(state.bar, '100%');
    assert.equal(state.deployProgress, 5 + 3 * 7);
    assert.equal(await textOf(page, '#success-title'), 'Installation successful');
    assert.equal(await textOf(page, '#done-btn'), 'Open Web UI');
    await screenshot(page, 'panel-5-done');

    await page.click('#done-btn');
    const opened = await shell.waitCalls('open_url');
    assert.deepEqual(opened.map((c) => c.args.url), ['http://192.168.8.1/vexa']);
    assert.equal((await pageState(page)).currentStep, 5);
  });
});

test('the progress panel while live lines arrive', async () => {
  const commands = baseScript({
    deploy: [{ events: [liveSteps[0], liveSteps[1], { payload: { message: 'remark as record' } }],
               delay_ms: 1500, value: deployResponse(false, [{ name: 'x', ok: false, message: 'y' }]) }],
  });
  await withWizard(commands, async (page, shell) => {
    await waitUntil(page, () => document.getElementById('host').value !== '', null);
    await page.click('#connect-btn');
    await stepIs(page, 2);
    await page.click('#skip-btn');
    await stepIs(page, 4);
    await waitUntil(page, () => document.getElementById('status').textContent.includes('remark as record'), null);
    assert.equal((await pageState(page)).bar, '19%');
    await screenshot(page, 'panel-4-progress');
    // A failed run with live lines: the failure word and the export line, no replay; the page stays.
    await waitUntil(page, () => document.getElementById('status').textContent.includes('Log exported'), null);
    assert.deepEqual(await terminalLines(page), [
      'Preparing...', 'Starting deployment...', liveSteps[0], liveSteps[1], 'remark as record', 'Deploy failed.',
      'Log exported: /home/u/Downloads/vexa-support.zip']);
    assert.equal((await shell.calls('deploy'))[0].args.preseed, null);
    assert.deepEqual((await shell.calls('pack_logs'))[0].args, { sessionId: '' });
    assert.equal((await pageState(page)).currentStep, 4);
  });
});

test('an existing login deploys at once, without plan settings', async () => {
  const commands = baseScript({
    detect_existing_login: [{ value: { ...notLoggedInRecord(), loggedIn: true, installed: true,
                                       message: 'existing_login_confirmed' } }],
    deploy: [{ value: deployResponse(true, [{ name: 'install_ipk', ok: true, message: 'upgraded' }]) }],
  });
  await withWizard(commands, async (page, shell) => {
    await waitUntil(page, () => document.getElementById('host').value !== '', null);
    await page.click('#connect-btn');
    await stepIs(page, 5);
    const lines = await terminalLines(page);
    assert.equal(lines[0], 'Existing VEXA login detected. Updating the plugin package...');
    assert.deepEqual(lines.slice(-2), ['Deploy completed.', '\u2713 install_ipk: upgraded']);
    assert.equal((await shell.calls('fetch_plans')).length, 0);
    assert.equal((await shell.calls('deploy'))[0].args.preseed, null);
  });
});

function notLoggedInRecord() {
  return { ok: true, message: 'not_installed', installed: false, loggedIn: false, email: null, userid: null,
           planId: null, planPort: null };
}

test('quickstart with auto-start deploys right after Connect with the minimal plan settings', async () => {
  const quickstart = { host: '10.0.0.1:2222', ssh_password: 'qs-ssh', vexa_email: 'qs@example.com',
                       vexa_password: 'qs-pass', plan_id: '42', auto_start: true };
  const commands = baseScript({
    read_quickstart_config: [{ value: quickstart }],
    deploy: [{ events: ['\u2713 done: ok'], value: deployResponse(true, [], { device_is_glinet: true }) }],
    open_url: [{}],
  });
  await withWizard(commands, async (page, shell) => {
    await waitUntil(page, () => document.getElementById('host').value === '10.0.0.1:2222', null);
    assert.equal(await page.inputValue('#ssh-pass'), 'qs-ssh');
    assert.equal(await page.inputValue('#email'), 'qs@example.com');
    await waitText(page, '.plan-item .plan-line', 'Plan ID: 42');
    await page.click('#connect-btn');
    await stepIs(page, 5);
    // With a host from the record, no gateway check ran.
    assert.equal((await shell.calls('detect_gateway')).length, 0);
    const args = (await shell.calls('deploy'))[0].args;
    assert.equal(args.host, '10.0.0.1:2222');
    assert.deepEqual(args.preseed, { email: 'qs@example.com', accountPassword: 'qs-pass', serviceId: 42 });
    assert.equal((await shell.calls('fetch_plans')).length, 0);
    // A GL.iNet deploy opens port 8080 on the host without its SSH port.
    await page.click('#done-btn');
    assert.equal((await shell.waitCalls('open_url'))[0].args.url, 'http://10.0.0.1:8080/vexa');
  });
});

test('quickstart without auto-start goes to the plans with the account known', async () => {
  const quickstart = { host: '10.0.0.1', ssh_password: null, vexa_email: 'qs@example.com', vexa_password: 'qs-pass',
                       plan_id: 42, auto_start: null };
  const commands = baseScript({
    read_quickstart_config: [{ value: quickstart }],
    prepare_preseed_uci_from_account: [{ value: preseed(42) }],
    deploy: [{ value: deployResponse(true) }],
  });
  await withWizard(commands, async (page, shell) => {
    await waitUntil(page, () => document.getElementById('host').value === '10.0.0.1', null);
    await page.click('#connect-btn');
    await stepIs(page, 3);
    const state = await pageState(page);
    assert.equal(state.isLoggedIn, true);
    assert.equal(state.selectedServiceId, 42);
    assert.equal(await page.isDisabled('#preseed-uci'), false);
    assert.equal(await textOf(page, '.plan-item.selected .plan-title'), 'Quickstart Plan');
    assert.equal((await shell.calls('deploy')).length, 0);
    await page.click('#preseed-uci');
    await stepIs(page, 5);
    assert.deepEqual((await shell.calls('prepare_preseed_uci_from_account'))[0].args,
                     { email: 'qs@example.com', accountPassword: 'qs-pass', serviceId: 42 });
  });
});

test('Back from the plans, and prepared plan settings are reused only for the same plan', async () => {
  const commands = baseScript({
    prepare_preseed_uci_from_account: [{ value: preseed(101) }, { value: preseed(102) }],
    deploy: [{ hang: true }],
  });
  await withWizard(commands, async (page, shell) => {
    await waitUntil(page, () => document.getElementById('host').value !== '', null);
    await page.click('#connect-btn');
    await stepIs(page, 2);
    assert.equal(await page.isVisible('#skip-btn'), true);
    await page.fill('#email', 'user@example.com');
    await page.fill('#account-pass', 'acct-pass');
    await page.click('#fetch-plans');
    await stepIs(page, 3);
    await page.click('#back-btn');
    await stepIs(page, 2);
    assert.equal((await pageState(page)).statusVisible, false);  // the welcome text is cleared off panel 3
    // Logged in, Skip stays off (the end of the login's busy state must not turn it on again).
    assert.equal(await page.isDisabled('#skip-btn'), true);
    await page.click('#fetch-plans');  // already logged in: no second login
    await stepIs(page, 3);
    assert.equal((await shell.calls('fetch_plans')).length, 1);
    // Prepare for 101 through the page's own flow, then come back and choose again.
    await page.click('.plan-item[data-service-id="101"]');
    await inPage(page, () => app.preparePreseedForSelectedPlan('user@example.com', 'acct-pass'));
    await inPage(page, () => app.preparePreseedForSelectedPlan('user@example.com', 'acct-pass'));
    assert.equal((await shell.calls('prepare_preseed_uci_from_account')).length, 1);
    await page.click('.plan-item[data-service-id="102"]');
    await page.click('#preseed-uci');
    await stepIs(page, 4);
    assert.equal((await shell.calls('prepare_preseed_uci_from_account')).length, 2);
  });
});
