// First run: pair the agent with the restaurant's account using a setup code.
import { post, put, explain } from './api.js';
import { $, esc, msg } from './util.js';

let ctx;
let skippedByUser = false;

export function skipped() { return skippedByUser; }

export function init(c) {
  ctx = c;
  const el = $('#view-pairing');
  el.innerHTML = `
  <div class="card pairing">
    <h2>Connect this printer agent to your restaurant</h2>
    <p>In your ordering account, open <em>Printer agent</em> and create a setup code. Enter it here:</p>
    <form id="pair-form" autocomplete="off">
      <label class="field">Setup code
        <input id="setup-code" name="setup_code" maxlength="64" placeholder="e.g. ABCD-1234"></label>
      <details style="margin-top:10px"><summary class="muted small">Advanced</summary>
        <label class="field" style="margin-top:8px">Ordering service address
          <input id="pair-server" placeholder="wss://…" inputmode="url">
          <span class="hint">Leave empty to use the standard service.</span></label>
      </details>
      <div class="row" style="margin-top:14px">
        <button class="primary" id="pair-btn" type="submit">Connect</button>
        <button type="button" id="pair-skip">Set up printers first</button>
      </div>
      <div id="pair-msg" class="msg" hidden></div>
    </form>
    <div id="pair-done" hidden></div>
  </div>`;
  $('#pair-form').addEventListener('submit', (e) => { e.preventDefault(); pair(); });
  $('#pair-skip').addEventListener('click', () => { skippedByUser = true; ctx.showTab('printers'); });
}

export function shown() {
  const cfg = ctx.state.config;
  if (cfg && cfg.server && cfg.server.url && !$('#pair-server').value) $('#pair-server').value = cfg.server.url;
}

async function pair() {
  const code = $('#setup-code').value.trim();
  const out = $('#pair-msg');
  if (!code) { msg(out, 'error', explain('setup_code is required')); return; }
  const btn = $('#pair-btn');
  btn.disabled = true;
  msg(out, 'info', 'Connecting to the ordering service…');
  const server = $('#pair-server').value.trim();
  const current = (ctx.state.config && ctx.state.config.server && ctx.state.config.server.url) || '';
  if (server && server !== current) {
    if (!/^wss?:\/\//i.test(server)) {
      msg(out, 'error', 'The service address must begin with wss:// (or ws:// for a local test service).');
      btn.disabled = false;
      return;
    }
    const s = await put('/api/config', { server: { url: server } });
    if (!s.ok) { msg(out, 'error', explain(s.error)); btn.disabled = false; return; }
  }
  const r = await post('/api/activate', { setup_code: code }, { timeoutMs: 60000 });
  btn.disabled = false;
  if (!r.ok) { msg(out, 'error', explain(r.error)); return; }
  ctx.state.config = r.data;
  const name = (r.data && r.data.server && (r.data.server.restaurant_name || r.data.server.restaurant_id)) || '';
  $('#pair-form').hidden = true;
  const done = $('#pair-done');
  done.hidden = false;
  done.innerHTML = `<div class="msg msg-ok" data-testid="paired">Paired with <strong>${esc(name)}</strong>.
    New orders will print on this computer's printers.</div>
    <div class="row" style="margin-top:12px"><button class="primary" id="pair-continue">Open the dashboard</button></div>`;
  $('#pair-continue').addEventListener('click', async () => { await ctx.reloadConfig(); ctx.showTab('status'); });
}
