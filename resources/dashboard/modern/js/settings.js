// Settings: the ordering service, timings, the dashboard port and the API key.
import { get, put, explain } from './api.js';
import { $, esc, msg } from './util.js';

const TIMINGS = [
  ['heartbeat_interval_seconds', 'Heartbeat interval (seconds)', 'How often the agent tells the service it is alive.', 1, 3600],
  ['ws_inactivity_timeout_seconds', 'Connection silence limit (seconds)',
    'A connection that stays silent this long is dropped and opened again. 0 turns the check off.', 0, 3600],
  ['reconnect_max_delay_seconds', 'Longest reconnect wait (seconds)',
    'After a lost connection the agent retries sooner at first, then waits up to this long between tries.', 1, 3600],
  ['print_retry_max', 'Print attempts per order', 'How many times an order is tried on a printer before it is marked failed.', 1, 20],
  ['print_retry_delay_seconds', 'Pause between print attempts (seconds)', 'Time to wait before trying a printer again.', 0, 600],
];

let ctx;
let dirty = false;

export function init(c) {
  ctx = c;
  ctx.onChange((what) => { if (what === 'config' && !dirty && !$('#view-settings').hidden) fill(); });
  const el = $('#view-settings');
  el.innerHTML = `
  <form id="settings-form" novalidate>
  <div class="card">
    <h2>Ordering service</h2>
    <div class="form-grid">
      <label class="field">Service address<input id="st-url" inputmode="url" placeholder="wss://…"></label>
      <label class="field">Restaurant ID<input id="st-rid"></label>
      <label class="field">Restaurant name<input id="st-rname"></label>
      <label class="field">API key
        <div class="row" style="flex-wrap:nowrap"><input id="st-key" type="password" autocomplete="off" style="flex:1">
        <button type="button" id="st-show">Show</button></div>
        <span class="hint">Kept secret. Leave as it is to keep the current key.</span></label>
    </div>
    <p class="muted small">Changing the address or the restaurant ID reconnects the agent.</p>
  </div>
  <div class="card">
    <h2>Timing</h2>
    <div class="form-grid">${TIMINGS.map(([k, label, hint, min, max]) => `<label class="field">${esc(label)}
      <input id="st-${k}" type="number" min="${min}" max="${max}"><span class="hint">${esc(hint)}</span></label>`).join('')}</div>
  </div>
  <div class="card">
    <h2>Dashboard</h2>
    <label class="field" style="max-width:260px">Dashboard port<input id="st-port" type="number" min="1" max="65535">
      <span class="hint">The new port applies the next time the agent starts.</span></label>
  </div>
  <div class="row"><button class="primary" type="submit">Save settings</button>
    <span id="st-dirty" class="badge badge-dirty" hidden>Unsaved changes</span></div>
  <div id="st-msg" class="msg" hidden></div>
  </form>`;
  $('#settings-form').addEventListener('input', () => { dirty = true; $('#st-dirty').hidden = false; });
  $('#settings-form').addEventListener('submit', (e) => { e.preventDefault(); save(); });
  $('#st-show').addEventListener('click', showKey);
}

export function shown() { if (!dirty) fill(); }

function fill() {
  const cfg = ctx.state.config;
  if (!cfg) return;
  const s = cfg.server || {};
  $('#st-url').value = s.url || '';
  $('#st-rid').value = s.restaurant_id || '';
  $('#st-rname').value = s.restaurant_name || '';
  $('#st-key').value = s.api_key || '';
  $('#st-key').type = 'password';
  $('#st-show').textContent = 'Show';
  for (const [k] of TIMINGS) $(`#st-${k}`).value = cfg.service ? cfg.service[k] : '';
  $('#st-port').value = cfg.dashboard ? cfg.dashboard.port : 8742;
}

async function showKey() {
  const input = $('#st-key');
  if (input.type === 'text') { input.type = 'password'; $('#st-show').textContent = 'Show'; return; }
  if (input.value === '***') {
    const r = await get('/api/config?show_key=1');
    if (!r.ok) { msg($('#st-msg'), 'error', explain(r.error)); return; }
    input.value = (r.data && r.data.server && r.data.server.api_key) || '';
  }
  input.type = 'text';
  $('#st-show').textContent = 'Hide';
}

async function save() {
  const errors = [];
  const service = {};
  for (const [k, label, , min, max] of TIMINGS) {
    const v = Number($(`#st-${k}`).value);
    if (!Number.isInteger(v) || v < min || v > max) errors.push(`${label}: enter a whole number from ${min} to ${max}.`);
    service[k] = v;
  }
  const port = Number($('#st-port').value);
  if (!Number.isInteger(port) || port < 1 || port > 65535) errors.push('Dashboard port: enter a number from 1 to 65535.');
  const url = $('#st-url').value.trim();
  if (url && !/^wss?:\/\//i.test(url)) errors.push('Service address: it must begin with wss:// (or ws:// for a local test service).');
  const out = $('#st-msg');
  if (errors.length) { msg(out, 'error', errors.join(' ')); return; }
  const body = {
    server: { url, restaurant_id: $('#st-rid').value.trim(), restaurant_name: $('#st-rname').value.trim(),
      api_key: $('#st-key').value },
    service, dashboard: { port },
  };
  const r = await put('/api/config', body, { timeoutMs: 60000 });
  if (!r.ok) { msg(out, 'error', explain(r.error)); return; }
  dirty = false;
  $('#st-dirty').hidden = true;
  msg(out, 'ok', r.data && r.data.reconnecting ? 'Saved. The agent is reconnecting to the ordering service.' : 'Saved.');
  await ctx.reloadConfig();
  fill();
}
