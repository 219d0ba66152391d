// Runs and what surrounds them: flash and upgrade of the NanoPi R6S, progress
// from live lines and from replays, the router's page address, the support
// menu and the About panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  WAIT_LIMIT_MS, baseScript, buildSetting, deployResponse, device, hostReady, inPage, pageState, screenshot, stepIs,
  terminalLines, textOf, waitText, waitUntil, wizardSuite,
} from './harness.mjs';

const withWizard = wizardSuite();


// Collects every width the progress bar is given, in order: each change of its
// style is one record, whose new width the next record's old value (or, for
// the last, the bar itself) holds.
const watchBar = (page) => page.evaluate(() => {
  window.barWidths = [];
  const bar = document.getElementById('progress-bar');
  const widthIn = (style) => (/(?:^|;)\s*width:\s*([^;]+)/.exec(style || '') || ['', ''])[1].trim();
  new MutationObserver((records) => records.forEach((r, i) => {
    window.barWidths.push(widthIn(i + 1 < records.length ? records[i + 1].oldValue : bar.getAttribute('style')));
  })).observe(bar, { attributeFilter: ['style'], attributeOldValue: true });
});

const r6s = device({ model: 'FriendlyElec NanoPi R6S', device_mode: 'flash', flash_reason: 'friendlywrt:emmctools',
                     flash_tool_path: '/usr/bin/emmctools-cli' });
const flashOk = { ok: true, message: 'flash_ok', steps: [{ name: 'upload_firmware', ok: true, message: 'ok' }],
                  remote_image_path: '/tmp/vexa.img.gz', device_model: 'FriendlyElec NanoPi R6S', device_release_version: null };

test('flash: the notice, a run with live lines, and Done back to the start', async () => {
  const commands = baseScript({
    detect_device: [{ value: r6s }],
    flash_friendlywrt: [{ events: ['\u2713 upload_firmware: ok', '\u2713 write_emmc: ok'], value: flashOk }],
  });
  await withWizard(commands, async (page, shell) => {
    await hostReady(page);
    await page.fill('#ssh-pass', 'pw');
    await page.click('#connect-btn');
    await stepIs(page, 6);
    assert.equal(await textOf(page, '#flash-mode-summary'),
                 'VEXA Firmware will be installed to this device. All data on FriendlyElec NanoPi R6S will be lost. ' +
                 'If you want to continue, click Start Flashing. Otherwise, click Back.');
    assert.equal(await textOf(page, '#flash-start-btn'), 'Start Flashing');
    assert.equal(await textOf(page, '#page-title'), 'FLASH');
    assert.equal((await pageState(page)).statusVisible, false);
    assert.equal((await shell.calls('detect_existing_login')).length, 0);
    await screenshot(page, 'panel-6-flash-notice');

    // Back keeps the connection: Connect, now Next, leads on to the account step.
    await page.click('#flash-back-btn');
    await stepIs(page, 1);
    assert.equal(await textOf(page, '#connect-btn'), 'Next');
    await page.click('#connect-btn');
    await stepIs(page, 2);
    assert.equal((await shell.calls('connect')).length, 1);
    await inPage(page, () => app.setStep(6));

    await page.click('#flash-start-btn');
    await stepIs(page, 5);
    const args = (await shell.calls('flash_friendlywrt'))[0].args;
    assert.deepEqual(args, { host: '192.168.8.1', username: 'root', password: 'pw',
                             localImagePath: '/opt/vexa/bundled/vexa-r6s.img.gz', deviceInfo: r6s });
    assert.deepEqual((await terminalLines(page)).slice(-2),
                     ['Flash completed.', 'Please power-cycle the device after 3 minutes.']);
    assert.equal(await textOf(page, '#success-title'), 'Firmware flash completed');
    assert.equal(await textOf(page, '#done-btn'), 'Exit');

    await page.click('#done-btn');
    await stepIs(page, 1);
    const state = await pageState(page);
    assert.equal(state.isConnected, false);
    assert.equal(state.currentOperationMode, 'install');
    assert.equal(await page.isDisabled('#host'), false);
    assert.equal(await page.inputValue('#host'), '192.168.8.1');
    assert.equal(await page.inputValue('#ssh-pass'), 'pw');
    assert.equal(await textOf(page, '#connect-btn'), 'Connect');
    assert.equal((await shell.calls('open_url')).length, 0);
  });
});

