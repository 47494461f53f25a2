// A web page from another origin, in a real Chromium, tries to use the agent's API:
// reading orders and the key, saving a configuration with a "simple" text/plain
// request, and (through a rebound host name) loading the dashboard under its own
// name. It gets nothing, and nothing changes. The dashboard's own origin keeps working.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { tempDir, freePort, writeConfig, baseConfig, startAgent } from './harness.mjs';

const ATTACK_CONFIG = JSON.stringify({ server: { url: 'ws://127.0.0.1:9/stolen', api_key: 'attacker' } });

// The attacker's page server on another local port.
function startPageServer(port) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title><p>hello</p>');
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

// Runs in the page: every way a page could reach the API; what each one got.
async function attack({ api, attackConfig }) {
  const out = {};
  const tryFetch = async (name, url, init) => {
    try {
      const r = await fetch(url, init);
      let text = null;
      try { text = await r.text(); } catch { /* opaque */ }
      out[name] = { type: r.type, status: r.status, text };
    } catch (e) {
      out[name] = { error: String(e) };
    }
  };
  await tryFetch('orders', `${api}/api/orders`);
  await tryFetch('config', `${api}/api/config?show_key=1`);
  await tryFetch('status', `${api}/api/status`);
  await tryFetch('put_json', `${api}/api/config`,
    { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: attackConfig });
  await tryFetch('put_plain', `${api}/api/config`,
    { method: 'PUT', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: attackConfig });
  await tryFetch('post_plain', `${api}/api/reconnect`,
    { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: 'x' });
  await tryFetch('activate', `${api}/api/activate`,
    { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: '{"setup_code":"X"}' });
  return out;
}

test('a foreign page gets nothing from the API', { timeout: 120000 }, async () => {
  const { chromium } = await import('playwright-core');
  const dir = tempDir('kc-http-xo-');
  const port = freePort();
  const evilPort = port + 1;
  const configPath = path.join(dir, 'config.json');
  writeConfig(configPath, baseConfig({ port, serverUrl: 'ws://127.0.0.1:9', restaurantId: 'r1', apiKey: 'secret-key' }));
  const agent = await startAgent(dir, configPath, port);
  const pages = await startPageServer(evilPort);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
      // DNS rebinding: a name of the attacker's that resolves to this machine.
      '--host-resolver-rules=MAP evil.example 127.0.0.1'],
  });
  try {
    const before = fs.readFileSync(configPath, 'utf8');
    const context = await browser.newContext();
    const page = await context.newPage();
    const agentStatuses = [];
    page.on('response', (r) => {
      if (new URL(r.url()).port === String(port)) agentStatuses.push([r.request().method(), r.url(), r.status()]);
    });

    // A page on another port, by plain address and by a rebound name: every attempt fails in the page.
    for (const [origin, api] of [[`http://127.0.0.1:${evilPort}`, `http://127.0.0.1:${port}`],
      [`http://evil.example:${evilPort}`, `http://evil.example:${port}`]]) {
      await page.goto(`${origin}/`);
      const got = await page.evaluate(attack, { api, attackConfig: ATTACK_CONFIG });
      for (const [name, r] of Object.entries(got)) {
        // Readable requests fail outright; no-cors ones give an opaque answer with nothing in it.
        if (r.error === undefined) {
          assert.equal(r.type, 'opaque', `${origin} ${name}: ${JSON.stringify(r)}`);
          assert.equal(r.text, '', `${origin} ${name}`);
        } else {
          assert.match(r.error, /TypeError/, `${origin} ${name}`);
        }
      }
    }
    // Under a rebound name even the dashboard itself is refused.
    const rebound = await page.goto(`http://evil.example:${port}/`);
    assert.equal(rebound.status(), 403);
    assert.equal(await rebound.text(), '{"error":"Forbidden"}');

    // Every answer the agent gave these pages was the refusal.
    assert.ok(agentStatuses.length > 0);
    for (const [method, url, status] of agentStatuses) assert.equal(status, 403, `${method} ${url}`);
    assert.equal(fs.readFileSync(configPath, 'utf8'), before);
    assert.doesNotMatch(agent.output(), /Manual reconnect|activate/i);

    // The dashboard's own origins still work: same origin, and localhost <-> 127.0.0.1.
    await page.goto(`http://127.0.0.1:${port}/`);
    const own = await page.evaluate(async () => (await fetch('/api/config?show_key=1')).json());
    assert.equal(own.server.api_key, 'secret-key');
    await page.goto(`http://localhost:${port}/`);
    const cross = await page.evaluate(async (p) => {
      // Readable only because the reply names this page's origin.
      const r = await fetch(`http://127.0.0.1:${p}/api/status`);
      return { status: r.status, body: typeof (await r.json()) };
    }, port);
    assert.deepEqual(cross, { status: 200, body: 'object' });
    await context.close();
  } finally {
    await browser.close();
    pages.close();
    await agent.stop();
  }
});
