// The dashboard in a real browser (Debian's Chromium) against the real agent,
// the fake ordering service and virtual printers, inside a loopback-only namespace.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  baseConfig, freePort, launchBrowser, newPage, screenshot, startAgent, startFakeService, startPrinter,
  tempDir, TestNetwork, writeConfig,
} from './harness.mjs';

const SAMPLE_ORDER = {
  type: 'print_job', order_id: 'WEB-1001', timestamp: '2026-03-04T18:30:00Z',
  customer_info: { name: 'Ada Lovelace', phone: '555-0199', note: 'Ring twice' },
  items: [
    { item_name: 'Margherita', quantity: 1, unit_price: 11.5, category: 'Pizza' },
    { item_name: 'Lemonade', quantity: 2, unit_price: 3.25, category: 'Drinks' },
  ],
  subtotal: 18, tax: 1.44, total: 19.44,
};

describe('dashboard', { concurrency: false }, () => {
  const dir = tempDir();
  const port = freePort();
  const configPath = path.join(dir, 'config.json');
  const net = new TestNetwork();
  let svc, printer, netPrinter, agent, browser, closeBrowser, page;

  before(async () => {
    net.up(['10.213.78.20']);
    svc = await startFakeService(dir, ['--setup-code', 'PAIR-4242:rest-1:key-1']);
    await svc.control('POST', '/_control/config', { setup_codes: { 'PAIR-4242': {
      status: 200, body: { restaurant_id: 'rest-1', api_key: 'key-1', restaurant_name: 'Trattoria Test',
        server_url: svc.wsUrl } } } });
    printer = await startPrinter(dir, 'front');
    netPrinter = await startPrinter(dir, 'lan', { host: '10.213.78.20', port: 9100, netns: net.ns });
    writeConfig(configPath, baseConfig({ port,
      printers: [{ name: 'Front', connection_type: 'network', host: '127.0.0.1', port: printer.port,
        timeout_seconds: 3, route_mode: 'full' }] }));
    agent = await startAgent(dir, configPath, port);
    ({ browser, cleanup: closeBrowser } = await launchBrowser());
    page = await newPage(browser, agent.url);
  });

  after(async () => {
    if (page) assert.deepEqual(page.foreign, [], 'the page sent requests to other addresses');
    if (page) assert.deepEqual(page.errors, [], 'the page threw errors');
    await browser?.close();
    closeBrowser?.();
    await agent?.stop();
    await printer?.stop();
    await netPrinter?.stop();
    await svc?.stop();
    net.down();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('first run asks for a setup code and pairs the agent', async () => {
    const t0 = Date.now();
    await page.goto(agent.url);
    await page.waitForSelector('#setup-code', { state: 'visible' });
    const loaded = Date.now() - t0;
    const perf = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const res = performance.getEntriesByType('resource');
      return { load: nav.loadEventEnd - nav.startTime,
        bytes: nav.transferSize + res.reduce((n, r) => n + (r.transferSize || 0), 0) };
    });
    console.log(`# dashboard load: ${perf.load.toFixed(1)} ms (first screen after ${loaded} ms), ` +
      `transferred ${perf.bytes} bytes`);
    await screenshot(page, 'pairing-1280');

    // An empty code is refused in words before anything is sent.
    await page.click('#pair-btn');
    await page.waitForSelector('#pair-msg.msg-error');
    assert.match(await page.textContent('#pair-msg'), /setup_code is required/);

    // A code the service does not know.
    await page.click('summary');
    await page.fill('#pair-server', svc.wsUrl);
    await page.fill('#setup-code', 'WRONG-0000');
    await page.click('#pair-btn');
    await page.waitForFunction(() => /Activation failed/.test(document.querySelector('#pair-msg').textContent));

    await page.fill('#setup-code', 'PAIR-4242');
    await page.click('#pair-btn');
    await page.waitForSelector('[data-testid="paired"]', { timeout: 20000 });
    assert.match(await page.textContent('[data-testid="paired"]'), /Trattoria Test/);
    await page.click('#pair-continue');
    await page.waitForFunction(() => /Connected/.test(document.querySelector('[data-testid="ws-state"]')?.textContent || ''),
      null, { timeout: 20000 });
    await screenshot(page, 'status-1280');
  });

  test('an order pushed by the service is listed and reprints on a virtual printer', async () => {
    const r = await svc.control('POST', '/_control/push', { message: SAMPLE_ORDER, wait_seconds: 5 });
    assert.equal(r.status, 200);
    await printer.waitReceipts(1);
    await page.click('button[data-tab="orders"]');
    await page.waitForSelector('tr[data-id="WEB-1001"]');
    const row = await page.textContent('tr[data-id="WEB-1001"]');
    assert.match(row, /Ada Lovelace/);
    assert.match(row, /\$19\.44/);
    assert.match(row, /printed/);
    await screenshot(page, 'orders-1280');

    await page.click('tr[data-id="WEB-1001"]');
    await page.waitForSelector('#reprint-btn');
    assert.match(await page.textContent('#order-detail'), /Margherita/);
    await page.selectOption('#reprint-target', '0');
    await page.click('#reprint-btn');
    await page.waitForSelector('#reprint-msg.msg-ok');
    const receipts = await printer.waitReceipts(2);
    assert.ok(receipts[1].includes(Buffer.from('Ada Lovelace')),
      `the reprint carries the order (${receipts.map((r) => r.length)} bytes): ${receipts[1].toString('latin1').slice(0, 400)}`);
    await screenshot(page, 'order-detail-1280');
  });

  test('a printer found by discovery is added in one click', async () => {
    await page.click('button[data-tab="printers"]');
    await page.click('#discover');
    await page.waitForSelector('#discover .spinner');
    await page.waitForSelector('button[data-found]', { timeout: 30000 });
    await screenshot(page, 'printers-discovery-1280');
    const found = await page.$$eval('button[data-found]', (bs) => bs.map((b) => JSON.parse(b.dataset.found)));
    assert.ok(found.some((f) => f.host === '10.213.78.20' && f.port === 9100), JSON.stringify(found));
    await page.click('button[data-found*="10.213.78.20"]');
    await page.waitForFunction(() => [...document.querySelectorAll('#printer-list td')]
      .some((td) => td.textContent.includes('10.213.78.20')));
    const saved = JSON.parse(fs.readFileSync(configPath, 'utf8'));
    assert.ok(saved.printers.some((p) => p.host === '10.213.78.20' && p.port === 9100));
    // A test print on the new printer reaches it.
    const idx = saved.printers.findIndex((p) => p.host === '10.213.78.20');
    await page.click(`button[data-act="test"][data-i="${idx}"]`);
    await page.waitForSelector('#printers-msg.msg-ok', { timeout: 20000 });
    await netPrinter.waitReceipts(1);
  });

  test('a layout change shows in the preview and, once saved, in the next test print', async () => {
    await page.click('button[data-tab="receipt"]');
    await page.waitForSelector('#rc-preview .rp-line');
    const textarea = page.locator('.section-item textarea[data-key="content"]').first();
    await textarea.fill('Kestrova Layout Check');
    await page.waitForFunction(() => document.querySelector('#rc-preview').textContent.includes('Kestrova Layout Check'));
    assert.equal(await page.isVisible('#rc-dirty'), true, 'unsaved changes are marked');
    // A status refresh does not lose the edit.
    await sleep(4500);
    assert.equal(await textarea.inputValue(), 'Kestrova Layout Check');
    await screenshot(page, 'receipt-1280');
    await page.click('#rc-save');
    await page.waitForSelector('#rc-msg.msg-ok');
    assert.equal(await page.isVisible('#rc-dirty'), false);
    const before = printer.receipts().length;
    await page.click('#rc-test');
    await page.waitForSelector('#rc-msg.msg-ok', { timeout: 20000 });
    const receipts = await printer.waitReceipts(before + 1);
    assert.ok(receipts[before].includes(Buffer.from('Kestrova Layout Check')));
  });

  test('settings keep the API key masked until asked', async () => {
    await page.click('button[data-tab="settings"]');
    await page.waitForSelector('#st-key');
    assert.equal(await page.inputValue('#st-key'), '***');
    assert.equal(await page.getAttribute('#st-key', 'type'), 'password');
    await page.fill('#st-port', '70000');
    await page.click('#settings-form button[type="submit"]');
    await page.waitForSelector('#st-msg.msg-error');
    assert.match(await page.textContent('#st-msg'), /1 to 65535/);
    await page.click('#st-show');
    await page.waitForFunction(() => document.querySelector('#st-key').type === 'text');
    assert.equal(await page.inputValue('#st-key'), 'key-1');
    await screenshot(page, 'settings-1280');
  });

  test('the Reconnect button appears after a 4006 close and reconnects', async () => {
    await page.click('button[data-tab="status"]');
    const r = await svc.control('POST', '/_control/close', { code: 4006 });
    assert.equal(r.status, 200);
    await page.waitForSelector('#reconnect', { timeout: 15000 });
    assert.match(await page.textContent('[data-testid="ws-state"]'), /Replaced by another agent/);
    await screenshot(page, 'status-displaced-1280');
    await page.click('#reconnect');
    await page.waitForFunction(() => /^Connected$/.test(document.querySelector('[data-testid="ws-state"]')?.textContent || ''),
      null, { timeout: 20000 });
  });

  test('narrow screens', async () => {
    const narrow = await newPage(browser, agent.url, { width: 420, height: 800 });
    // A second visit, with the browser already running: the figure a returning user sees.
    await narrow.goto(agent.url);
    await narrow.waitForSelector('#view-status:not([hidden])');
    const warm = await narrow.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      return { load: nav.loadEventEnd - nav.startTime, slowest: performance.getEntriesByType('resource')
        .map((r) => [r.name.replace(location.origin, ''), Math.round(r.duration)]).sort((a, b) => b[1] - a[1]).slice(0, 3) };
    });
    console.log(`# dashboard load in a new tab: ${warm.load.toFixed(1)} ms; slowest: ${JSON.stringify(warm.slowest)}`);
    for (const tab of ['status', 'orders', 'printers', 'receipt', 'settings']) {
      await narrow.goto(`${agent.url}/#${tab}`);
      await narrow.waitForSelector(`#view-${tab}:not([hidden])`);
      await sleep(600);
      await screenshot(narrow, `${tab}-420`);
    }
    assert.deepEqual(narrow.foreign, []);
    await narrow.context().close();
  });

  test('the page survives the agent being stopped and started', async () => {
    const stopped = await agent.stop('SIGTERM');
    assert.equal(stopped.code, 0);
    await page.waitForSelector('#offline:not([hidden])', { timeout: 15000 });
    assert.match(await page.textContent('#conn-pill'), /not answering/);
    await screenshot(page, 'offline-1280');
    agent = await startAgent(dir, configPath, port);
    await page.waitForSelector('#offline', { state: 'hidden', timeout: 20000 });
    await page.waitForFunction(() => /Connected/.test(document.querySelector('#conn-pill').textContent), null,
      { timeout: 20000 });
  });
});