test('upgrade: replayed without live lines, no second success line', async () => {
  const commands = baseScript({
    detect_device: [{ value: { ...r6s, device_mode: 'upgrade', model: null } }],
    upgrade_vexa_firmware: [{ value: { ...flashOk, message: 'upgrade_started' } }],
  });
  await withWizard(commands, async (page, shell) => {
    await hostReady(page);
    await page.click('#connect-btn');
    await stepIs(page, 6);
    assert.match(await textOf(page, '#flash-mode-summary'), /^VEXA Firmware will upgrade this device\./);
    assert.equal(await textOf(page, '#flash-start-btn'), 'Start Upgrade');
    assert.equal(await textOf(page, '#status-inline'),
                 'This device requires a firmware upgrade instead of package installation.');
    await watchBar(page);
    await page.click('#flash-start-btn');
    await stepIs(page, 5);
    assert.equal((await shell.calls('flash_friendlywrt')).length, 0);
    assert.equal((await shell.calls('upgrade_vexa_firmware'))[0].args.deviceInfo.device_mode, 'upgrade');
    assert.deepEqual(await terminalLines(page), ['Preparing...', 'Starting firmware upgrade...', 'Upgrade started.',
                                                 '\u2713 upload_firmware: ok']);
    assert.deepEqual(await page.evaluate(() => window.barWidths.slice(-3)), ['0%', '50%', '100%']);
    assert.equal(await textOf(page, '#success-title'), 'Firmware upgrade started');
  });
});

test('replay of four lines climbs 25, 50, 75, 100 %; a GL.iNet host with a port opens 8080', async () => {
  const steps = ['a', 'b', 'c'].map((name) => ({ name, ok: true, message: 'ok' }));
  const commands = baseScript({
    read_quickstart_config: [{ value: { host: '192.168.8.1:2222', ssh_password: null, vexa_email: null,
                                        vexa_password: null, plan_id: null, auto_start: false } }],
    deploy: [{ value: deployResponse(true, steps, { device_is_glinet: true }) }],
    open_url: [{ error: 'xdg-open exited with status 3' }],
  });
  await withWizard(commands, async (page, shell) => {
    await waitUntil(page, () => document.getElementById('host').value === '192.168.8.1:2222', null);
    await page.click('#connect-btn');
    await stepIs(page, 2);
    await watchBar(page);
    await page.click('#skip-btn');
    await stepIs(page, 5);
    assert.equal((await shell.calls('deploy'))[0].args.host, '192.168.8.1:2222');
    assert.deepEqual(await page.evaluate(() => window.barWidths.slice(-5)), ['0%', '25%', '50%', '75%', '100%']);
    await page.click('#done-btn');
    await waitText(page, '#status-inline', 'Failed to open http://192.168.8.1:8080/vexa: xdg-open exited with status 3');
    assert.equal((await pageState(page)).currentStep, 5);
  });
});

test('live lines: the bar stops at 95 % and only success takes it further; no line is lost before the reply', async () => {
  const many = Array.from({ length: 300 }, (_, i) => `\u2713 step_${i}: ok`);
  const commands = baseScript({
    deploy: [{ events: many.slice(0, 20), value: deployResponse(false) }, { events: many, value: deployResponse(true) }],
  });
  await withWizard(commands, async (page) => {
    await hostReady(page);
    await inPage(page, () => app.startDeploy(null));
    let state = await pageState(page);
    assert.equal(state.bar, '95%');
    assert.equal(state.currentStep, 4);
    assert.deepEqual((await terminalLines(page)).slice(-2), ['Deploy failed.', 'Log exported: /home/u/Downloads/vexa-support.zip']);

    await inPage(page, () => app.startDeploy(null));
    const lines = await terminalLines(page);
    assert.deepEqual(lines, ['Preparing...', 'Starting deployment...', ...many, 'Deploy completed.']);
    state = await pageState(page);
    assert.equal(state.bar, '100%');
    assert.equal(state.currentStep, 5);
  });
});

