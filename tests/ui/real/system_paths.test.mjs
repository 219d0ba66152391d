// The whole system off the main road (system_world.mjs): a deployment whose
// subscription host is down.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot, terminalLines, waitUntil } from '../harness.mjs';
import { inScope, openSupportPack, secretsLeaked } from './world.mjs';
import { leaks, routerJobs, routerWritings, SECRETS, section, systemWorld, trace, walkToDeploy } from './system_world.mjs';

const DEPLOY_WAIT = { timeout: 600000, what: 'the end of the deployment' };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test('the subscription host is down: the deploy says so and the router keeps its DNS', async (t) => {
  await inScope(async (s) => {
    const world = await systemWorld(s, browser, { subscription: 'refuse' });
    if (!world) {
      t.skip('the router program linked as it ships is not built (cmake --build --preset router-static)');
      return;
    }
    const { router, app, page } = world;
    const untouched = await trace(router, 'system-failed-0-before');

    await walkToDeploy(page, 'system-failed');
    await waitUntil(page, () => /^Log exported: /.test(
      document.getElementById('status').textContent.trim().split('\n').pop().replace(/[\u2066-\u2069]/g, '')),
    null, DEPLOY_WAIT);
    const lines = await terminalLines(page);
    assert.ok(lines.includes('Deploy failed.'), lines.join('\n'));
    await screenshot(page, 'system-failed-4-failed');

    const after = await trace(router, 'system-failed-1-after');
    assert.match(section(after, 'processes'), /dnsmasq running/);
    assert.deepEqual(new Set(section(after, 'uci dhcp').split('\n')), new Set(section(untouched, 'uci dhcp').split('\n')));
    assert.equal(section(after, 'dnsmasq.conf'), section(untouched, 'dnsmasq.conf'));
    assert.doesNotMatch(section(after, 'nft'), /tproxy/);

    const packs = await app.packs();
    assert.equal(packs.length, 1);
    const pack = (await openSupportPack(packs[0])).toString('latin1');
    if (!/subscription_download_failed/.test(pack)) assert.fail(`${pack}\n${await routerJobs(router)}`);
    const places = [['trace before', Buffer.from(untouched)], ['trace after', Buffer.from(after)],
                    ...await routerWritings(router)];
    assert.deepEqual(leaks(places), []);
    assert.deepEqual(await secretsLeaked(app, SECRETS), []);
    assert.deepEqual(page.errors, []);
  });
});
