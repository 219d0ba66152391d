// The wizard's error paths before a run, the failed runs, and the page's 30 s
// limits (under a fake clock).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  baseScript, deployResponse, device, gatewayFound, hostReady, inPage, pageState, stepIs, terminalLines, textOf,
  waitText, waitUntil, wizardSuite,
} from './harness.mjs';

const withWizard = wizardSuite();


test('gateway answers: one status per kind of gateway', async () => {
  const rows = [
    [{ host: null }, "Couldn't find a default gateway. Please enter the router IP.", ''],
    [{ host: '' }, "Couldn't find a default gateway. Please enter the router IP.", ''],
    [{ http_luci: false, ssh_open: false }, "Gateway 192.168.8.1 doesn't look like OpenWrt. Please enter the router IP.", ''],
    [{ http_luci: false, ssh_open: true, https_webui: true, glinet_webui: true },
     'GL.iNet web UI detected at 192.168.8.1. Click Connect to continue.', '192.168.8.1'],
    [{ http_luci: false, ssh_open: true, https_webui: true, glinet_webui: false },
     'LuCI was not detected at 192.168.8.1. Click Connect to continue.', '192.168.8.1'],
    [{ http_luci: false, ssh_open: true, https_webui: false, glinet_webui: true },
     "Gateway 192.168.8.1 didn't respond like OpenWrt. Please enter the router IP.", ''],
    [{ http_luci: true, ssh_open: false }, "Gateway 192.168.8.1 doesn't have SSH open. Please enter the router IP.", ''],
    [{ http_luci: true, ssh_open: true }, '', '192.168.8.1'],
  ];
  const steps = rows.map(([fields]) => ({ value: { ...gatewayFound, ...fields } }));
  steps.push({ error: 'gateway_lookup_failed: no route' });
  await withWizard(baseScript({ detect_gateway: steps }), async (page) => {
    await waitText(page, '#status-inline', rows[0][1]);
    for (let i = 0; i < rows.length; i++) {
      if (i > 0) {
        await inPage(page, () => { document.getElementById('host').value = ''; return app.detectGatewayHost(); });
      }
      const [, status, host] = rows[i];
      assert.equal(await textOf(page, '#status-inline'), status, `row ${i}`);
      assert.equal((await pageState(page)).statusVisible, status !== '', `row ${i}`);
      assert.equal(await page.inputValue('#host'), host, `row ${i}`);
    }
    await inPage(page, () => app.detectGatewayHost());
    assert.equal(await textOf(page, '#status-inline'), 'Error: gateway_lookup_failed: no route');
  });
});

test('connect: an empty host, ok false, then an error text', async () => {
  const commands = baseScript({
    detect_gateway: [{ value: { ...gatewayFound, host: null } }],
    connect: [{ value: { ok: false, message: 'auth_failed' } }, { error: 'connect_failed: status=-1 stderr=refused' }],
  });
  await withWizard(commands, async (page, shell) => {
    await waitText(page, '#status-inline', "Couldn't find a default gateway. Please enter the router IP.");
    await page.click('#connect-btn');
    await waitText(page, '#status-inline', 'Please enter the router IP.');
    assert.equal((await shell.calls('connect')).length, 0);

    await page.fill('#host', ' 192.168.1.1 ');
    await page.click('#connect-btn');
    await waitText(page, '#status-inline', 'Connect failed: auth_failed');
    assert.equal(await textOf(page, '#connect-btn'), 'Connect');
    assert.equal(await page.isDisabled('#host'), false);
    assert.equal(await page.isDisabled('#connect-btn'), false);

    await page.click('#connect-btn');
    await waitText(page, '#status-inline', 'Error: connect_failed: status=-1 stderr=refused');
    const state = await pageState(page);
    assert.equal(state.currentStep, 1);
    assert.equal(state.isConnected, false);
    assert.equal((await shell.calls('detect_device')).length, 0);
    assert.equal((await shell.calls('connect'))[0].args.host, '192.168.1.1');
  });
});