// Whether the progress track is drawn differently from one picture to a
// later one (the stripes move), within the wait limit.
async function trackMoves(page) {
  const track = page.locator('#progress');
  const first = await track.screenshot();
  const end = Date.now() + WAIT_LIMIT_MS;
  while (Date.now() < end) {
    if (!first.equals(await track.screenshot())) return true;
  }
  return false;
}

function runningAnimations(page) {
  return page.evaluate(() => document.getElementById('progress').getAnimations({ subtree: true })
    .filter((a) => a.playState === 'running').length);
}

test('a run shows it goes on after its last step line, still under reduced motion, and stops at its end', async () => {
  const commands = baseScript({
    // The last step line, then nothing until the test lets the run end.
    deploy: [{ events: ['\u2713 upload_ipk: ok', '\u2713 install_ipk: ok', { name: 'held', payload: null, after_call: 'release' }],
               value: deployResponse(false) }],
    release: [{ value: null }],
  });
  await withWizard(commands, async (page) => {
    await hostReady(page);
    await page.click('#connect-btn');
    await stepIs(page, 2);
    await page.click('#skip-btn');
    await waitUntil(page, () => document.getElementById('status').textContent.endsWith('\u2713 install_ipk: ok'), null,
                    { what: 'the last step line' });
    const bar = () => page.evaluate(() => [document.getElementById('progress-bar').style.width,
                                           document.getElementById('progress').getAttribute('aria-valuenow')]);
    assert.deepEqual(await bar(), ['19%', '19']);
    assert.ok(await runningAnimations(page) > 0);
    assert.equal(await trackMoves(page), true, 'the track moves');
    await screenshot(page, 'run-activity');

    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await runningAnimations(page), 0);
    const still = await page.locator('#progress').screenshot();
    await new Promise((r) => setTimeout(r, 500));
    assert.ok(still.equals(await page.locator('#progress').screenshot()), 'the indicator stands still');
    await screenshot(page, 'run-activity-reduced-motion');
    assert.deepEqual(await bar(), ['19%', '19']);

    await page.evaluate(() => window.vexaShell.core.invoke('release', {}));
    await waitUntil(page, () => /^Log exported: /.test(document.getElementById('status').textContent.split('\n').at(-1)),
                    null, { what: 'the end of the failed run' });
    await stepIs(page, 4);
    assert.equal(await page.evaluate(() => document.getElementById('progress').classList.contains('running')), false);
    assert.equal(still.equals(await page.locator('#progress').screenshot()), false, 'the still indicator is gone');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.equal(await runningAnimations(page), 0);
    assert.deepEqual(await bar(), ['19%', '19']);
    await screenshot(page, 'run-ended-failed');
  });
});

test('the router page address drops the port and keeps IPv6 brackets', async () => {
  await withWizard(baseScript(), async (page) => {
    await hostReady(page);
    const cases = await inPage(page, () => ['192.168.8.1:2222', '[fe80::1]:22', ' 10.0.0.1 ', '[fe80::1', 'router.lan',
                                            'host:port', ''].map(app.normalizeHostForUrl));
    assert.deepEqual(cases, ['192.168.8.1', '[fe80::1]', '10.0.0.1', '[fe80::1', 'router.lan', 'host:port', '']);
  });
  const commands = baseScript({ deploy: [{ value: deployResponse(true) }], open_url: [{}] });
  await withWizard(commands, async (page, shell) => {
    await hostReady(page);
    await page.fill('#host', '[fe80::1]:22');
    await inPage(page, () => app.startDeploy(null));
    await page.click('#done-btn');
    assert.equal((await shell.waitCalls('open_url'))[0].args.url, 'http://[fe80::1]/vexa');
  });
});

