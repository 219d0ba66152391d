// Shared pieces of the page tests: Debian's chromium headless shell driven by
// playwright-core, and the scripted shell (vexa-deployer-scripted) serving the
// real page.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const SHELL = process.env.VEXA_SCRIPTED_SHELL;
const BUILD = process.env.VEXA_BINARY_DIR || join(here, '..', '..', 'build', 'debug');
// The headless shell: the same Blink as the full browser, without the browser's
// own windows and their WebUI renderers, which cost more processor time than the
// pages under test.
const CHROMIUM = process.env.VEXA_CHROMIUM || '/usr/bin/chromium-headless-shell';
export const ARTIFACTS = process.env.VEXA_UI_ARTIFACTS || join(here, 'artifacts');
// How long a program of the test may take to start, and the default bound of
// every wait for the page, on a machine that other builds and tests load.
export const READY_LIMIT_MS = 60000;
export const WAIT_LIMIT_MS = 20000;

// A value of the desktop's build settings (`kName[] = "value"` in the
// src/build_settings.h that the build in VEXA_BINARY_DIR, else build/debug,
// generated), as the programs were built with it.
export function buildSetting(name) {
  const settings = readFileSync(join(BUILD, 'generated', 'src', 'build_settings.h'), 'utf8');
  const found = settings.match(new RegExp(`\\b${name}\\[\\] = "([^"]*)"`));
  if (!found) throw new Error(`${name} is not among the build settings of ${BUILD}`);
  return found[1];
}

export async function launchBrowser() {
  const args = [
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--disable-gpu',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  // playwright-core gives every launch a fresh profile folder of its own.
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

// Starts the scripted shell with `script` ({commands: {...}}).
export async function startShell(script) {
  if (!SHELL) throw new Error('VEXA_SCRIPTED_SHELL is not set');
  const dir = await mkdtemp(join(tmpdir(), 'vexa-ui-'));
  const scriptPath = join(dir, 'script.json');
  const recordPath = join(dir, 'calls.jsonl');
  await writeFile(scriptPath, JSON.stringify(script));
  await writeFile(recordPath, '');
  const child = spawn(SHELL, ['--script', scriptPath, '--record', recordPath], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: dir, XDG_DATA_HOME: join(dir, 'data'), TMPDIR: dir },
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const lines = createInterface({ input: child.stdout });
  let timer;
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    exited.then((e) => { throw new Error(`scripted shell exited early (${JSON.stringify(e)}): ${stderr}`); }),
    new Promise((resolve, reject) => {
      timer = setTimeout(() => {
        child.kill('SIGKILL');
        reject(new Error(`scripted shell printed no address within ${READY_LIMIT_MS} ms: ${stderr}`));
      }, READY_LIMIT_MS);
    }),
  ]).finally(() => clearTimeout(timer));
  const { launch_url: launchUrl, port } = JSON.parse(first);
  return {
    launchUrl,
    port,
    origin: `http://127.0.0.1:${port}`,
    async calls(command) {
      const text = await readFile(recordPath, 'utf8');
      const all = text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
      return command ? all.filter((c) => c.command === command) : all;
    },
    // The calls of `command` once there are `count` of them, in arrival order
    // (calls made at the same time may arrive in any order: compare those as a set).
    async waitCalls(command, count = 1) {
      const end = Date.now() + WAIT_LIMIT_MS;
      for (;;) {
        const calls = await this.calls(command);
        if (calls.length >= count) return calls;
        if (Date.now() > end) throw new Error(`${command}: ${calls.length} calls, waited for ${count}`);
        await new Promise((r) => setTimeout(r, 25));
      }
    },
    // Ends the program as a quit signal does (the page stays open).
    async exit() {
      child.kill('SIGTERM');
      return exited;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const result = await exited;
      await rm(dir, { recursive: true, force: true });
      if (result.code !== 0) throw new Error(`scripted shell ended with ${JSON.stringify(result)}: ${stderr}`);
    },
  };
}

const sharedContexts = new WeakMap();

// A 350 x 600 page of the wizard, loaded through the launch address. Pages
// with their own language or clock get a browser context of their own; the
// others share one (each page has its own wizard state, and each shell its
// own port and cookie).
export async function openWizard(browser, shell, options = {}) {
  let context;
  const own = !!(options.locale || options.clock);  // a fake clock holds for a whole context
  if (own) {
    context = await browser.newContext({ viewport: { width: 350, height: 600 }, locale: options.locale || 'en-US' });
  } else {
    context = sharedContexts.get(browser);
    if (!context) {
      context = await browser.newContext({ viewport: { width: 350, height: 600 }, locale: 'en-US' });
      sharedContexts.set(browser, context);
    }
  }
  const page = await context.newPage();
  page.ownContext = own;
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(String(err)));
  if (options.languages) {
    await page.addInitScript((langs) => {
      Object.defineProperty(navigator, 'languages', { get: () => langs });
      Object.defineProperty(navigator, 'language', { get: () => langs[0] });
    }, options.languages);
  }
  if (options.clock) await page.clock.install();
  if (options.routes) await options.routes(page);
  await page.goto(shell.launchUrl);
  return page;
}

