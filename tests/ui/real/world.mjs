// The end-to-end fixture: the real vexa-deployer, a lab router at the
// computer's default gateway, the fake gateway pages and the fake account
// service, all inside the private world of ./world (see README.md here). A test
// opens a scope, starts what it needs through it, and the scope ends all of it
// (the router by its id) however the test ends:
//
//   await inScope(async (s) => {
//     const router = await s.router({ flavour: 'glinet-mt6000', password: 'pw' });
//     await s.gatewayPages();
//     await s.accountService();
//     const app = await s.deployer();
//     const page = await s.wizard(browser, app);
//     ...
//   });
import { spawn } from 'node:child_process';
import { createDecipheriv, createHash } from 'node:crypto';
import { appendFile, chmod, copyFile, cp, mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { READY_LIMIT_MS, buildSetting } from '../harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const REPO = join(here, '..', '..', '..');
const LAB = join(REPO, 'tests', 'lab');
const BUILD = process.env.VEXA_BINARY_DIR || join(REPO, 'build', 'debug');
const DEPLOYER = process.env.VEXA_DEPLOYER || join(BUILD, 'bin', 'vexa-deployer');
// A router's first start on a machine lays its root file system: give it time.
const ROUTER_START_LIMIT_MS = 300000;
const STOP_LIMIT_MS = 60000;

function worldValue(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this test through tests/ui/real/world`);
  return value;
}

export const world = {
  get dir() { return worldValue('VEXA_WORLD_DIR'); },
  get gateway() { return worldValue('VEXA_WORLD_GATEWAY'); },
  get account() { return JSON.parse(worldValue('VEXA_WORLD_ACCOUNT')); },
  get owner() { return worldValue('VEXA_WORLD_OWNER'); },
  get computer() { return worldValue('VEXA_WORLD_COMPUTER'); },
};

// A router with a network of its own takes gw0 into it, and its stop removes
// the veth pair with it: the next router finds the pair laid again as the world
// lays it.
async function layGatewayLink() {
  if ((await runProgram(['ip', 'link', 'show', 'gw0'])).code === 0) return;
  const steps = [['link', 'add', 'lan0', 'type', 'veth', 'peer', 'name', 'gw0'],
                 ['addr', 'add', `${world.computer}/24`, 'dev', 'lan0'], ['addr', 'add', `${world.gateway}/24`, 'dev', 'gw0'],
                 ['link', 'set', 'lan0', 'up'], ['link', 'set', 'gw0', 'up'],
                 ['route', 'add', 'default', 'via', world.gateway, 'dev', 'lan0']];
  for (const step of steps) {
    const done = await runProgram(['ip', ...step]);
    if (done.code !== 0) throw new Error(`ip ${step.join(' ')}: ${done.stderr}`);
  }
}

// Where a router with a network of its own reaches the account service: one
// address per host name on the computer's side of the link, from .61 on.
function routerSideAddress(i) {
  return world.computer.replace(/\.\d+$/, `.${61 + i}`);
}

// Runs a program to its end within `limit` ms: {code, signal, stdout, stderr}.
export function runProgram(argv, { input = '', limit = STOP_LIMIT_MS, env = process.env } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], env });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${argv.join(' ')} did not end within ${limit} ms: ${stderr}`));
    }, limit);
    child.on('error', (err) => { clearTimeout(timer); reject(err); });
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, stdout, stderr }); });
    // A program may end without reading its input: that is no failure here.
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