test('support menu: Export Logs, the support link, About during a run', async () => {
  const commands = baseScript({
    pack_logs: [{ value: { ok: true, message: 'log_packed', encrypted_zip_path: '/d/pack.zip' } },
                { value: { ok: false, message: 'no_log' } }, { error: 'pack_failed: disk full' }],
    deploy: [{ value: deployResponse(true), delay_ms: 2000 }],
    open_url: [{}],
  });
  await withWizard(commands, async (page, shell) => {
    await hostReady(page);
    await page.click('#open-sidebar');
    await waitUntil(page, () => document.getElementById('sidebar').getBoundingClientRect().left >= 0, null);
    await screenshot(page, 'sidebar');
    // Each press clears the terminal first, then shows its own two lines.
    for (const lines of [['Exporting logs...', 'Log exported: /d/pack.zip'],
                         ['Exporting logs...', 'Log export failed: no_log'],
                         ['Exporting logs...', 'Log export error: pack_failed: disk full']]) {
      await page.click('#export-logs');
      await waitUntil(page, (want) => document.getElementById('status').textContent.replace(/[\u2066-\u2069]/g, '') === want,
                      lines.join('\n'), { what: lines[1] });
    }
    assert.equal((await shell.calls('pack_logs')).length, 3);

    // The support link opens in the system browser through the URL opener.
    await page.click('#contact-support');
    assert.equal((await shell.waitCalls('open_url'))[0].args.url, 'https://support.vexa.example/submitticket.php');
    assert.equal(page.context().pages().filter((p) => p !== page && p.url().includes('support')).length, 0);

    await page.click('#about-vexa');
    await stepIs(page, 7);
    assert.equal(await page.evaluate(() => document.getElementById('sidebar').classList.contains('open')), false);
    assert.equal(await textOf(page, '#about-version'), buildSetting('kVersion'));
    await waitUntil(page, () => document.getElementById('sidebar').getBoundingClientRect().right <= 0, null);
    await screenshot(page, 'panel-7-about');

    // About while a run goes on: a successful run then shows the completion panel.
    await page.click('#open-sidebar');
    await inPage(page, () => { app.setStep(1); app.startDeploy(null); });
    await waitUntil(page, () => app.state.currentStep === 4, null);
    await page.click('#about-vexa');
    await stepIs(page, 7);
    await stepIs(page, 5);
  });
});

test('the shell refuses a second deploy while one runs', async () => {
  const commands = baseScript({ deploy: [{ hang: true }] });
  await withWizard(commands, async (page, shell) => {
    await hostReady(page);
    await page.evaluate(() => { window.vexaShell.core.invoke('deploy', { host: 'h' }).catch(() => {}); });
    // The first is running once the shell has it; the second is refused while it runs.
    await shell.waitCalls('deploy');
    const second = await page.evaluate(() => window.vexaShell.core.invoke('deploy', { host: 'h' }).then((v) => v, (e) => e));
    assert.equal(second, 'operation_in_progress');
    assert.equal((await shell.calls('deploy')).length, 1);
  });
});

test('links that open a new window go to the URL opener, for web, mail and phone addresses only', async () => {
  await withWizard(baseScript({ open_url: [{}] }), async (page, shell) => {
    await hostReady(page);
    const taken = await page.evaluate(() => {
      const results = [];
      // Runs after the shell's own listener; records its decision and keeps the page where it is.
      window.addEventListener('click', (e) => { results.push(e.defaultPrevented); e.preventDefault(); });
      const click = (href, target, init) => {
        const a = document.createElement('a');
        a.href = href;
        if (target) a.target = target;
        document.body.append(a);
        a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init }));
        a.remove();
      };
      click('https://x.example/new', '_blank');
      click('file:///etc/passwd', '_blank');
      click('https://x.example/same', '');
      click('mailto:help@x.example', '', { ctrlKey: true });
      click('https://x.example/meta', '_blank', { metaKey: true });
      click('tel:+15551234', '_blank', { button: 1 });
      return results;
    });
    assert.deepEqual(taken, [true, false, false, true, false, false]);
    // The two opener calls run side by side and may reach the shell in either order.
    const opened = (await shell.waitCalls('open_url', 2)).map((c) => c.args.url).sort();
    assert.deepEqual(opened, ['https://x.example/new', 'mailto:help@x.example']);
  });
});
