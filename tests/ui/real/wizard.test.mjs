// The real vexa-deployer end to end: the page, the shell, the command surface
// and the library against a lab router at the default gateway and the fake
// account service at the compiled-in host names.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, pageState, plain, screenshot, stepIs, textOf, waitText, waitUntil } from '../harness.mjs';
import { glinetPage, inScope, luciPage, openSupportPack, secretsLeaked, testAccount, world } from './world.mjs';

// SSH logins and router commands take their time on a loaded machine; the
// page itself gives each router call 30 s.
const ROUTER_WAIT = { timeout: 120000 };
const ROUTER_PW = 'R0uter pw!';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function connect(page, password) {
  await waitUntil(page, (gw) => document.getElementById('host').value === gw &&
                  !document.getElementById('connect-btn').disabled, world.gateway, { what: 'the gateway in Host' });
  await page.fill('#ssh-pass', password);
  await page.click('#connect-btn');
}

test('gateway, connect, device, login and plans against a lab router; Export Logs seals no password', async () => {
  await inScope(async (s) => {
    await s.router({ flavour: 'glinet-mt6000', password: ROUTER_PW });
    await s.gatewayPages({ http: luciPage, https: glinetPage });
    const account = await s.accountService();
    const app = await s.deployer();
    const page = await s.wizard(browser, app);

    // The gateway check found the router's LuCI page and SSH port: Host filled, nothing to say.
    await waitUntil(page, (gw) => document.getElementById('host').value === gw, world.gateway, { what: 'gateway' });
    assert.equal((await pageState(page)).statusVisible, false);
    await screenshot(page, 'real-1-gateway');

    await connect(page, ROUTER_PW);
    await stepIs(page, 2, ROUTER_WAIT);
    const device = (await pageState(page)).cachedDeviceInfo;
    assert.deepEqual([device.ok, device.message, device.model, device.arch, device.device_mode],
                     [true, 'ok', 'GL.iNet GL-MT6000', 'aarch64', 'install']);
    // The record reaches the page in its writer's key order.
    assert.deepEqual(Object.keys(device), ['ok', 'message', 'model', 'system', 'release_version', 'arch', 'free_mb',
                                           'checked_path', 'device_mode', 'flash_reason', 'flash_tool_path']);
    assert.equal((await pageState(page)).statusVisible, false);
    await screenshot(page, 'real-2-account');

    await page.fill('#email', testAccount.email);
    await page.fill('#account-pass', testAccount.password);
    await page.click('#fetch-plans');
    await stepIs(page, 3, ROUTER_WAIT);
    await waitText(page, '#status-inline', `Welcome, ${testAccount.email}`);
    const rows = (await page.$$eval('.plan-item', (items) => items.map((i) => [
      i.querySelector('.plan-title').textContent, i.querySelector('.plan-line').textContent]))).map((r) => r.map(plain));
    assert.deepEqual(rows, [['Basic (ID 20009)', 'Next due: 2026-08-01'], ['Pro (ID 10)', 'Next due: 2027-01-01']]);
    assert.deepEqual((await account.requests()).map((r) => `${r.base} ${r.method} ${r.path}`),
                     ['0 POST /api/v1/sessions', '0 GET /api/v1/all-in-one/42']);
    await page.click('.plan-item[data-service-id="9"]');
    await screenshot(page, 'real-3-plans');

    // Export Logs: the login left its profile line in a deploy log, which the pack seals.
    await page.click('#open-sidebar');
    await page.click('#export-logs');
    await waitUntil(page, () => /^Exporting logs\.\.\.\nLog exported: \/.+\.logpack$/.test(
      document.getElementById('status').textContent.replace(/[\u2066-\u2069]/g, '')), null, ROUTER_WAIT);
    const packs = await app.packs();
    assert.equal(packs.length, 1);
    assert.equal(await textOf(page, '#status'), `Exporting logs...\nLog exported: ${packs[0]}`);
    const zip = (await openSupportPack(packs[0])).toString('latin1');
    assert.match(zip, /deploy\.log/);
    assert.match(zip, /api_profile:fetch_plans userid=42 email=user@example\.com firstname=Ada lastname=Lovelace/);

    assert.deepEqual(await secretsLeaked(app, [ROUTER_PW, testAccount.password]), []);
    assert.deepEqual(page.errors, []);
  });
});

test('device notices: a model off the whitelist, the NanoPi R6S flash and upgrade', async () => {
  const cases = [
    { flavour: 'glinet-axt1800', step: 2, shot: 'real-2-unsupported',
      status: 'Unsupported device: GL.iNet GL-AXT1800. Support is unavailable for this device.' },
    { flavour: 'nanopi-r6s-friendlywrt', step: 6, shot: 'real-6-flash', start: 'Start Flashing',
      summary: /^VEXA Firmware will be installed to this device\. All data on FriendlyElec NanoPi R6S will be lost\./ },
    { flavour: 'nanopi-r6s-vexa', step: 6, shot: 'real-6-upgrade', start: 'Start Upgrade',
      summary: /^VEXA Firmware will upgrade this device\./ },
  ];
  for (const c of cases) {
    await inScope(async (s) => {
      await s.router({ flavour: c.flavour, password: ROUTER_PW });
      await s.gatewayPages();
      const app = await s.deployer();
      const page = await s.wizard(browser, app);
      await connect(page, ROUTER_PW);
      await stepIs(page, c.step, ROUTER_WAIT);
      if (c.status) {
        await waitText(page, '#status-inline', c.status);
        assert.equal(await page.getAttribute('#export-logs', 'aria-disabled'), 'true', c.flavour);
      } else {
        assert.match(await textOf(page, '#flash-mode-summary'), c.summary);
        assert.equal(await textOf(page, '#flash-start-btn'), c.start);
      }
      await screenshot(page, c.shot);
      assert.deepEqual(await secretsLeaked(app, [ROUTER_PW]), []);
      assert.deepEqual(page.errors, [], c.flavour);
    });
  }
});

test('quickstart prefills the wizard and Connect leads to its plan', async () => {
  await inScope(async (s) => {
    await s.router({ flavour: 'openwrt-23.05', password: ROUTER_PW });
    const account = await s.accountService();
    const app = await s.deployer({
      quickstart: { host: world.gateway, ssh_password: ROUTER_PW, vexa_email: testAccount.email,
                    vexa_password: testAccount.password, plan_id: 9, auto_start: false },
    });
    const page = await s.wizard(browser, app);
    await waitText(page, '.plan-item .plan-line', 'Plan ID: 9');
    assert.equal(await page.inputValue('#host'), world.gateway);
    assert.equal(await page.inputValue('#ssh-pass'), ROUTER_PW);
    assert.equal(await page.inputValue('#email'), testAccount.email);
    // A host from the record: no gateway check ran, so none spoke.
    assert.equal((await pageState(page)).statusVisible, false);
    await screenshot(page, 'real-1-quickstart');

    await page.click('#connect-btn');
    await stepIs(page, 3, ROUTER_WAIT);
    const state = await pageState(page);
    assert.equal(state.isLoggedIn, true);
    assert.equal(state.selectedServiceId, 9);
    assert.equal(await textOf(page, '.plan-item.selected .plan-title'), 'Quickstart Plan');
    assert.deepEqual(await account.requests(), []);
    await screenshot(page, 'real-3-quickstart');
    assert.deepEqual(await secretsLeaked(app, [ROUTER_PW, testAccount.password]), []);
    assert.deepEqual(page.errors, []);
  });
});