// The page's scripts, in the order index.html loads them (paths relative to ui/).
export function pageScripts() {
  const html = readFileSync(new URL('../../ui/index.html', import.meta.url), 'utf8');
  return [...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"[^>]*><\/script>/g)].map((m) => m[1]);
}

// The names each script declares in the page's global scope (its top-level
// functions, constants and variables), by script.
export function pageGlobals() {
  const declared = /^(?:async\s+)?function\s*\*?\s*([A-Za-z_$][\w$]*)|^(?:const|let|var|class)\s+([A-Za-z_$][\w$]*)/gm;
  return pageScripts().map((src) => {
    const text = readFileSync(new URL(`../../ui/${src}`, import.meta.url), 'utf8');
    return { src, names: [...text.matchAll(declared)].map((m) => m[1] || m[2]) };
  });
}

// What the page's scripts share in its global scope: their top-level names
// (constants and variables are no properties of window, so each is read by its
// name), and the translation layer's I18N.
const PAGE_NAMES = ['I18N', ...pageGlobals().flatMap((s) => s.names)];
const APP = `{ ${PAGE_NAMES.map((n) => `get ${n}() { return ${n}; }`).join(', ')} }`;

// page.evaluate(fn, arg) with `app` in fn's scope: everything the page's
// scripts share, the very functions and state the page runs. As for
// page.evaluate, fn uses nothing of the test's scope.
export function inPage(page, fn, arg) {
  return page.evaluate(`(async () => {
    const app = ${APP};
    return (${fn})(${arg === undefined ? '' : JSON.stringify(arg)});
  })()`);
}

// Polls from the test's side (the page's own timers may be faked); fn runs as
// with inPage.
export async function waitUntil(page, fn, arg, { timeout = WAIT_LIMIT_MS, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await inPage(page, fn, arg);
    if (last) return last;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`timed out waiting for ${what}; last value ${JSON.stringify(last)}`);
}

export async function closeWizard(page) {
  if (page.ownContext) await page.context().close(); else await page.close();
}

// One browser for a test file, and a function that runs a test body against a
// fresh scripted shell and wizard page: withWizard(commands, body, options).
export function wizardSuite() {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser.close(); });
  return async function withWizard(commands, body, options = {}) {
    const shell = await startShell({ commands });
    const page = await openWizard(browser, shell, options);
    try {
      await body(page, shell);
      assert.deepEqual(page.errors, []);
    } finally {
      await closeWizard(page);
      await shell.stop();
    }
  };
}

// Start-up is over: the gateway check filled the Host field and unlocked Connect.
export function hostReady(page) {
  return waitUntil(page, () => document.getElementById('host').value !== '' &&
                   !document.getElementById('connect-btn').disabled, null, { what: 'start-up' });
}

// Waits for step `step`; a timeout says where the page is and what it shows.
export async function stepIs(page, step, options = {}) {
  try {
    return await waitUntil(page, (s) => app.state.currentStep === s &&
                           document.querySelector(`.panel[data-step="${s}"]`).classList.contains('active'),
                           step, { what: `step ${step}`, ...options });
  } catch (err) {
    const where = await inPage(page, () => ({ currentStep: app.state.currentStep,
                                               status: document.getElementById('status-inline').textContent }))
      .catch(() => null);
    throw new Error(`${err.message}; the page is at ${JSON.stringify(where)}`);
  }
}

// The page wraps every value it puts into a sentence in bidi isolation marks
// (U+2066..U+2069); texts are compared as they read, without them.
export function plain(text) {
  return typeof text === 'string' ? text.replace(/[\u2066-\u2069]/g, '') : text;
}

export async function textOf(page, selector) {
  return plain(await page.evaluate((s) => document.querySelector(s).textContent, selector));
}

// Waits until the element exists and holds exactly `expected`.
export async function waitText(page, selector, expected, options = {}) {
  try {
    await waitUntil(page, ([s, e]) => document.querySelector(s)?.textContent.replace(/[\u2066-\u2069]/g, '') === e,
                    [selector, expected], options);
  } catch (err) {
    const have = plain(await page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector));
    throw new Error(`${selector}: expected ${JSON.stringify(expected)}, have ${JSON.stringify(have)} (${err.message})`);
  }
}

