// The whole system: the real vexa-deployer deploys the router package with the
// real router program onto a lab router whose network is its own, and the
// router then runs the proxy as a user meets it: logged in, subscription
// fetched, profile sealed and patched, kernel running, DNS and firewall taken
// over, cron lines in place; a health check brings a killed kernel back, a
// firewall reload keeps the rules, logout gives the network back.
//
// After each stage the router's state goes to tests/ui/artifacts/system-<n>-<stage>.txt;
// every trace, log, audit line and support pack is scanned for the secrets in clear.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { gunzipSync } from 'node:zlib';
import { pageState, screenshot, terminalLines, waitUntil, launchBrowser } from '../harness.mjs';
import { inScope, sealedSettings, secretsLeaked } from './world.mjs';
import {
  account, daemonCall, KERNEL_SECRET, leaks, routerJobs, routerWritings, SECRETS, section, SUB_PATH, systemWorld, timed, trace, waitOnRouter,
  walkToDeploy,
} from './system_world.mjs';

const DEPLOY_WAIT = { timeout: 600000, what: 'the end of the deployment' };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// A section's lines as a set: uci keeps no order among a section's options
// once one was deleted and set again.
function lineSet(text) {
  return new Set(text.split('\n').filter(Boolean));
}

// The proxy's firewall chains with their rules, as a set of lines (counters
// left out: they move with traffic).
function proxyRules(state) {
  const rules = new Set();
  let chain = null;
  for (const raw of section(state, 'nft').split('\n')) {
    const line = raw.trim();
    const opened = line.match(/^chain (\S+) \{$/);
    if (opened) chain = opened[1];
    else if (line === '}') chain = null;
    if (chain && /mihomo|vexa/.test(chain) && line) rules.add(`${chain}: ${line.replace(/counter packets \d+ bytes \d+/g, 'counter')}`);
  }
  return rules;
}

test('deploy to a running proxy, health check, firewall reload and logout on a router of its own', async (t) => {
  await inScope(async (s) => {
    const times = {};
    const world = await timed(times, 'world', () => systemWorld(s, browser));
    if (!world) {
      t.skip('the router program linked as it ships is not built (cmake --build --preset router-static)');
      return;
    }
    const { router, service, app, page } = world;
    const untouched = await trace(router, 'system-0-before');

    await timed(times, 'wizard to Deploy', () => walkToDeploy(page, 'system'));
    await timed(times, 'deploy', () => waitUntil(page, () => app.state.currentStep !== 4 ||
      document.getElementById('status').textContent.includes('Deploy failed.'), null, DEPLOY_WAIT).catch(async (err) => {
      throw new Error(`${err.message}\n${(await terminalLines(page)).join('\n')}\n${await trace(router, 'system-1-deployed')}`);
    }));
    const lines = await terminalLines(page);
    if ((await pageState(page)).currentStep !== 5) assert.fail(`${lines.join('\n')}\n${await routerJobs(router)}`);
    assert.equal(lines[lines.length - 1], 'Deploy completed.');
    await screenshot(page, 'system-5-done');

    // Deployed: the package, the sealed settings, the daemon, the subscription
    // fetched and the profile prepared; the proxy stays off until the user
    // switches it on.
    const deployed = await trace(router, 'system-1-deployed');
    assert.match(section(deployed, 'package'), /^luci-app-mihomo - 2026\.7\.22\.6-r1$/m);
    assert.match(section(deployed, 'processes'), /vexa-core running\nmihomo stopped\ndnsmasq running/);
    const settings = await sealedSettings(router);
    for (const option of ['email', 'token', 'userid', 'plan_id', 'sub_url', 'api_secret']) {
      assert.ok(settings.sealed.includes(option), `${option} stored sealed`);
    }
    assert.equal(settings.options.token, account.password);
    assert.equal(settings.options.sub_url, account.subscriptions[9]);
    assert.equal(settings.options.api_secret, KERNEL_SECRET);
    const healthz = await daemonCall(router, 'GET', '/healthz');
    assert.equal(healthz.status, 200, healthz.body);
    const fetched = (await service.requests()).filter((r) => r.path === SUB_PATH);
    assert.ok(fetched.length >= 1, 'the router fetched the subscription');
    assert.equal(fetched[0].headers.authorization?.startsWith('Basic '), true);
    assert.equal(settings.profile?.sealed, true, 'the profile is stored sealed');
    const profile = settings.profile.text;
    assert.match(profile, /^  listen: "?\S*:1053"?$/m, 'the DNS listener patched to the port the rules redirect to');
    assert.match(profile, /^tproxy-port: \d+$/m);
    assert.match(profile, /^ {2}- \{name: Proxies, type: select, proxies: \[node-a\]\}$/m, 'the subscription kept');

    // The user switches the proxy on from the package's page.
    await timed(times, 'switch on', async () => {
      const on = await daemonCall(router, 'POST', '/status', { switch: 'on' });
      assert.equal(on.status, 200, on.body);
      await waitOnRouter(router, 'pidof mihomo', 'the kernel running');
    });
    const running = await trace(router, 'system-2-switched-on');
    assert.match(section(running, 'processes'), /vexa-core running\nmihomo running\ndnsmasq running/);
    const rules = proxyRules(running);
    assert.ok([...rules].some((l) => /tproxy/.test(l)), section(running, 'nft'));
    assert.match(section(running, 'ip rule'), /fwmark/);
    assert.doesNotMatch(section(running, 'uci dhcp'), /noresolv/);
    assert.notEqual(section(running, 'dnsmasq.conf'), section(untouched, 'dnsmasq.conf'));
    assert.equal(section(deployed, 'crontab').split('\n').filter((l) => l.includes('/usr/bin/vexa-core lifecycle')).length, 5);

    // The kernel dies: the per-minute health check starts it again; the
    // ten-minute retry brings DNS and firewall back in line.
    await timed(times, 'health check', async () => {
      await router.exec('killall mihomo');
      await waitOnRouter(router, '! pidof mihomo', 'the kernel ended');
      const checked = await router.exec('/usr/bin/vexa-core lifecycle healthcheck');
      assert.equal(checked.code, 0, checked.stdout + checked.stderr);
      await waitOnRouter(router, 'pidof mihomo', 'the kernel back');
      await router.exec('/usr/bin/vexa-core lifecycle retry');
    });
    const healed = await trace(router, 'system-3-health-checked');
    assert.match(section(healed, 'processes'), /mihomo running/);
    assert.deepEqual(proxyRules(healed), rules);

    // The firewall reloads: its include puts the proxy's rules back.
    await timed(times, 'firewall reload', async () => {
      const reloaded = await router.exec('fw4 reload && cat /tmp/lab-firewall.log');
      assert.match(reloaded.stdout, /include \/etc\/mihomo\/scripts\/firewall_include\.sh status=0/);
    });
    const reloaded = await trace(router, 'system-4-firewall-reloaded');
    assert.deepEqual(proxyRules(reloaded), rules);

    // The router's diagnostic pack, as the package's page downloads it, while
    // the account is still there to leak.
    const pack = await timed(times, 'diagnostic pack', async () => {
      const made = await daemonCall(router, 'POST', '/diag');
      assert.equal(made.status, 200, made.body);
      const { id } = JSON.parse(made.body);
      const got = await daemonCall(router, 'GET', `/diag_download?id=${id}`, {}, 120000, 'buffer');
      assert.equal(got.status, 200);
      return gunzipSync(got.body);
    });
    assert.match(pack.toString('latin1'), /uci_show\.txt/);

    // Logout through the daemon, as the package's page asks: DNS and firewall
    // are given back, dnsmasq as the user had it.
    await timed(times, 'logout', async () => {
      const out = await daemonCall(router, 'POST', '/logout');
      assert.equal(out.status, 200, out.body);
    });
    const loggedOut = await trace(router, 'system-5-logged-out');
    assert.deepEqual(proxyRules(loggedOut), new Set());
    assert.deepEqual(lineSet(section(loggedOut, 'uci dhcp')), lineSet(section(untouched, 'uci dhcp')));
    assert.equal(section(loggedOut, 'dnsmasq.conf'), section(untouched, 'dnsmasq.conf'));
    assert.doesNotMatch(section(loggedOut, 'ip rule'), /fwmark/);

    // Nothing holds a secret in clear.
    const places = [];
    for (const [name, state] of Object.entries({ untouched, deployed, running, healed, reloaded, loggedOut })) {
      places.push([`trace ${name}`, Buffer.from(state)]);
    }
    places.push(['diagnostic pack', pack], ...await routerWritings(router));
    assert.deepEqual(leaks(places), []);
    assert.deepEqual(await secretsLeaked(app, SECRETS), []);
    assert.deepEqual(page.errors, []);
    console.log(`stage times (ms): ${JSON.stringify(times)}`);
  });
});
