// Orders: the list with paging and a status filter, one order's detail, and reprints.
import { get, post, explain } from './api.js';
import { $, esc, money, when, msg } from './util.js';

const PAGE = 20;
let ctx;
let offset = 0;
let filter = '';
let current = null;  // order id shown in detail

export function init(c) {
  ctx = c;
  const el = $('#view-orders');
  el.innerHTML = `
  <div class="card">
    <div class="row spread">
      <h2>Orders</h2>
      <div class="row">
        <label class="field" style="flex-direction:row;align-items:center;gap:6px">Show
          <select id="order-filter">
            <option value="">All</option><option value="pending">Pending</option>
            <option value="printed">Printed</option><option value="failed">Failed</option>
          </select></label>
        <button id="orders-refresh">Refresh</button>
      </div>
    </div>
    <div id="orders-msg" class="msg" hidden></div>
    <div id="orders-table"></div>
    <div class="row spread" style="margin-top:10px">
      <button id="orders-prev">← Newer</button>
      <span id="orders-page" class="muted small"></span>
      <button id="orders-next">Older →</button>
    </div>
  </div>
  <div class="card" id="order-detail" hidden></div>`;
  $('#order-filter').addEventListener('change', (e) => { filter = e.target.value; offset = 0; load(); });
  $('#orders-refresh').addEventListener('click', load);
  $('#orders-prev').addEventListener('click', () => { offset = Math.max(0, offset - PAGE); load(); });
  $('#orders-next').addEventListener('click', () => { offset += PAGE; load(); });
  $('#orders-table').addEventListener('click', (e) => {
    const tr = e.target.closest('tr[data-id]');
    if (tr) showDetail(tr.dataset.id);
  });
  $('#order-detail').addEventListener('click', (e) => {
    if (e.target.id === 'reprint-btn') reprint();
    if (e.target.id === 'detail-close') { $('#order-detail').hidden = true; current = null; }
  });
}

export function shown() { load(); }

async function load() {
  const q = new URLSearchParams({ limit: String(PAGE), offset: String(offset) });
  if (filter) q.set('status', filter);
  const r = await get(`/api/orders?${q}`);
  const out = $('#orders-msg');
  if (!r.ok) { msg(out, 'error', explain(r.error)); return; }
  msg(out);
  const list = (r.data && r.data.orders) || [];
  $('#orders-prev').disabled = offset === 0;
  $('#orders-next').disabled = list.length < PAGE;
  $('#orders-page').textContent = list.length
    ? `Orders ${offset + 1}–${offset + list.length}` : (offset ? 'No more orders' : '');
  if (!list.length) {
    $('#orders-table').innerHTML = `<p class="muted">${filter ? `No ${esc(filter)} orders.` : 'No orders yet. ' +
      'Orders appear here as soon as the ordering service sends them.'}</p>`;
    return;
  }
  const rows = list.map((o) => `
    <tr class="clickable" data-id="${esc(o.order_id)}">
      <td><strong>${esc(o.order_id)}</strong></td>
      <td>${esc(o.customer_name) || '<span class="muted">—</span>'}</td>
      <td class="num hide-narrow">${esc(o.item_count ?? '')}</td>
      <td class="num">${money(o.total)}</td>
      <td class="hide-narrow">${when(o.received_at)}</td>
      <td class="hide-narrow">${when(o.printed_at)}</td>
      <td><span class="badge badge-${esc(o.status)}">${esc(o.status)}</span></td>
    </tr>`).join('');
  $('#orders-table').innerHTML = `<table><thead><tr><th>Order</th><th>Customer</th>
    <th class="num hide-narrow">Items</th><th class="num">Total</th><th class="hide-narrow">Received</th>
    <th class="hide-narrow">Printed</th><th>Status</th></tr></thead><tbody>${rows}</tbody></table>`;
}