export async function terminalLines(page) {
  return plain(await page.evaluate(() => document.getElementById('status').textContent)).split('\n');
}

export async function pageState(page) {
  const state = await inPage(page, () => {
    const { currentStep, isConnected, isLoggedIn, currentOperationMode, selectedServiceId, lastDeployOk,
            sawDeployLog, deployProgress, cachedDeviceInfo } = app.state;
    return {
      currentStep, isConnected, isLoggedIn, currentOperationMode, selectedServiceId, lastDeployOk, sawDeployLog,
      deployProgress, cachedDeviceInfo,
      statusVisible: !document.getElementById('status-inline').classList.contains('hidden'),
      status: document.getElementById('status-inline').textContent,
      bar: document.getElementById('progress-bar').style.width,
    };
  });
  return { ...state, status: plain(state.status) };
}

// What of the wizard reaches past the window's sides: elements whose drawn
// text does, and elements that scroll sideways.
export function offTheSides(page) {
  return page.evaluate(() => {
    const wide = [];
    const walker = document.createTreeWalker(document.querySelector('.wizard'), NodeFilter.SHOW_TEXT);
    for (let node; (node = walker.nextNode());) {
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) {
        if (r.width > 0 && (r.right > window.innerWidth + 0.5 || r.left < -0.5)) {
          wide.push(node.parentElement.id || node.parentElement.className);
        }
      }
    }
    for (const el of document.querySelectorAll('.wizard *')) {
      if (el.getClientRects().length && el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'visible') {
        wide.push(`${el.id || el.className} scrolls sideways`);
      }
    }
    return [...new Set(wide)];
  });
}

export async function screenshot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}

// Records of the page's commands (only the keys the tests use).
export const gatewayFound = { ok: true, message: 'gateway_openwrt_ok', host: '192.168.8.1', http_luci: true,
                              https_webui: false, glinet_webui: false, ssh_open: true };
export const connected = { ok: true, message: 'connect_ok' };
export function device(extra = {}) {
  return { ok: true, message: 'ok', model: 'GL.iNet GL-MT6000', system: 'MediaTek Filogic', release_version: '23.05.2',
           arch: 'aarch64_cortex-a53', free_mb: 200, checked_path: '/overlay', device_mode: 'install',
           flash_reason: null, flash_tool_path: null, ...extra };
}
export const notLoggedIn = { ok: true, message: 'not_installed', installed: false, loggedIn: false, email: null,
                             userid: null, planId: null, planPort: null };
export const plans = {
  ok: true, message: 'ok', userid: 7,
  plans: [
    { service_id: 101, port: 20001, name: 'Basic', billing_cycle: 'Monthly', next_due_date: '2026-08-01', traffic_reset_date: '' },
    { service_id: 102, port: null, name: 'Pro <b>bold</b>', billing_cycle: 'Monthly', next_due_date: null, traffic_reset_date: '' },
  ],
};
export function preseed(serviceId = 102) {
  return { email: 'user@example.com', accountPassword: 'acct-pass', serviceId, userid: 7,
           subUrl: 'https://sub.example/x', planName: 'Pro', planCycle: 'Monthly', planNextDue: null, planReset: null,
           planPort: null, trafficTotal: 100.0, trafficDownload: null, trafficUpload: null };
}
export function deployResponse(ok, steps = [], extra = {}) {
  return { ok, message: ok ? 'deploy_ok' : 'deploy_failed', steps, backup_path: null, remote_ipk_path: null,
           verify: null, device_model: null, device_system: null, device_release_version: null, device_arch: null,
           device_is_glinet: false, ...extra };
}
export const packed = { ok: true, message: 'log_packed', encrypted_zip_path: '/home/u/Downloads/vexa-support.zip' };

// The script of an ordinary start: gateway found, connect, device, no login.
export function baseScript(extra = {}) {
  return {
    read_quickstart_config: [{ value: null }],
    detect_gateway: [{ value: gatewayFound }],
    connect: [{ value: connected }],
    detect_device: [{ value: device() }],
    detect_existing_login: [{ value: notLoggedIn }],
    fetch_plans: [{ value: plans }],
    prepare_preseed_uci_from_account: [{ value: preseed() }],
    get_bundled_ipk_path: [{ value: '/opt/vexa/bundled/luci-app-mihomo.ipk' }],
    get_bundled_flash_image_path: [{ value: '/opt/vexa/bundled/vexa-r6s.img.gz' }],
    pack_logs: [{ value: packed }],
    ...extra,
  };
}
