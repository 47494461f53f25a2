// Status: the cloud connection, uptime, last order, printers and their reachability.
import { post, explain } from './api.js';
import { $, esc, setHTML, epochTime, duration, toast } from './util.js';

const STATE_WORDS = {
  connected: ['Connected', 'Orders arrive from the ordering service.'],
  connecting: ['Connecting…', 'The agent is reaching the ordering service.'],
  disconnected: ['Disconnected', 'The agent is not connected to the ordering service. It keeps retrying.'],
  auth_failed: ['Sign-in refused', 'The ordering service refused the agent\'s credentials. Pair the agent again.'],
  displaced: ['Replaced by another agent', 'Another print agent signed in with this restaurant\'s account. ' +
    'Press Reconnect to make this computer the active one again.'],
};

let ctx;

export function init(c) {
  ctx = c;
  ctx.onChange((what) => { if (what === 'status' || what === 'offline' || what === 'config') render(); });
  $('#view-status').addEventListener('click', async (e) => {
    if (e.target.id !== 'reconnect') return;
    e.target.disabled = true;
    const r = await post('/api/reconnect');
    toast(r.ok ? 'Reconnecting to the ordering service…' : explain(r.error));
  });
}

export function shown() { render(); }

function pill(s) {
  const el = $('#conn-pill');
  if (ctx.state.offline) {
    el.className = 'pill pill-offline';
    el.textContent = 'Agent not answering';
    return;
  }
  const name = s ? s.websocket : 'unknown';
  el.className = `pill pill-${name}`;
  el.textContent = s ? (STATE_WORDS[name] || [name])[0] : '…';
}

function updateBanner(s) {
  const el = $('#update');
  const u = s && s.update_available;
  if (!u) { el.hidden = true; return; }
  const v = u.latest_version ? ` ${esc(u.latest_version)}` : '';
  const link = u.download_url && /^https?:\/\//i.test(u.download_url)
    ? ` <a href="${esc(u.download_url)}" target="_blank" rel="noopener noreferrer">Download</a>` : '';
  setHTML(el, `A newer version of KestrovaClient${v} is available.${link}`);
  el.hidden = false;
}

function render() {
  const s = ctx.state.status;
  pill(s);
  updateBanner(s);
  const el = $('#view-status');
  if (!s) { setHTML(el, '<div class="card"><span class="spinner"></span> Loading status…</div>'); return; }
  const [word, meaning] = STATE_WORDS[s.websocket] || [s.websocket, ''];
  const cfg = ctx.state.config;
  const restaurant = cfg && cfg.server ? cfg.server.restaurant_name || cfg.server.restaurant_id : '';
  const printers = (s.printers || []).map((p) => {
    const where = p.type === 'usb' ? `USB ${esc(p.vendor_id)}:${esc(p.product_id)}` : `${esc(p.host)}:${esc(p.port)}`;
    const badge = p.reachable ? '<span class="badge badge-yes">Reachable</span>'
      : '<span class="badge badge-no">Not reachable</span>';
    return `<tr><td>${esc(p.name) || '<span class="muted">(no name)</span>'}</td><td>${where}</td><td>${badge}</td></tr>`;
  }).join('');
  const html = `
  <div class="card">
    <div class="row spread"><h2>Cloud connection</h2>
      ${s.websocket === 'displaced' ? '<button id="reconnect" class="primary">Reconnect</button>' : ''}</div>
    <div class="state-${esc(s.websocket)}" style="font-size:22px;font-weight:700" data-testid="ws-state">${esc(word)}</div>
    <p class="muted">${esc(meaning)}</p>
    <div class="grid">
      <div class="stat"><div class="label">Restaurant</div><div class="value">${esc(restaurant) || '—'}</div></div>
      <div class="stat"><div class="label">Connected since</div><div class="value">${epochTime(s.connected_since)}</div></div>
      <div class="stat"><div class="label">Agent running for</div><div class="value">${duration(s.uptime)}</div></div>
      <div class="stat"><div class="label">Last order</div><div class="value">${epochTime(s.last_order_at)}</div></div>
      <div class="stat"><div class="label">Menu revision</div><div class="value">${esc(s.menu_revision ?? 0)}</div></div>
    </div>
  </div>
  <div class="card">
    <h2>Printers</h2>
    ${printers ? `<table><thead><tr><th>Name</th><th>Address</th><th>State</th></tr></thead><tbody>${printers}</tbody></table>`
      : '<p class="muted">No printers are set up yet. Add one on the Printers tab.</p>'}
  </div>`;
  setHTML(el, html);
}
