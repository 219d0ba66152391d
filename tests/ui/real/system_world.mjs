// The whole-system world (system*.test.mjs): a lab router with a network of
// its own (real nft, ip and dnsmasq inside it), the router package as it ships
// (the real router program, its init and control scripts, the fake kernel),
// the fake account service reachable from the computer and from the router,
// with the subscription host beside it, and the real vexa-deployer.
import { request } from 'node:http';
import { constants } from 'node:fs';
import { copyFile, mkdir, readFile, realpath, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ARTIFACTS, screenshot, stepIs, waitUntil } from '../harness.mjs';
import { labPackage, luciPage, openFeeds, runProgram, testAccount, world } from './world.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const REPO = join(here, '..', '..', '..');
const BUILD = process.env.VEXA_BINARY_DIR || join(REPO, 'build', 'debug');
const KERNEL = join(BUILD, 'lab', 'fake-kernel', 'mihomo');
const ROUTER_WAIT = { timeout: 120000 };
const BASE_PACKAGES = ['luci', 'luci-base', 'kmod-nft-socket', 'kmod-nft-tproxy'];

export const ROUTER_PW = 'R0uter pw!';
export const SUB_HOST = 'sub.vexa.test';
const SUB_KEY = 's3cr3t-sub-key';
// The router asks for the subscription as its own client (the URL's client
// segment is the router's id): the path the subscription host sees.
export const SUB_PATH = `/api/v1/client/subscribe/01jxrt7mzn2pb8e3yqwvk5hd6s/${SUB_KEY}`;
export const KERNEL_SECRET = 'k3rnel-s3cret';

// The test account with a subscription the router can reach.
export const account = {
  ...testAccount,
  subscriptions: { 9: `https://${SUB_HOST}/api/v1/client/subscribe/Vexawindows/${SUB_KEY}` },
};

// What the subscription host serves: a profile the kernel loads.
export const profile = [
  'mixed-port: 7890',
  'mode: rule',
  'external-controller: 127.0.0.1:9090',
  `secret: ${KERNEL_SECRET}`,
  'dns:',
  '  enable: true',
  '  listen: 0.0.0.0:53',
  'proxies:',
  '  - {name: node-a, type: ss, server: 203.0.113.5, port: 8388, cipher: aes-128-gcm, password: n0de-pw}',
  'proxy-groups:',
  '  - {name: Proxies, type: select, proxies: [node-a]}',
  'rules:',
  '  - MATCH,Proxies',
  '',
].join('\n');

// What must never show in clear in anything the system writes.
export const SECRETS = [ROUTER_PW, account.password, account.subscriptions[9], `${SUB_HOST}${SUB_PATH}`, SUB_KEY];

// The account hosts compiled into the router program (its static build's
// settings, which may differ from this build's): from that build's cache, else
// the defaults of the settings file.
async function routerAccountHosts() {
  const core = process.env.VEXA_STATIC_CORE || join(REPO, 'build', 'router-static', 'bin', 'vexa-core');
  const cache = await readFile(join(dirname(dirname(core)), 'CMakeCache.txt'), 'utf8').catch(() => null);
  const text = cache || await readFile(join(REPO, 'cmake', 'VexaAccountService.cmake'), 'utf8');
  const value = (name) => (text.match(new RegExp(`${name}(?::STRING=| ")([^"\n]*)`)) || [])[1] || '';
  return ['PRIMARY', 'MIRROR1', 'MIRROR2', 'MIRROR3'].map((n) => value(`VEXA_ACCOUNT_HOST_${n}`)).filter(Boolean);
}

// A certificate for `names`, signed by the test CA.
async function leafFor(dir, names) {
  const key = join(dir, 'leaf.key');
  const cert = join(dir, 'leaf.pem');
  const ext = join(dir, 'leaf.ext');
  await writeFile(ext, `subjectAltName=${names.map((n) => `DNS:${n}`).join(',')}\nextendedKeyUsage=serverAuth\n`);
  const steps = [
    ['openssl', 'genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', key],
    ['openssl', 'req', '-new', '-key', key, '-subj', `/CN=${names[0]}`, '-out', join(dir, 'leaf.csr')],
    ['openssl', 'x509', '-req', '-in', join(dir, 'leaf.csr'), '-CA', join(BUILD, 'test-pki', 'ca.pem'),
     '-CAkey', join(BUILD, 'test-pki', 'ca.key'), '-CAcreateserial', '-CAserial', join(dir, 'ca.srl'),
     '-days', '2', '-extfile', ext, '-out', cert],
  ];
  for (const argv of steps) {
    const done = await runProgram(argv);
    if (done.code !== 0) throw new Error(`${argv.join(' ')}: ${done.stderr}`);
  }
  return { cert, key };
}