test('a failed device check goes on to the account step without a device record', async () => {
  const commands = baseScript({
    detect_device: [{ value: device({ ok: false, message: 'arch_parse_failed', arch: null }) }],
    deploy: [{ value: deployResponse(true) }],
  });
  await withWizard(commands, async (page, shell) => {
    await hostReady(page);
    await page.click('#connect-btn');
    await stepIs(page, 2);
    await waitText(page, '#status-inline', 'Device check failed: arch_parse_failed');
    const state = await pageState(page);
    assert.equal(state.isConnected, true);
    assert.equal(state.cachedDeviceInfo, null);
    assert.equal(await page.getAttribute('#export-logs', 'aria-disabled'), 'true');
    assert.equal(await page.getAttribute('#contact-support', 'tabindex'), '-1');
    assert.equal((await shell.calls('detect_existing_login')).length, 0);
    // A second press shows the account step again without a new login.
    await inPage(page, () => app.setStep(1));
    await page.click('#connect-btn');
    await stepIs(page, 2);
    assert.equal((await shell.calls('connect')).length, 1);
    await page.click('#skip-btn');
    await stepIs(page, 5);
    assert.equal((await shell.calls('deploy'))[0].args.deviceInfo, null);
  });
});

test('an unsupported model greys out support and can still be deployed', async () => {
  const commands = baseScript({
    detect_device: [{ value: device({ message: 'model_not_whitelisted', model: 'Acme X1' }) }],
    deploy: [{ value: deployResponse(true) }],
  });
  await withWizard(commands, async (page, shell) => {
    await hostReady(page);
    await page.click('#connect-btn');
    await stepIs(page, 2);
    await waitText(page, '#status-inline', 'Unsupported device: Acme X1. Support is unavailable for this device.');
    assert.equal(await page.evaluate(() => document.getElementById('export-logs').classList.contains('disabled')), true);
    // Export Logs does nothing while disabled.
    await inPage(page, () => app.onExportLogs());
    assert.equal((await shell.calls('pack_logs')).length, 0);
    await page.click('#skip-btn');
    await stepIs(page, 5);
  });
});

test('login: empty fields, ok false, and a plan-settings error stays on the plans', async () => {
  const commands = baseScript({
    fetch_plans: [{ value: { ok: false, message: 'invalid_credentials', userid: null, plans: [] } },
                  { value: { ok: true, message: 'ok', userid: 1, plans: [{ service_id: 5, port: 1, name: 'A',
                    billing_cycle: '', next_due_date: '', traffic_reset_date: '' }] } }],
    prepare_preseed_uci_from_account: [{ error: 'account_services_failed: 502' }],
  });
  await withWizard(commands, async (page, shell) => {
    await hostReady(page);
    await page.click('#connect-btn');
    await stepIs(page, 2);
    await page.click('#fetch-plans');
    await waitText(page, '#status-inline', 'Please enter VEXA email and password.');
    await page.fill('#email', 'a@b.c');
    await page.fill('#account-pass', 'pw');
    await page.click('#fetch-plans');
    await waitText(page, '#status-inline', 'Login failed: invalid_credentials');
    assert.equal((await pageState(page)).currentStep, 2);
    assert.equal(await textOf(page, '#plan-list'), 'No plans loaded.');
    await page.click('#fetch-plans');
    await stepIs(page, 3);
    await page.click('.plan-item');
    await page.click('#preseed-uci');
    await waitText(page, '#status-inline', 'Error: account_services_failed: 502');
    assert.equal((await pageState(page)).currentStep, 3);
    assert.equal(await inPage(page, () => app.state.cachedPreseed), null);
    assert.equal((await shell.calls('deploy')).length, 0);
  });
});

