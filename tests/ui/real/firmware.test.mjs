// The real vexa-deployer through the NanoPi R6S firmware modes, and the About
// panel: a FriendlyWrt unit is flashed with the bundled image, power-cycled into
// the product firmware, and then upgraded with the same image.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, pageState, screenshot, stepIs, terminalLines, textOf, waitUntil } from '../harness.mjs';
import { inScope, labPackage, luciPage, runProgram, world } from './world.mjs';

const RUN_WAIT = { timeout: 300000, what: 'the end of the firmware run' };
const ROUTER_WAIT = { timeout: 120000 };
const REBOOT_LIMIT_MS = 180000;
const ROUTER_PW = 'R0uter pw!';
const IMAGE = 'vexa-rockchip-armv8-friendlyarm_nanopi-r6s-squashfs-sysupgrade.img.gz';
const ROUTER_TOOL = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'lab', 'router');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Connects from the first panel; the unit's firmware calls for the notice panel.
async function connectToNotice(page, mode) {
  await waitUntil(page, (gw) => document.getElementById('host').value === gw &&
                  !document.getElementById('connect-btn').disabled, world.gateway, { what: 'the gateway in Host' });
  await page.fill('#ssh-pass', ROUTER_PW);
  await page.click('#connect-btn');
  await stepIs(page, 6, ROUTER_WAIT);
  assert.equal((await pageState(page)).cachedDeviceInfo.device_mode, mode);
}

// Start on the notice, then the run to its end: the Done panel.
async function runToDone(page, lastLine) {
  await page.click('#flash-start-btn');
  await waitUntil(page, () => app.state.currentStep === 5 || /(Flash|Upgrade) failed\./.test(
    document.getElementById('status').textContent), null, RUN_WAIT);
  const lines = await terminalLines(page);
  assert.equal((await pageState(page)).currentStep, 5, lines.join('\n'));
  assert.equal(lines[lines.length - 1], lastLine, lines.join('\n'));
  return lines;
}

// Asks `command` inside the router until it succeeds: a router that reboots
// answers again only once it is back.
async function routerAnswers(router, command, what) {
  const deadline = Date.now() + REBOOT_LIMIT_MS;
  let last;
  while (Date.now() < deadline) {
    last = await router.exec(command).catch((err) => ({ code: -1, stderr: String(err) }));
    if (last.code === 0) return last.stdout;
    await new Promise((resolve) => { setTimeout(resolve, 1000); });
  }
  throw new Error(`the router did not show ${what} within ${REBOOT_LIMIT_MS} ms: ${last.stderr}`);
}

test('About VEXA shows the program version', async () => {
  await inScope(async (s) => {
    const app = await s.deployer();
    const page = await s.wizard(browser, app);
    // The sidebar slides in and out: each picture waits for it to settle.
    await page.click('#open-sidebar');
    await waitUntil(page, () => document.getElementById('sidebar').getBoundingClientRect().left === 0, null,
                    { what: 'the open sidebar' });
    await screenshot(page, 'real-menu');
    await page.click('#about-vexa');
    await stepIs(page, 7);
    await waitUntil(page, () => getComputedStyle(document.getElementById('sidebar')).visibility === 'hidden', null,
                    { what: 'the closed sidebar' });
    await waitUntil(page, () => document.getElementById('about-version').textContent !== '2026.4.24+1', null,
                    { what: 'the version from the program' });
    assert.match(await textOf(page, '#about-version'), /^\d+\.\d+\.\d+/);
    await screenshot(page, 'real-7-about');
  });
});

test('flash a FriendlyWrt unit, power-cycle it into the product firmware, then upgrade it', async () => {
  await inScope(async (s) => {
    const router = await s.router({ flavour: 'nanopi-r6s-friendlywrt', password: ROUTER_PW });
    const added = await router.exec('cp /usr/libexec/lab/emmctools-cli /usr/bin/emmctools-cli');
    assert.equal(added.code, 0, added.stderr);
    await s.gatewayPages({ http: luciPage });
    const image = await labPackage(await s.scratch('image'), IMAGE, (out) => ['firmware', 'nanopi-r6s-vexa', out]);
    const app = await s.deployer({ bundled: { [IMAGE]: image } });

    const page = await s.wizard(browser, app);
    await connectToNotice(page, 'flash');
    assert.equal(await textOf(page, '#flash-start-btn'), 'Start Flashing');
    await screenshot(page, 'real-6-flash-notice');
    const flashed = await runToDone(page, 'Please power-cycle the device after 3 minutes.');
    assert.ok(flashed.includes('Flash completed.'), flashed.join('\n'));
    await screenshot(page, 'real-5-flashed');
    const emmc = join(router.root, 'usr', 'share', 'lab', 'emmc');
    assert.ok((await readFile(join(emmc, 'mmcblk2'))).equals(image), 'the eMMC holds the bundled image');

    // The power cycle boots what the eMMC tool wrote.
    const nextBoot = (await readFile(join(emmc, 'next-boot'), 'utf8')).trim().split(/\s+/);
    assert.deepEqual(nextBoot, ['--wipe-etc', '--root', 'nanopi-r6s-vexa']);
    const cycled = await runProgram([ROUTER_TOOL, 'reboot', router.id, ...nextBoot], { limit: REBOOT_LIMIT_MS });
    assert.equal(cycled.code, 0, cycled.stderr);

    // The same window, started afresh for the unit that came back.
    await page.reload();
    await connectToNotice(page, 'upgrade');
    assert.equal(await textOf(page, '#flash-start-btn'), 'Start Upgrade');
    await screenshot(page, 'real-6-upgrade-notice');
    const marked = await router.exec('touch /tmp/before-upgrade /etc/config/kept-by-upgrade');
    assert.equal(marked.code, 0, marked.stderr);
    await runToDone(page, 'Wait for the device to reboot, then reconnect using the updated management ' +
                    'address if it changed.');
    await screenshot(page, 'real-5-upgraded');
    // sysupgrade rebooted the unit: /tmp emptied, /etc kept, and it answers again.
    await routerAnswers(router, 'test ! -e /tmp/before-upgrade && test -e /etc/config/kept-by-upgrade',
                        'the reboot of the upgrade');
    assert.deepEqual(page.errors, []);
  });
});