// Copies the libraries a program of this machine needs into the router's
// root, at their own paths (the fake kernel is built for this machine).
async function copyLibraries(root, program) {
  const ldd = await runProgram(['ldd', program]);
  if (ldd.code !== 0) throw new Error(`ldd ${program}: ${ldd.stderr}`);
  for (const line of ldd.stdout.split('\n')) {
    const m = line.match(/=>\s*(\/\S+)/) || line.match(/^\s*(\/\S+)/);
    if (!m) continue;
    // Only new files in the root's own folders: a link there may point at the
    // host's files, which must never be written.
    const dir = join(root, dirname(m[1]));
    await mkdir(dir, { recursive: true });
    if (!(await realpath(dir)).startsWith(await realpath(root) + '/')) throw new Error(`${dir} leaves the router's root`);
    await copyFile(m[1], join(root, m[1]), constants.COPYFILE_EXCL).catch((err) => {
      if (err.code !== 'EEXIST') throw err;
    });
  }
}

// The router package as it ships, at `version`.
export async function routerPackage(s, version = '2026.7.22.6-r1') {
  const dir = await s.scratch('packages');
  const ipk = await labPackage(dir, `luci-app-mihomo_${version}.ipk`, (out) =>
    ['router', out, '--real-core', '--product-scripts', '--kernel', KERNEL, '--version', version]);
  return { ipk, key: await labPackage(dir, 'key-build.pub', (out) => ['key', 'e2e', out]) };
}

// Starts the world: answers {router, service, app, page}, or null when the
// router program linked as it ships is not built. `subscription`: the mode of
// the subscription host ('account' serves, 'refuse' is down). `before(router)`
// runs on the router before the deployer starts (a legacy install).
export async function systemWorld(s, browser, { subscription = 'account', before = null } = {}) {
  const pkg = await routerPackage(s);
  if (!pkg.ipk) return null;
  const router = await s.router({ flavour: 'openwrt-23.05', password: ROUTER_PW, packages: ['network'], net: true });
  await openFeeds(router, await s.scratch('feeds'), BASE_PACKAGES);
  await s.gatewayPages({ http: luciPage, router });
  const accountHosts = await routerAccountHosts();
  const leaf = await leafFor(await s.scratch('pki'), [SUB_HOST, ...accountHosts]);
  const service = await s.accountService({
    accounts: [account],
    content: { [SUB_PATH]: [{ status: 200, body: profile }] },
    routerHosts: Object.fromEntries([[SUB_HOST, { mode: subscription, ...leaf }],
                                     ...accountHosts.map((host) => [host, { mode: 'account', ...leaf }])]),
  });
  // The router's names, trust and libraries, as its firmware would have them.
  await writeFile(join(router.root, 'etc', 'hosts'), `127.0.0.1 localhost\n${service.routerHostsFile}`);
  await mkdir(join(router.root, 'etc', 'ssl', 'certs'), { recursive: true });
  await copyFile(join(BUILD, 'test-pki', 'ca.pem'), join(router.root, 'etc', 'ssl', 'certs', 'ca-certificates.crt'));
  await copyLibraries(router.root, KERNEL);
  if (before) await before(router, pkg);
  const app = await s.deployer({ bundled: { 'luci-app-mihomo.ipk': pkg.ipk, 'key-build.pub': pkg.key } });
  const page = await s.wizard(browser, app);
  return { router, service, app, page };
}

// The gateway found, the router's password given, Connect.
export async function connect(page, prefix) {
  await waitUntil(page, (gw) => document.getElementById('host').value === gw &&
                  !document.getElementById('connect-btn').disabled, world.gateway, { what: 'the gateway in Host' });
  await screenshot(page, `${prefix}-1-gateway`);
  await page.fill('#ssh-pass', ROUTER_PW);
  await page.click('#connect-btn');
}

// Gateway to the plan list, plan 9 chosen, then Next: the deployment starts.
// A screenshot of each panel, named `${prefix}-<n>-<panel>`.
export async function walkToDeploy(page, prefix) {
  await connect(page, prefix);
  await stepIs(page, 2, ROUTER_WAIT);
  await screenshot(page, `${prefix}-2-account`);
  await page.fill('#email', account.email);
  await page.fill('#account-pass', account.password);
  await page.click('#fetch-plans');
  await stepIs(page, 3, ROUTER_WAIT);
  await page.click('.plan-item[data-service-id="9"]');
  await screenshot(page, `${prefix}-3-plans`);
  await page.click('#preseed-uci');
  await stepIs(page, 4, ROUTER_WAIT);
  await screenshot(page, `${prefix}-4-progress`);
}