test('failed runs: ok false replayed, an error text, a missing package', async () => {
  const steps = [{ name: 'upload_ipk', ok: true, message: 'ok' }, { name: 'install_ipk', ok: false, message: 'opkg <b>x</b>' }];
  const commands = baseScript({
    deploy: [{ value: deployResponse(false, steps) }, { error: 'deploy_join_failed: worker gone' }],
    pack_logs: [{ value: { ok: false, message: '' } }, { error: 'no_deploy_log' }],
  });
  await withWizard(commands, async (page) => {
    await hostReady(page);
    await page.click('#connect-btn');
    await stepIs(page, 2);
    await page.click('#skip-btn');
    await waitUntil(page, () => document.getElementById('status').textContent.includes('Log export failed'), null);
    await waitUntil(page, () => !document.getElementById('connect-btn').disabled, null);
    assert.deepEqual(await terminalLines(page), ['Preparing...', 'Starting deployment...', 'Deploy failed.',
                                                 '\u2713 upload_ipk: ok', '\u2717 install_ipk: opkg <b>x</b>',
                                                 'Log export failed: unknown']);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#status b').length), 0);
    let state = await pageState(page);
    assert.equal(state.currentStep, 4);
    assert.equal(state.bar, '100%');  // a replay ends at 100 % even for a failure

    await inPage(page, () => app.startDeploy(null));
    assert.deepEqual(await terminalLines(page), ['Preparing...', 'Starting deployment...', 'Deploy failed.',
                                                 'Error: deploy_join_failed: worker gone', 'Log export failed: no_deploy_log']);
  });
  const missing = baseScript({ get_bundled_ipk_path: [{ value: '' }], pack_logs: [{ value: { ok: true, message: 'log_packed', encrypted_zip_path: null } }] });
  await withWizard(missing, async (page, shell) => {
    await hostReady(page);
    await inPage(page, () => app.startDeploy(null));
    assert.deepEqual((await terminalLines(page)).slice(2), ['Deploy failed.', 'Error: bundled_ipk_not_found', 'Log exported.']);
    assert.equal((await shell.calls('deploy')).length, 0);
  });
});

test('without the shell script object the page says so and stays locked', async () => {
  const routes = (page) => page.route('**/__shell/bridge.js', (route) => route.fulfill({
    status: 200, contentType: 'text/javascript', body: '/* no shell */' }));
  await withWizard(baseScript(), async (page, shell) => {
    await waitText(page, '#status-inline', "The desktop shell's script interface is not available.");
    for (const id of ['#fetch-plans', '#preseed-uci', '#connect-btn', '#done-btn', '#skip-btn']) {
      assert.equal(await page.isDisabled(id), true, id);
    }
    assert.equal(await page.evaluate(() => document.querySelectorAll('.panel.active').length), 0);
    assert.equal((await shell.calls()).length, 0);
  }, { routes });
});

test('30 s limits: gateway, connect (late answer dropped), device and existing login', async () => {
  const commands = baseScript({
    detect_gateway: [{ hang: true }],
    connect: [{ value: { ok: true, message: 'late' }, delay_ms: 800 }, { value: { ok: true, message: 'ok' } }],
    detect_device: [{ hang: true }, { value: device() }],
    detect_existing_login: [{ hang: true }],
  });
  await withWizard(commands, async (page, shell) => {
    await waitText(page, '#status-inline', 'Checking your network for a router...');
    await page.clock.fastForward(29000);
    assert.equal(await textOf(page, '#status-inline'), 'Checking your network for a router...');
    await page.clock.fastForward(1000);
    await waitText(page, '#status-inline', 'Gateway detection timed out. Please enter the router IP.');

    await page.fill('#host', '192.168.1.1');
    const lateAnswer = page.waitForResponse((r) => r.url().endsWith('/__shell/invoke/connect'));
    await page.click('#connect-btn');
    await waitText(page, '#status-inline', 'Connecting...');
    await page.clock.fastForward(30000);
    await waitText(page, '#status-inline', 'Connect timed out after 30 seconds.');
    // The late answer arrives and changes nothing: once it is in, one more
    // round trip to the shell lets the page act on it before the check.
    await (await lateAnswer).finished();
    await page.evaluate(() => window.vexaShell.app.getVersion());
    assert.equal(await textOf(page, '#status-inline'), 'Connect timed out after 30 seconds.');
    assert.equal((await shell.calls('detect_device')).length, 0);
    assert.equal((await pageState(page)).isConnected, false);

    // Device check times out: reported with the error's text, and the wizard goes on.
    await page.click('#connect-btn');
    await waitText(page, '#status-inline', 'Checking device...');
    await page.clock.fastForward(30000);
    await stepIs(page, 2);
    await waitText(page, '#status-inline', 'Device check failed: timeout');

    // Existing-login check times out: counts as no login.
    await inPage(page, () => { app.setConnectState(false); app.setStep(1); });
    await page.click('#connect-btn');
    await waitText(page, '#status-inline', 'Checking existing installation...');
    await page.clock.fastForward(30000);
    await stepIs(page, 2);
    assert.equal((await pageState(page)).statusVisible, false);
  }, { clock: true });
});