// A long-running child: its output is kept, its first line that `ready`
// matches is awaited with a bound, and a child that ends or stays silent fails
// the start with its own output.
class Child {
  constructor(name, argv, options) {
    this.name = name;
    this.stdout = '';
    this.stderr = '';
    this.process = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.process.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => this.process.on('exit', (code, signal) => resolve({ code, signal })));
    this.lines = createInterface({ input: this.process.stdout });
    this.lines.on('line', (line) => { this.stdout += line + '\n'; });
  }

  waitForLine(ready, limit = READY_LIMIT_MS) {
    let timer;
    let onLine;
    return Promise.race([
      new Promise((resolve) => {
        onLine = (line) => { const m = ready(line); if (m) resolve(m); };
        this.lines.on('line', onLine);
      }),
      this.exited.then((e) => {
        throw new Error(`${this.name} ended before it was ready (${JSON.stringify(e)}): ${this.stderr}${this.stdout}`);
      }),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${this.name} was not ready within ${limit} ms: ${this.stderr}${this.stdout}`)),
                           limit);
      }),
    ]).finally(() => { clearTimeout(timer); this.lines.off('line', onLine); });
  }

  // Ends it: `signal` first, SIGKILL when it has not ended within the bound.
  async stop(signal = 'SIGKILL') {
    if (this.process.exitCode === null && this.process.signalCode === null) this.process.kill(signal);
    let timer;
    const ended = await Promise.race([
      this.exited,
      new Promise((resolve) => { timer = setTimeout(() => resolve(null), STOP_LIMIT_MS); }),
    ]).finally(() => clearTimeout(timer));
    if (ended) return ended;
    this.process.kill('SIGKILL');
    await this.exited;
    throw new Error(`${this.name} did not end within ${STOP_LIMIT_MS} ms of ${signal}: ${this.stderr}`);
  }
}

// `netns`: a network namespace file to run the peer in (it dies with this
// process, as it is out of reach of the world's clean-up).
async function startPeer(name, script, scenario, dir, netns = null) {
  const file = join(dir, `${name}.json`);
  await writeFile(file, JSON.stringify(scenario));
  const inNet = netns ? ['nsenter', `--net=${netns}`, '--', 'setpriv', '--pdeathsig', 'SIGKILL', '--'] : [];
  const child = new Child(name, [...inNet, '/usr/bin/python3', join(LAB, script), file], { cwd: dir });
  child.ready = JSON.parse(await child.waitForLine((line) => line.startsWith('{') && line));
  return child;
}

// The account the fake service knows unless a test gives its own.
export const testAccount = {
  email: 'user@example.com', password: 'Acct p\u00e4ss:1', userid: 42,
  profile: { userid: 42, email: 'user@example.com', firstname: 'Ada', lastname: 'Lovelace' },
  services: [
    { serviceid: 9, name: 'Basic', billingcycle: 'Monthly', nextduedate: '2026-08-01', trafficresetdate: '1',
      details: { port: 20009, bandwidth: { total: 100, download: 1.5 } } },
    { serviceid: 10, name: 'Pro', billingcycle: 'Annually', nextduedate: '2027-01-01', trafficresetdate: '15' },
  ],
  subscriptions: { 9: 'https://sub.example/api/v1/client/subscribe/Vexawindows/t0k' },
};

// A page that points to LuCI, as OpenWrt's web server answers on port 80.
export const luciPage = { '/': { status: 200, body: '<a href="/cgi-bin/luci">LuCI</a>' } };
export const glinetPage = { '/': { status: 200, body: '<div id="app" class="gl-ui"></div><script src="/js/app.1.js">' } };

// A package file of the lab (tests/lab/package-tool): `args` as the tool takes
// them after its output path is named by `file` in `dir`. Answers the bytes, or
// null when the tool says it cannot (77: the static router program is not built).
export async function labPackage(dir, file, args) {
  const out = join(dir, file);
  const ran = await runProgram([join(BUILD, 'lab', 'vexa_lab_package'), ...args(out)]);
  if (ran.code === 77) return null;
  if (ran.code !== 0) throw new Error(`vexa_lab_package ${args(out).join(' ')}: ${ran.stderr}`);
  return readFile(out);
}

// Makes every package feed of a lab router reachable and puts an empty package
// of each of `names` into the first one (the router has no network: a feed is a
// folder under /usr/share/lab/feeds, see tests/lab/README.md).
export async function openFeeds(router, dir, names) {
  const conf = await readFile(join(router.root, 'etc', 'opkg', 'distfeeds.conf'), 'utf8');
  const folders = conf.split('\n').map((l) => l.trim().split(/\s+/)).filter((w) => w[0] === 'src/gz')
    .map((w) => join(router.root, 'usr', 'share', 'lab', 'feeds', w[2].replace(/^[a-z]+:\/\//, '').replace(/\/+$/, '')));
  for (const folder of folders) await mkdir(folder, { recursive: true });
  for (const name of names) {
    const bytes = await labPackage(dir, `${name}_1.0_all.ipk`, (out) => ['plain', name, '1.0', out]);
    await writeFile(join(folders[0], `${name}_1.0_all.ipk`), bytes);
  }
}

// The words of one value as `uci show` prints it: single-quoted runs, '\''
// for a quote inside, blanks between the items of a list.
function uciWords(text) {
  const words = [];
  let word = null;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "'") {
      const end = text.indexOf("'", i + 1);
      if (end < 0) throw new Error(`unterminated quote in ${JSON.stringify(text)}`);
      word = (word || '') + text.slice(i + 1, end);
      i = end;
    } else if (c === '\\' && i + 1 < text.length) {
      word = (word || '') + text[++i];
    } else if (c === ' ') {
      if (word !== null) words.push(word);
      word = null;
    } else {
      word = (word || '') + c;
    }
  }
  if (word !== null) words.push(word);
  return words;
}

// The options of a section from `uci show CONFIG.SECTION`: {option: value}, a
// list as an array. A line break inside quotes belongs to the value.
function parseUciShow(output, section) {
  const options = {};
  const prefix = `${section}.`;
  let at = 0;
  while (at < output.length) {
    // An entry ends at the first line break outside quotes.
    let end = at;
    let quoted = false;
    while (end < output.length && (quoted || output[end] !== '\n')) {
      if (output[end] === "'") quoted = !quoted;
      else if (!quoted && output[end] === '\\') end++;
      end++;
    }
    const entry = output.slice(at, end);
    at = end + 1;
    const eq = entry.indexOf('=');
    if (!entry.startsWith(prefix) || eq < 0) continue;
    const words = uciWords(entry.slice(eq + 1));
    options[entry.slice(prefix.length, eq)] = words.length === 1 ? words[0] : words;
  }
  return options;
}

const OPEN_SEALED = join(LAB, 'router-ns', 'open_sealed.py');
const SEALED_VALUE = 'VEXAUCIv1:';
const SEALED_FILE = 'VEXACFGv1:';

async function openSealed(router, what, args) {
  const ran = await runProgram(['/usr/bin/python3', OPEN_SEALED, ...args]);
  if (ran.code !== 0) {
    // The reader's last line says why (a traceback ends with the exception).
    throw new Error(`sealedSettings(${router.id}): the independent reader could not open ${what}: ` +
                    (ran.stderr.trim().split('\n').pop() || `exit ${ran.code}`));
  }
  return ran.stdout;
}

// The router program's settings as stored on a lab router, opened with the
// independent reader of the storage format (tests/lab/router-ns/open_sealed.py),
// never with the program itself:
//   options  every option of mihomo.main, the sealed ones opened
//   sealed   the names of the options stored sealed, sorted
//   stored   /etc/config/mihomo as it lies on the router
//   profile  the kernel profile at config_path opened ({text, sealed}), or null
// The account token is sealed under the seed alone; the other options under
// the plain token. Throws, naming the option or file, when something sealed
// does not open (wrong seed, wrong token, damaged value) or the settings
// cannot be read.
export async function sealedSettings(router) {
  const shown = await router.exec('uci -q show mihomo.main');
  if (shown.code !== 0) {
    throw new Error(`sealedSettings(${router.id}): uci show mihomo.main failed (${shown.code}): ${shown.stderr}`);
  }
  const options = parseUciShow(shown.stdout, 'mihomo.main');
  const stored = await readFile(join(router.root, 'etc', 'config', 'mihomo'), 'utf8');
  const sealed = Object.keys(options).filter((o) => typeof options[o] === 'string' && options[o].startsWith(SEALED_VALUE))
    .sort();
  const seed = join(router.root, 'etc', 'mihomo', '.local.key');
  if (sealed.length > 0) {
    let token = options.token || '';
    if (sealed.includes('token')) {
      token = (await openSealed(router, 'mihomo.main.token', ['values', seed, '', 'token', token])).replace(/\n$/, '');
      options.token = token;
    }
    const rest = sealed.filter((o) => o !== 'token');
    if (rest.length > 0) {
      const lines = (await openSealed(router, `mihomo.main ${rest.join(', ')}`,
                                      ['values', seed, token, ...rest.flatMap((o) => [o, options[o]])]))
        .split('\n');
      rest.forEach((o, i) => { options[o] = lines[i]; });
    }
  }

  let profile = null;
  const profileName = options.config_path || '/etc/mihomo/config.yaml';
  const profilePath = join(router.root, profileName);
  const raw = await readFile(profilePath, 'utf8').catch((err) => {
    if (err.code === 'ENOENT') return null;
    throw new Error(`sealedSettings(${router.id}): cannot read the kernel profile ${profileName}: ${err.message}`);
  });
  if (raw !== null) {
    const isSealed = raw.trim().startsWith(SEALED_FILE);
    const text = isSealed
      ? await openSealed(router, `the kernel profile ${profileName}`, ['file', profilePath, options.token || ''])
      : raw;
    profile = { sealed: isSealed, text };
  }
  return { options, sealed, stored, profile };
}

class Deployer extends Child {
  constructor(argv, options, dirs) {
    super('vexa-deployer', argv, options);
    this.dirs = dirs;
  }

  // What the recording xdg-open was asked to open, in order.
  async opened() {
    const text = await readFile(this.dirs.xdgOpenLog, 'utf8').catch(() => '');
    return text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  // The support packs written into the download folder.
  async packs() {
    const names = await readdir(this.dirs.downloads).catch(() => []);
    return names.filter((n) => n.endsWith('.logpack')).map((n) => join(this.dirs.downloads, n));
  }
}

// Opens a support pack: 12-byte nonce, AES-256-GCM under SHA-256 of the
// passphrase, 16-byte tag at the end. Answers the zip's bytes.
export async function openSupportPack(path, passphrase = process.env.VEXA_SUPPORT_PACK_PASSPHRASE) {
  if (!passphrase) passphrase = buildSetting('kSupportPackPassphrase');
  const sealed = await readFile(path);
  const key = createHash('sha256').update(passphrase).digest();
  const decipher = createDecipheriv('aes-256-gcm', key, sealed.subarray(0, 12));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(12, sealed.length - 16)), decipher.final()]);
}

async function filesUnder(dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true }).catch(() => [])) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...await filesUnder(path));
    else if (entry.isFile()) out.push(path);
  }
  return out;
}

// Every place a secret of `secrets` shows up in what the program wrote: its
// output, every file under its home and temp folders (support packs opened
// first, as their stored zip entries are plain text) and the opener's record.
export async function secretsLeaked(app, secrets) {
  const places = [['stdout', Buffer.from(app.stdout)], ['stderr', Buffer.from(app.stderr)]];
  for (const file of [...await filesUnder(app.dirs.home), ...await filesUnder(app.dirs.tmp), app.dirs.xdgOpenLog]) {
    let bytes = await readFile(file).catch(() => Buffer.alloc(0));
    if (file.endsWith('.logpack')) bytes = await openSupportPack(file);
    places.push([file, bytes]);
  }
  const found = [];
  for (const [where, bytes] of places) {
    for (const secret of secrets) if (bytes.includes(Buffer.from(secret))) found.push(`${secret} in ${where}`);
  }
  return found;
}

export class Scope {
  constructor() {
    this.cleanups = [];
  }

  async scratch(name) {
    const dir = await mkdtemp(join(world.dir, `${name}-`));
    this.cleanups.push(() => rm(dir, { recursive: true, force: true }));
    return dir;
  }

  // A lab router whose SSH listens on the world's gateway address.
  // `net`: the router gets a network of its own holding gw0 (its firewall,
  // routes and DNS are its own; the computer reaches it over the link).
  async router({ flavour = 'openwrt-23.05', password = 'router-pw', packages = [], net = false } = {}) {
    if (net) await layGatewayLink();
    const argv = [join(LAB, 'router'), 'start', '--flavour', flavour, '--address', world.gateway,
                  '--owner', world.owner, '--password-stdin', ...packages.flatMap((p) => ['--package', p]),
                  ...(net ? ['--net', 'gw0'] : [])];
    const started = await runProgram(argv, { input: password + '\n', limit: ROUTER_START_LIMIT_MS });
    const fields = Object.fromEntries((started.stdout.trim().split('\n').pop() || '').split(' ')
      .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
    if (started.code !== 0 || !fields.id) {
      throw new Error(`lab router did not start (${started.code ?? started.signal}): ${started.stderr}${started.stdout}`);
    }
    // Listed for the world, which stops it should this process die first.
    await appendFile(join(world.dir, 'routers'), fields.id + '\n');
    const router = {
      id: fields.id, host: fields.host, port: Number(fields.port), password, root: fields.root,
      netns: net ? join(dirname(fields.root), 'netns') : null,
      exec: (command) => runProgram([join(LAB, 'router'), 'exec', fields.id, '--', command]),
    };
    this.cleanups.push(async () => {
      const stopped = await runProgram([join(LAB, 'router'), 'stop', fields.id]);
      if (stopped.code !== 0) throw new Error(`router stop ${fields.id}: ${stopped.stderr}`);
    });
    return router;
  }

  // The web pages on the gateway address: `http` and `https` route tables of
  // tests/lab/fake_gateway.py (null: that port refuses). SSH is the router's.
  // `router`: a router with a network of its own, which then serves them.
  async gatewayPages({ http = luciPage, https = null, router = null } = {}) {
    const dir = await this.scratch('gateway');
    const scenario = {
      cert: join(BUILD, 'test-pki', 'untrusted.pem'), key: join(BUILD, 'test-pki', 'untrusted.key'),
      gateways: [{ address: world.gateway, http, https, ssh: false, ports: { http: 80, https: 443 } }],
    };
    const peer = await startPeer('fake-gateway', 'fake_gateway.py', scenario, dir, router?.netns);
    this.cleanups.push(() => peer.stop());
    return peer;
  }

  // The fake account service at every compiled-in host name. `routerHosts`
  // ({name: {mode, cert, key}}) also serves a router with a network of its
  // own: every compiled-in host and each named one get a listener on the
  // computer's side of the link, and `peer.routerHostsFile` maps the names for
  // the router's /etc/hosts. `content`: the scripted paths of the fake.
  async accountService({ accounts = [testAccount], modes = [], content = {}, routerHosts = null } = {}) {
    const dir = await this.scratch('account');
    const bases = world.account.map((b, i) => ({ address: b.address, port: b.port, mode: modes[i] || 'account' }));
    let routerHostsFile = '';
    if (routerHosts) {
      const named = [...world.account.map((b, i) => [b.host, { port: b.port, mode: bases[i].mode }]),
                     ...Object.entries(routerHosts)];
      for (const [i, [host, base]] of named.entries()) {
        const address = routerSideAddress(i);
        const added = await runProgram(['ip', 'addr', 'add', `${address}/32`, 'dev', 'lan0']);
        if (added.code !== 0 && !/exists/.test(added.stderr)) throw new Error(`ip addr add ${address}: ${added.stderr}`);
        bases.push({ port: 443, mode: 'account', ...base, address });
        routerHostsFile += `${address} ${host}\n`;
      }
    }
    const scenario = {
      cert: join(BUILD, 'test-pki', 'server.pem'), key: join(BUILD, 'test-pki', 'server.key'),
      log: join(dir, 'requests.jsonl'), accounts, bases, content,
    };
    const peer = await startPeer('fake-account-service', 'fake_account_service.py', scenario, dir);
    peer.routerHostsFile = routerHostsFile;
    peer.requests = async () => (await readFile(scenario.log, 'utf8').catch(() => ''))
      .split('\n').filter(Boolean).map((l) => JSON.parse(l));
    this.cleanups.push(() => peer.stop());
    return peer;
  }

  // The real vexa-deployer, copied into a program folder with config/ and
  // bundled/ beside it, run with a scratch HOME and XDG folders, no display, and
  // a recording xdg-open first on PATH. `quickstart`: the record written to
  // config/quickstart.json, with VEXA_QUICKSTART=1. `bundled`: {name: content}.
  async deployer({ quickstart = null, bundled = {}, xdgOpenStatus = 0, env = {} } = {}) {
    const root = await this.scratch('deployer');
    const app = join(root, 'app');
    const home = join(root, 'home');
    const dirs = {
      root, app, home, tmp: join(root, 'tmp'), bin: join(root, 'bin'),
      data: join(home, '.local', 'share', 'com.vexa.deployer'), downloads: join(home, 'Downloads'),
      xdgOpenLog: join(root, 'xdg-open.jsonl'),
    };
    for (const d of [app, home, dirs.tmp, dirs.bin, join(app, 'bundled')]) await mkdir(d, { recursive: true });
    await copyFile(DEPLOYER, join(app, 'vexa-deployer'));
    await chmod(join(app, 'vexa-deployer'), 0o755);
    await cp(join(REPO, 'config'), join(app, 'config'), { recursive: true });
    for (const [name, content] of Object.entries(bundled)) await writeFile(join(app, 'bundled', name), content);
    if (quickstart) await writeFile(join(app, 'config', 'quickstart.json'), JSON.stringify(quickstart));
    await writeFile(join(dirs.bin, 'xdg-open'), [
      '#!/usr/bin/python3',
      'import json, os, sys',
      'with open(os.environ["VEXA_XDG_OPEN_LOG"], "a") as f: f.write(json.dumps(sys.argv[1:]) + "\\n")',
      'sys.exit(int(os.environ.get("VEXA_XDG_OPEN_STATUS", "0")))',
      '',
    ].join('\n'));
    await chmod(join(dirs.bin, 'xdg-open'), 0o755);

    // Only what the program should see: no DISPLAY, no proxies, nothing of the
    // developer's own desktop.
    const childEnv = {
      PATH: `${dirs.bin}:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin`,
      HOME: home, XDG_DATA_HOME: join(home, '.local', 'share'), XDG_CONFIG_HOME: join(home, '.config'),
      XDG_CACHE_HOME: join(home, '.cache'), TMPDIR: dirs.tmp, LANG: 'C.UTF-8',
      VEXA_XDG_OPEN_LOG: dirs.xdgOpenLog, VEXA_XDG_OPEN_STATUS: String(xdgOpenStatus),
      ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
      ...(process.env.UBSAN_OPTIONS ? { UBSAN_OPTIONS: process.env.UBSAN_OPTIONS } : {}),
      ...(quickstart ? { VEXA_QUICKSTART: '1' } : {}),
      ...env,
    };
    const deployer = new Deployer([join(app, 'vexa-deployer')], { cwd: app, env: childEnv }, dirs);
    const url = await deployer.waitForLine((line) => {
      const m = line.match(/open (http:\/\/127\.0\.0\.1:\d+\/launch\?token=\S+) in a browser/);
      return m && m[1];
    });
    deployer.launchUrl = url;
    this.cleanups.push(async () => {
      const ended = await deployer.stop('SIGTERM');
      if (ended.code !== 0) throw new Error(`vexa-deployer ended with ${JSON.stringify(ended)}: ${deployer.stderr}`);
    });
    return deployer;
  }

  // The wizard in a 350 x 600 page of its own browser context. With reduced
  // motion: these pages watch real runs for minutes, through which the moving
  // stripes of the progress bar would be painted anew every frame (a quarter of
  // such a test's processor time); the stripes are the page tests' concern.
  async wizard(browser, deployer, { locale = 'en-US' } = {}) {
    const context = await browser.newContext({ viewport: { width: 350, height: 600 }, locale, reducedMotion: 'reduce' });
    this.cleanups.push(() => context.close());
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (err) => page.errors.push(String(err)));
    await page.goto(deployer.launchUrl);
    return page;
  }

  // Ends everything in reverse order of start; the first failure is thrown
  // once all ran.
  async close() {
    let first = null;
    for (const cleanup of this.cleanups.reverse()) {
      try {
        await cleanup();
      } catch (err) {
        first = first || err;
      }
    }
    this.cleanups = [];
    if (first) throw first;
  }
}

// Runs `body` with a fresh scope and closes the scope on every path; the
// body's own failure is the one reported when both fail.
export async function inScope(body) {
  const scope = new Scope();
  let failure = null;
  try {
    await body(scope);
  } catch (err) {
    failure = err;
  }
  try {
    await scope.close();
  } catch (err) {
    failure = failure || err;
  }
  if (failure) throw failure;
}