// The router's state as one text: package, settings (as stored), processes,
// firewall, policy routing, dnsmasq's settings and configuration, crontab.
const STATE_SCRIPT = [
  'echo "== package"; opkg list-installed luci-app-mihomo',
  'echo "== uci mihomo"; uci show mihomo',
  'echo "== processes"; for p in vexa-core mihomo dnsmasq; do pidof $p >/dev/null && echo "$p running" || echo "$p stopped"; done',
  'echo "== nft"; nft list table inet fw4 2>&1',
  'echo "== ip rule"; ip rule',
  'echo "== policy routes"; ip route show table all | grep "^local default"',
  'echo "== uci dhcp"; uci show dhcp',
  'echo "== dnsmasq.conf"; cat /var/etc/dnsmasq.conf',
  'echo "== crontab"; cat /etc/crontabs/root 2>&1',
].join('; ');

export async function routerState(router) {
  const shown = await router.exec(STATE_SCRIPT);
  return shown.stdout + shown.stderr;
}

// One section of a state text ("nft", "uci dhcp", ...).
export function section(state, name) {
  const start = state.indexOf(`== ${name}\n`);
  if (start < 0) return '';
  const rest = state.slice(start + name.length + 4);
  const end = rest.indexOf('\n== ');
  return end < 0 ? rest : rest.slice(0, end + 1);
}

// What the deployer's router jobs printed and what the kernel was asked, for
// the message of a failed deployment.
export async function routerJobs(router) {
  const shown = await router.exec('for f in /tmp/vexa-deployer/*.rc /tmp/vexa-deployer/*.stdout /tmp/vexa-deployer/*.stderr; ' +
                                  'do echo "== $f"; head -c 2000 "$f"; echo; done; echo "== kernel requests"; ' +
                                  'tail -n 20 /tmp/mihomo-requests.log; echo "== audit"; tail -n 30 /tmp/mihomo-api-audit.log');
  return shown.stdout + shown.stderr;
}

// Writes a stage's trace and answers the state.
export async function trace(router, name) {
  const state = await routerState(router);
  await mkdir(ARTIFACTS, { recursive: true });
  await writeFile(join(ARTIFACTS, `${name}.txt`), state);
  return state;
}

// A request to the router program's daemon on its unix socket, as the
// package's page makes it: {status, body}.
export function daemonCall(router, method, path, body = {}, limit = 120000, as = 'text') {
  return new Promise((resolve, reject) => {
    const req = request({ socketPath: join(router.root, 'tmp', 'run', 'vexad.sock'), method, path,
                          headers: { 'Content-Type': 'application/json' } }, (res) => {
      const chunks = [];
      res.on('data', (d) => { chunks.push(d); });
      res.on('end', () => {
        clearTimeout(timer);
        const bytes = Buffer.concat(chunks);
        resolve({ status: res.statusCode, body: as === 'buffer' ? bytes : bytes.toString() });
      });
    });
    const timer = setTimeout(() => { req.destroy(); reject(new Error(`${method} ${path}: no answer within ${limit} ms`)); },
                             limit);
    req.on('error', (err) => { clearTimeout(timer); reject(err); });
    req.end(method === 'POST' ? JSON.stringify(body) : undefined);
  });
}

// Runs `stage` and records its time in `times` under `name`.
export async function timed(times, name, stage) {
  const start = Date.now();
  const result = await stage();
  times[name] = Date.now() - start;
  return result;
}

// Waits for `check(router)` (a shell command) to exit 0, with a bound.
export async function waitOnRouter(router, command, what, limit = 60000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const ran = await router.exec(command);
    if (ran.code === 0) return ran.stdout;
    if (Date.now() > deadline) throw new Error(`router: ${what} not within ${limit} ms: ${ran.stdout}${ran.stderr}`);
    await new Promise((r) => { setTimeout(r, 500); });
  }
}

// The router's own files that a secret might leak into: logs, the audit log,
// the kernel's request log, the settings and the folder of state files.
export async function routerWritings(router) {
  const listed = await router.exec('find /tmp /etc/config /etc/mihomo /etc/crontabs -type f ' +
                                   '! -name "*.ipk" ! -path "/tmp/.uci/*" 2>/dev/null');
  const out = [];
  for (const path of listed.stdout.split('\n').filter(Boolean)) {
    out.push([`router:${path}`, await readFile(join(router.root, path)).catch(() => Buffer.alloc(0))]);
  }
  return out;
}

export function leaks(places, secrets = SECRETS) {
  const found = [];
  for (const [where, bytes] of places) {
    for (const secret of secrets) if (Buffer.from(bytes).includes(Buffer.from(secret))) found.push(`${secret} in ${where}`);
  }
  return found;
}
