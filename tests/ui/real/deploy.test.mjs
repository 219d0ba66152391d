// The real vexa-deployer through a whole deployment: gateway, connect, device,
// login, plan, Deploy and Done against a lab router at the default gateway,
// and a failed run that exports a real support pack.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, pageState, screenshot, stepIs, terminalLines, waitUntil } from '../harness.mjs';
import {
  inScope, labPackage, luciPage, openFeeds, openSupportPack, sealedSettings, secretsLeaked, testAccount, world,
} from './world.mjs';

// A deployment logs in many times and polls router jobs every 2 s.
const DEPLOY_WAIT = { timeout: 600000, what: 'the end of the deployment' };
const ROUTER_WAIT = { timeout: 120000 };
const ROUTER_PW = 'R0uter pw!';
const BASE_PACKAGES = ['luci', 'luci-base', 'kmod-nft-socket', 'kmod-nft-tproxy'];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// The bundled folder: the lab's router package (with the router program as it
// ships when that is built, `realCore`) and the signing key beside it.
async function bundled(s) {
  const dir = await s.scratch('packages');
  const real = await labPackage(dir, 'real.ipk', (out) => ['router', out, '--real-core']);
  const files = {
    'luci-app-mihomo.ipk': real || await labPackage(dir, 'lab.ipk', (out) => ['router', out]),
    'key-build.pub': await labPackage(dir, 'key-build.pub', (out) => ['key', 'e2e', out]),
  };
  return { files, realCore: real !== null };
}

// Gateway to the plan list, plan 9 chosen, then Next: the deployment starts.
async function walkToDeploy(s, page) {
  await waitUntil(page, (gw) => document.getElementById('host').value === gw &&
                  !document.getElementById('connect-btn').disabled, world.gateway, { what: 'the gateway in Host' });
  await screenshot(page, 'real-deploy-1-gateway');
  await page.fill('#ssh-pass', ROUTER_PW);
  await page.click('#connect-btn');
  await stepIs(page, 2, ROUTER_WAIT);
  await screenshot(page, 'real-deploy-2-account');
  await page.fill('#email', testAccount.email);
  await page.fill('#account-pass', testAccount.password);
  await page.click('#fetch-plans');
  await stepIs(page, 3, ROUTER_WAIT);
  await page.click('.plan-item[data-service-id="9"]');
  await screenshot(page, 'real-deploy-3-plans');
  await page.click('#preseed-uci');
  await stepIs(page, 4, ROUTER_WAIT);
  await screenshot(page, 'real-deploy-4-progress');
}

test('Deploy to Done: the router holds the package, the plan settings and the running service', async (t) => {
  await inScope(async (s) => {
    const router = await s.router({ flavour: 'openwrt-23.05', password: ROUTER_PW });
    await openFeeds(router, await s.scratch('feeds'), BASE_PACKAGES);
    await s.gatewayPages({ http: luciPage });
    await s.accountService();
    const { files, realCore } = await bundled(s);
    const app = await s.deployer({ bundled: files });
    const page = await s.wizard(browser, app);

    await walkToDeploy(s, page);
    await waitUntil(page, () => app.state.currentStep !== 4, null, DEPLOY_WAIT);
    const lines = await terminalLines(page);
    assert.equal((await pageState(page)).currentStep, 5, lines.join('\n'));
    assert.equal(lines[lines.length - 1], 'Deploy completed.');
    assert.ok(lines.includes('\u2713 verify_install: ok'), lines.join('\n'));
    await screenshot(page, 'real-deploy-5-done');

    const state = await router.exec('opkg list-installed luci-app-mihomo; uci -q get mihomo.main.sub_url; ' +
                                    'uci -q get mihomo.main.userid; pidof vexa-core >/dev/null && echo running');
    assert.equal(state.stdout, `luci-app-mihomo - 2026.7.22.6-r1\n${testAccount.subscriptions[9]}\n42\nrunning\n`);
    if (realCore) {
      // The router's web page reads the config reply first; the router program
      // seals what the deployer wrote in plain text before it answers.
      const reply = await router.exec('vexa-core api config');
      assert.equal(reply.code, 0, reply.stderr);
      assert.equal(JSON.parse(reply.stdout).cfg.email, testAccount.email, reply.stdout);
      const settings = await sealedSettings(router);
      assert.deepEqual(settings.sealed, ['email', 'plan_id', 'sub_url', 'token', 'userid']);
      const { email, token, userid, plan_id: planId, sub_url: subUrl } = settings.options;
      assert.deepEqual({ email, token, userid, planId, subUrl }, {
        email: testAccount.email, token: testAccount.password, userid: '42', planId: '9',
        subUrl: testAccount.subscriptions[9],
      });
      for (const secret of [testAccount.email, testAccount.password, testAccount.subscriptions[9]]) {
        assert.ok(!settings.stored.includes(secret), `${secret} in clear in /etc/config/mihomo:\n${settings.stored}`);
      }
    } else {
      t.diagnostic('the static router program is not built: the sealed settings were not checked');
    }
    assert.deepEqual(await secretsLeaked(app, [ROUTER_PW, testAccount.password]), []);
    assert.deepEqual(page.errors, []);
  });
});

test('a failed deployment offers the log export, and the pack holds its log', async () => {
  await inScope(async (s) => {
    // No feed answers: the base packages cannot be installed.
    await s.router({ flavour: 'openwrt-23.05', password: ROUTER_PW });
    await s.gatewayPages({ http: luciPage });
    await s.accountService();
    const app = await s.deployer({ bundled: (await bundled(s)).files });
    const page = await s.wizard(browser, app);

    await walkToDeploy(s, page);
    await waitUntil(page, () => /^Log exported: /.test(
      document.getElementById('status').textContent.trim().split('\n').pop().replace(/[\u2066-\u2069]/g, '')),
    null, DEPLOY_WAIT);
    const lines = await terminalLines(page);
    assert.ok(lines.includes('Deploy failed.'), lines.join('\n'));
    assert.ok(lines.some((l) => l.startsWith('\u2717 ensure_packages: ')), lines.join('\n'));
    await screenshot(page, 'real-deploy-4-failed');
    const packs = await app.packs();
    assert.equal(packs.length, 1);
    const zip = (await openSupportPack(packs[0])).toString('latin1');
    assert.match(zip, /package_prep_failed/);
    assert.match(zip, /command: opkg update/);
    assert.deepEqual(await secretsLeaked(app, [ROUTER_PW, testAccount.password]), []);
    assert.deepEqual(page.errors, []);
  });
});