function itemRows(items) {
  if (!Array.isArray(items) || !items.length) return '<p class="muted">No items.</p>';
  const rows = items.map((it) => {
    it = it && typeof it === 'object' ? it : {};
    const qty = typeof it.quantity === 'number' ? Math.trunc(it.quantity) : 1;
    const price = typeof it.unit_price === 'number' ? it.unit_price * qty : 0;
    const extras = [];
    if (typeof it.variation === 'string' && it.variation) extras.push(esc(it.variation));
    if (it.modifiers && typeof it.modifiers === 'object' && !Array.isArray(it.modifiers)) {
      for (const [k, v] of Object.entries(it.modifiers)) extras.push(`${esc(k)}: ${esc(typeof v === 'string' ? v : '')}`);
    }
    return `<tr><td class="num">${qty}×</td><td>${esc(it.item_name)}
      ${extras.length ? `<div class="muted small">${extras.join(' · ')}</div>` : ''}
      ${it.category ? `<div class="muted small">${esc(it.category)}</div>` : ''}</td>
      <td class="num">${money(price)}</td></tr>`;
  }).join('');
  return `<table class="detail-items"><tbody>${rows}</tbody></table>`;
}

async function showDetail(id) {
  current = id;
  const el = $('#order-detail');
  el.hidden = false;
  el.innerHTML = '<span class="spinner"></span> Loading order…';
  const r = await get(`/api/orders/${encodeURIComponent(id)}`);
  if (current !== id) return;
  if (!r.ok) { el.innerHTML = `<div class="msg msg-error">${esc(explain(r.error))}</div>`; return; }
  const o = r.data || {};
  const c = o.customer_info && typeof o.customer_info === 'object' ? o.customer_info : {};
  const printers = (ctx.state.config && ctx.state.config.printers) || [];
  const options = printers.map((p, i) => `<option value="${i}">${esc(p.name || `Printer ${i + 1}`)}</option>`).join('');
  el.innerHTML = `
    <div class="row spread"><h2>Order ${esc(o.order_id)}</h2><button id="detail-close">Close</button></div>
    <div class="grid">
      <div class="stat"><div class="label">Status</div><div class="value"><span class="badge badge-${esc(o.status)}">${esc(o.status)}</span></div></div>
      <div class="stat"><div class="label">Customer</div><div class="value">${esc(c.name) || '—'}</div></div>
      <div class="stat"><div class="label">Phone</div><div class="value">${esc(c.phone) || '—'}</div></div>
      <div class="stat"><div class="label">Received</div><div class="value">${when(o.received_at)}</div></div>
      <div class="stat"><div class="label">Printed</div><div class="value">${when(o.printed_at)}</div></div>
    </div>
    ${c.note ? `<p><strong>Note:</strong> ${esc(c.note)}</p>` : ''}
    <h3>Items</h3>${itemRows(o.items)}
    <div class="row spread" style="margin-top:8px">
      <span class="muted">${typeof o.tax === 'number' ? `Tax ${money(o.tax)} · ` : ''}Total <strong>${money(o.total)}</strong></span>
    </div>
    <h3>Reprint</h3>
    <div class="row">
      <select id="reprint-target"><option value="">All printers</option>${options}</select>
      <button class="primary" id="reprint-btn">Reprint</button>
    </div>
    <div id="reprint-msg" class="msg" hidden></div>`;
}

async function reprint() {
  if (!current) return;
  const target = $('#reprint-target').value;
  const btn = $('#reprint-btn');
  btn.disabled = true;
  msg($('#reprint-msg'), 'info', 'Printing…');
  const q = target === '' ? '' : `?printer=${encodeURIComponent(target)}`;
  const r = await post(`/api/orders/${encodeURIComponent(current)}/reprint${q}`, undefined, { timeoutMs: 120000 });
  btn.disabled = false;
  msg($('#reprint-msg'), r.ok ? 'ok' : 'error', r.ok ? 'Printed.' : explain(r.error));
  if (r.ok) load();
}
