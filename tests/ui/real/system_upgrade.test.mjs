// The whole system through an upgrade (system_world.mjs): an older package
// runs the proxy on the router, the wizard finds the login and deploys the
// new one; the login, plan, profile and running proxy are kept.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, screenshot, terminalLines, waitUntil } from '../harness.mjs';
import { inScope, sealedSettings, secretsLeaked } from './world.mjs';
import {
  account, connect, daemonCall, leaks, routerJobs, routerPackage, routerWritings, SECRETS, section, systemWorld, trace, waitOnRouter,
} from './system_world.mjs';

const DEPLOY_WAIT = { timeout: 600000, what: 'the end of the deployment' };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// A router on which an older package runs the proxy: installed, logged in
// through its page, plan chosen, switched on.
async function olderInstallInUse(s, router) {
  const older = await routerPackage(s, '2026.7.22.4-r1');
  await writeFile(join(router.root, 'tmp', 'older.ipk'), older.ipk);
  const installed = await router.exec('opkg install /tmp/older.ipk && rm /tmp/older.ipk && /etc/init.d/mihomo start');
  assert.equal(installed.code, 0, installed.stdout + installed.stderr);
  await waitOnRouter(router, '[ -S /var/run/vexad.sock ]', 'the daemon listening');
  const login = await daemonCall(router, 'POST', '/login', { email: account.email, token: account.password });
  assert.equal(login.status, 200, `/login: ${login.body}`);
  // The plan's apply job fetches the subscription and ends the account's
  // migration in the background. While the migration is pending the choice is
  // queued: it waits for the login's own work on the router, and the plan is
  // stored only once it runs, so no plan stored yet says nothing until the
  // choice was seen stored. On a loaded machine the apply can run out of its
  // time; the selection is then undone and, as a user would on the page, the
  // plan is chosen again.
  const state = 'if [ -s /etc/mihomo/config.yaml ] && [ "$(uci -q get mihomo.main.account_migration_pending)" = 0 ]; ' +
                'then echo applied; elif [ -z "$(uci -q get mihomo.main.plan_id)" ]; then echo undone; else echo pending; fi';
  let applied = false;
  let seen = '';
  for (let attempt = 1; attempt <= 4 && !applied; attempt++) {
    const chosen = await daemonCall(router, 'POST', '/plan', { plan_id: '9' });
    if (chosen.status !== 200) {  // the apply failed within the request's own wait
      seen = `refused ${chosen.status}: ${chosen.body}`;
      continue;
    }
    const deadline = Date.now() + 180000;
    let stored = false;
    for (;;) {
      seen = (await router.exec(state)).stdout.trim();
      stored ||= seen === 'pending';
      if (seen === 'applied' || (seen === 'undone' && stored) || Date.now() > deadline) break;
      await new Promise((r) => { setTimeout(r, 500); });
    }
    applied = seen === 'applied';
  }
  if (!applied) {
    const logs = await router.exec('tail -n 20 /tmp/mihomo-plan-apply.log /tmp/mihomo-api-audit.log 2>&1');
    assert.fail(`router: the plan not applied after 4 choices (last state ${seen}):\n${logs.stdout}`);
  }
  const on = await daemonCall(router, 'POST', '/status', { switch: 'on' });
  assert.equal(on.status, 200, on.body);
  await waitOnRouter(router, 'pidof mihomo && [ "$(uci -q get mihomo.main.dns_applied)$(uci -q get mihomo.main.fw_applied)" = 11 ]',
                     'the proxy on');
  // The package's web page answers the upgrade's health check (the page is not part of this system).
  await router.exec('mkdir -p /usr/share/lab/curl/127.0.0.1/cgi-bin/mihomo-api && ' +
                    'echo \'{"ok":true}\' > /usr/share/lab/curl/127.0.0.1/cgi-bin/mihomo-api/status');
}

test('an upgrade over an older package in use keeps its login, plan and running proxy', async (t) => {
  await inScope(async (s) => {
    const world = await systemWorld(s, browser, { before: (router) => olderInstallInUse(s, router) });
    if (!world) {
      t.skip('the router program linked as it ships is not built (cmake --build --preset router-static)');
      return;
    }
    const { router, app, page } = world;
    const before = await sealedSettings(router);
    const old = await trace(router, 'system-legacy-0-before');
    assert.match(section(old, 'package'), /2026\.7\.22\.4-r1/);

    // The router is logged in: the wizard deploys as soon as it has connected.
    await connect(page, 'system-legacy');
    await waitUntil(page, () => app.state.currentStep === 5 ||
      document.getElementById('status').textContent.includes('Deploy failed.'), null, DEPLOY_WAIT);
    const lines = await terminalLines(page);
    assert.equal(lines[lines.length - 1], 'Deploy completed.', `${lines.join('\n')}\n${await routerJobs(router)}`);
    await screenshot(page, 'system-legacy-5-done');

    const upgraded = await trace(router, 'system-legacy-1-upgraded');
    assert.match(section(upgraded, 'package'), /^luci-app-mihomo - 2026\.7\.22\.6-r1$/m);
    assert.match(section(upgraded, 'processes'), /vexa-core running\nmihomo running/);
    const after = await sealedSettings(router);
    for (const option of ['email', 'token', 'userid', 'plan_id', 'sub_url', 'enabled', 'mode', 'proxy_backend']) {
      assert.equal(after.options[option], before.options[option], option);
    }
    assert.deepEqual(after.sealed, before.sealed);
    assert.equal(after.profile?.text, before.profile?.text);

    const places = [['trace before', Buffer.from(old)], ['trace after', Buffer.from(upgraded)],
                    ...await routerWritings(router)];
    assert.deepEqual(leaks(places), []);
    assert.deepEqual(await secretsLeaked(app, SECRETS), []);
    assert.deepEqual(page.errors, []);
  });
});
