// Test peers for the dashboard's browser tests: the real agent, the fake ordering
// service, virtual printers, Debian's Chromium, and a test network of our own.
// The tests run inside a loopback-only network namespace (scripts/netns-run.sh);
// everything here listens on 127.0.0.1 or inside namespaces this file creates.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const SOURCE_DIR = process.env.KC_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
export const BUILD_DIR = process.env.KC_BUILD_DIR || path.join(SOURCE_DIR, 'build');
export const BIN_DIR = path.join(BUILD_DIR, 'bin');
export const SHOT_DIR = path.join(BUILD_DIR, 'screenshots');

export function tempDir(prefix = 'kc-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A child process whose output is kept in a log file; waitFor() polls it.
export class Child {
  constructor(argv, logPath, { env = {}, cwd } = {}) {
    this.logPath = logPath;
    const fd = fs.openSync(logPath, 'w');
    this.proc = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, cwd, stdio: ['ignore', fd, fd] });
    fs.closeSync(fd);
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
  }

  output() { return fs.existsSync(this.logPath) ? fs.readFileSync(this.logPath, 'utf8') : ''; }

  async waitFor(re, timeoutMs = 15000) {
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) {
      const m = this.output().match(re);
      if (m) return m;
      await sleep(25);
    }
    throw new Error(`timed out waiting for ${re} in ${this.logPath}:\n${this.output().slice(-3000)}`);
  }

  async stop(signal = 'SIGTERM', timeoutMs = 10000) {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    this.proc.kill(signal);
    const timer = sleep(timeoutMs).then(() => { this.proc.kill('SIGKILL'); });
    const r = await this.exited;
    timer.catch(() => {});
    return r;
  }
}

export async function startFakeService(dir, args = []) {
  const svc = new Child(['/usr/bin/python3', path.join(SOURCE_DIR, 'tools/fake-service/fake_service.py'),
    '--port', '0', ...args], path.join(dir, 'fake-service.log'));
  const m = await svc.waitFor(/listening (\d+)/);
  svc.port = Number(m[1]);
  svc.wsUrl = `ws://127.0.0.1:${svc.port}`;
  svc.control = async (method, p, body) => {
    const res = await fetch(`http://127.0.0.1:${svc.port}${p}`, {
      method, body: body === undefined ? undefined : JSON.stringify(body),
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' } });
    const text = await res.text();
    return { status: res.status, data: text ? JSON.parse(text) : null };
  };
  return svc;
}

// A virtual printer; `netns` runs it inside a named network namespace.
export async function startPrinter(dir, name, { host = '127.0.0.1', port = 0, netns } = {}) {
  const out = path.join(dir, `printer-${name}`);
  fs.mkdirSync(out, { recursive: true });
  const argv = [path.join(BIN_DIR, 'virtual-printer'), '--host', host, '--port', String(port), '--out', out];
  const p = new Child(netns ? ['ip', 'netns', 'exec', netns, ...argv] : argv, path.join(dir, `printer-${name}.log`));
  const m = await p.waitFor(/listening ([\d.]+):(\d+)/);
  p.host = m[1];
  p.port = Number(m[2]);
  p.out = out;
  // Bytes of every connection that sent any, oldest first (reachability probes send none).
  p.receipts = () => fs.readdirSync(out).filter((f) => f.endsWith('.bin')).sort()
    .map((f) => fs.readFileSync(path.join(out, f))).filter((b) => b.length > 0);
  p.waitReceipts = async (count, timeoutMs = 15000) => {
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) {
      const r = p.receipts();
      if (r.length >= count) { await sleep(200); return p.receipts(); }
      await sleep(50);
    }
    throw new Error(`printer ${name}: expected ${count} receipts, got ${p.receipts().length}`);
  };
  return p;
}

export function freePort() {
  // Ports from a range the tests keep to themselves inside their private namespace.
  return 20000 + Math.floor(Math.random() * 20000);
}

export function writeConfig(file, cfg) {
  fs.writeFileSync(file, JSON.stringify(cfg, null, 2));
}

export function baseConfig({ port, serverUrl = '', restaurantId = '', apiKey = '', printers = [] }) {
  return {
    server: { url: serverUrl, restaurant_id: restaurantId, api_key: apiKey, restaurant_name: '' },
    printers,
    dashboard: { port },
    service: { reconnect_max_delay_seconds: 1, heartbeat_interval_seconds: 30, print_retry_max: 2,
      print_retry_delay_seconds: 1, ws_inactivity_timeout_seconds: 0 },
  };
}

export async function startAgent(dir, configPath, port, { env = {}, netns } = {}) {
  const home = path.join(dir, 'home');
  fs.mkdirSync(home, { recursive: true });
  const argv = [path.join(BIN_DIR, 'KestrovaClient'), '--headless', '--config', configPath];
  const agent = new Child(netns ? ['ip', 'netns', 'exec', netns, ...argv] : argv,
    path.join(dir, `agent-${Date.now()}.log`), { env: { HOME: home, ...env } });
  await agent.waitFor(new RegExp(`Dashboard at http://localhost:${port}`), 30000);
  agent.url = `http://127.0.0.1:${port}`;
  return agent;
}

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  // Playwright gives every launch a fresh, temporary profile of its own.
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage'],
  });
  return { browser, cleanup: () => {} };
}

// Fails the test on any request that leaves the agent's origin.
export async function newPage(browser, origin, { width = 1280, height = 800 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const foreign = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(`${origin}/`) || url === origin) return route.continue();
    foreign.push(url);
    return route.abort();
  });
  page.foreign = foreign;
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

export async function screenshot(page, name) {
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SHOT_DIR, `${name}.png`), fullPage: true });
}

// A test network: a named namespace holding printers at 10.213.78.0/24, joined to the
// test's own (private) namespace by a veth pair. The agent then sees a /24 to sweep.
export class TestNetwork {
  constructor() {
    this.ns = `kcnet${process.pid}`;
    this.created = false;
  }

  up(printerAddrs) {
    const ip = (...a) => execFileSync('ip', a, { stdio: 'pipe' });
    ip('netns', 'add', this.ns);
    this.created = true;
    ip('link', 'add', 'kcveth0', 'type', 'veth', 'peer', 'name', 'kcveth1', 'netns', this.ns);
    ip('addr', 'add', '10.213.78.1/24', 'dev', 'kcveth0');
    ip('link', 'set', 'kcveth0', 'up');
    ip('route', 'add', 'default', 'via', '10.213.78.254');
    const inNs = (...a) => ip('netns', 'exec', this.ns, 'ip', ...a);
    inNs('link', 'set', 'lo', 'up');
    for (const a of printerAddrs) inNs('addr', 'add', `${a}/24`, 'dev', 'kcveth1');
    inNs('addr', 'add', '10.213.78.254/24', 'dev', 'kcveth1');
    inNs('link', 'set', 'kcveth1', 'up');
  }

  down() {
    try { execFileSync('ip', ['link', 'del', 'kcveth0'], { stdio: 'ignore' }); } catch { /* gone already */ }
    if (this.created) {
      try { execFileSync('ip', ['netns', 'del', this.ns], { stdio: 'ignore' }); } catch { /* gone already */ }
      this.created = false;
    }
  }
}
