// Printers: add, edit, remove, discover, and test prints.
import { get, post, put, explain } from './api.js';
import { $, $$, esc, msg, hex4, parseHexId, toast } from './util.js';

const MAX_PRINTERS = 20;
const MAX_CATEGORIES = 16;
let ctx;
let editing = null;      // index being edited, or -1 for a new printer, or null
let menuCategories = null;

export function init(c) {
  ctx = c;
  ctx.onChange((what) => {
    if (what === 'config' && editing === null && !$('#view-printers').hidden) renderList();
    if (what === 'status' && !$('#view-printers').hidden) renderReachability();
  });
  const el = $('#view-printers');
  el.innerHTML = `
  <div class="card">
    <div class="row spread"><h2>Printers</h2>
      <div class="row"><button id="test-all">Test print on all</button>
        <button id="add-printer" class="primary">Add printer</button></div></div>
    <div id="printers-msg" class="msg" hidden></div>
    <div id="printer-list"></div>
  </div>
  <div class="card" id="printer-form-card" hidden></div>
  <div class="card">
    <div class="row spread"><h2>Find printers</h2><button id="discover">Search the network and USB</button></div>
    <p class="muted small">Looks for receipt printers on this computer's local network (port 9100 and Bonjour)
      and on USB. A search takes about ten seconds.</p>
    <div id="discover-msg" class="msg" hidden></div>
    <div id="discover-list"></div>
  </div>`;
  $('#add-printer').addEventListener('click', () => openForm(-1, {}));
  $('#test-all').addEventListener('click', () => testPrint(null));
  $('#discover').addEventListener('click', discover);
  $('#printer-list').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-act]');
    if (!b) return;
    const i = Number(b.dataset.i);
    if (b.dataset.act === 'edit') openForm(i, printers()[i]);
    if (b.dataset.act === 'remove') remove(i);
    if (b.dataset.act === 'test') testPrint(i);
  });
  $('#discover-list').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-found]');
    if (b) addFound(JSON.parse(b.dataset.found), b);
  });
}

export function shown() { renderList(); loadMenu(); }

function printers() { return (ctx.state.config && ctx.state.config.printers) || []; }

function where(p) {
  if (p.connection_type === 'usb') return `USB ${hex4(p.vendor_id) || '????'}:${hex4(p.product_id) || '????'}`;
  return `${esc(p.host)}:${esc(p.port ?? 9100)}`;
}

function routing(p) {
  if (p.route_mode === 'categories' && Array.isArray(p.categories) && p.categories.length) {
    return `Only: ${p.categories.map(esc).join(', ')}`;
  }
  return 'Whole order';
}

function renderList() {
  const list = printers();
  $('#add-printer').disabled = list.length >= MAX_PRINTERS;
  if (!list.length) {
    $('#printer-list').innerHTML = '<p class="muted">No printers yet. Add one, or search for printers below.</p>';
    return;
  }
  const width = ctx.state.config.receipt ? ctx.state.config.receipt.paper_width : 48;
  $('#printer-list').innerHTML = `<table class="stack-narrow"><thead><tr><th>Name</th><th>Connection</th>
    <th class="hide-narrow">Prints</th><th class="hide-narrow">Width</th><th>State</th><th></th></tr></thead><tbody>
    ${list.map((p, i) => `<tr><td><strong>${esc(p.name) || `Printer ${i + 1}`}</strong></td><td>${where(p)}</td>
      <td class="hide-narrow">${routing(p)}</td>
      <td class="hide-narrow">${p.paper_width > 0 ? `${esc(p.paper_width)} chars` : `${esc(width)} chars (receipt)`}</td>
      <td data-reach="${i}"><span class="muted">…</span></td>
      <td class="num"><div class="row" style="justify-content:flex-end">
        <button data-act="test" data-i="${i}">Test print</button>
        <button data-act="edit" data-i="${i}">Edit</button>
        <button data-act="remove" data-i="${i}" class="danger">Remove</button></div></td></tr>`).join('')}
    </tbody></table>`;
  renderReachability();
}

function renderReachability() {
  const st = ctx.state.status;
  for (const td of $$('#printer-list td[data-reach]')) {
    const p = st && st.printers ? st.printers[Number(td.dataset.reach)] : null;
    const html = !p ? '<span class="muted">…</span>' : p.reachable
      ? '<span class="badge badge-yes">Reachable</span>' : '<span class="badge badge-no">Not reachable</span>';
    if (td.innerHTML !== html) td.innerHTML = html;
  }
}

async function loadMenu() {
  if (menuCategories !== null || !ctx.isPaired()) return;
  const r = await get('/api/menu');
  menuCategories = r.ok ? extractCategories(r.data) : [];
}

// Menus differ between services; take category names from the shapes seen in practice.
function extractCategories(menu) {
  const names = new Set();
  const add = (v) => { const n = typeof v === 'string' ? v : v && (v.name || v.title); if (n) names.add(String(n)); };
  const walk = (m) => {
    if (!m || typeof m !== 'object') return;
    if (Array.isArray(m.categories)) m.categories.forEach(add);
    const items = Array.isArray(m.items) ? m.items : [];
    for (const it of items) if (it && it.category) add(it.category);
    if (m.menu) walk(m.menu);
  };
  if (Array.isArray(menu)) menu.forEach((x) => (x && x.category ? add(x.category) : add(x))); else walk(menu);
  return [...names];
}

function openForm(index, p) {
  editing = index;
  const card = $('#printer-form-card');
  card.hidden = false;
  const usb = p.connection_type === 'usb';
  const cats = Array.isArray(p.categories) ? p.categories : [];
  const known = menuCategories && menuCategories.length ? menuCategories : null;
  const catInput = known
    ? `<div class="cat-list" id="pf-cats">${[...new Set([...known, ...cats])].map((c) => `<label><input type="checkbox"
        value="${esc(c)}" ${cats.includes(c) ? 'checked' : ''}>${esc(c)}</label>`).join('')}</div>`
    : `<input id="pf-cats-text" value="${esc(cats.join(', '))}" placeholder="Pizza, Drinks">
       <span class="hint">Category names as your menu spells them, separated by commas.</span>`;
  card.innerHTML = `
    <h2>${index < 0 ? 'Add a printer' : `Edit ${esc(p.name || `printer ${index + 1}`)}`}</h2>
    <form id="printer-form" novalidate>
      <div class="form-grid">
        <label class="field">Name<input id="pf-name" value="${esc(p.name)}" placeholder="Kitchen" maxlength="100"></label>
        <label class="field">Connection<select id="pf-type">
          <option value="network" ${usb ? '' : 'selected'}>Network (TCP)</option>
          <option value="usb" ${usb ? 'selected' : ''}>USB</option></select></label>
        <label class="field net">Address (IP or host name)<input id="pf-host" value="${esc(p.host)}" placeholder="192.168.1.50"></label>
        <label class="field net">Port<input id="pf-port" type="number" min="1" max="65535" value="${esc(p.port ?? 9100)}"></label>
        <label class="field usb">USB vendor ID (hex)<input id="pf-vid" value="${esc(hex4(p.vendor_id))}" placeholder="04b8"></label>
        <label class="field usb">USB product ID (hex)<input id="pf-pid" value="${esc(hex4(p.product_id))}" placeholder="0202"></label>
        <label class="field">Time-out (seconds)<input id="pf-timeout" type="number" min="1" max="120" value="${esc(p.timeout_seconds ?? 5)}"></label>
        <label class="field">Paper width (characters)<input id="pf-width" type="number" min="0" max="127"
          value="${esc(p.paper_width ?? 0)}"><span class="hint">0 uses the receipt's width. 58 mm paper: 32; 80 mm: 48.</span></label>
      </div>
      <h3>What this printer prints</h3>
      <label><input type="radio" name="pf-route" value="full" ${p.route_mode === 'categories' ? '' : 'checked'}> The whole order</label><br>
      <label><input type="radio" name="pf-route" value="categories" ${p.route_mode === 'categories' ? 'checked' : ''}>
        Only items of these categories (at most ${MAX_CATEGORIES}):</label>
      <label class="field" style="margin-top:6px">${catInput}</label>
      <div class="row" style="margin-top:14px"><button class="primary" type="submit">Save printer</button>
        <button type="button" id="pf-cancel">Cancel</button></div>
      <div id="pf-msg" class="msg" hidden></div>
    </form>`;
  const sync = () => {
    const isUsb = $('#pf-type').value === 'usb';
    for (const n of $$('.net', card)) n.hidden = isUsb;
    for (const n of $$('.usb', card)) n.hidden = !isUsb;
  };
  $('#pf-type').addEventListener('change', sync);
  sync();
  $('#pf-cancel').addEventListener('click', closeForm);
  $('#printer-form').addEventListener('submit', (e) => { e.preventDefault(); saveForm(p); });
  card.scrollIntoView({ behavior: 'smooth', block: 'start' });
}

function closeForm() {
  editing = null;
  $('#printer-form-card').hidden = true;
  renderList();
}

function readForm(old) {
  const type = $('#pf-type').value;
  const route = $('input[name="pf-route"]:checked').value;
  const cats = $('#pf-cats')
    ? $$('#pf-cats input:checked').map((c) => c.value)
    : $('#pf-cats-text').value.split(',').map((s) => s.trim()).filter(Boolean);
  const p = { ...old, name: $('#pf-name').value.trim(), connection_type: type,
    timeout_seconds: Number($('#pf-timeout').value), paper_width: Number($('#pf-width').value || 0),
    route_mode: route, categories: cats };
  const errors = [];
  if (type === 'usb') {
    p.vendor_id = parseHexId($('#pf-vid').value);
    p.product_id = parseHexId($('#pf-pid').value);
    if (Number.isNaN(p.vendor_id) || p.vendor_id < 0) errors.push('Enter the USB vendor ID as 4 hexadecimal digits (e.g. 04b8).');
    if (Number.isNaN(p.product_id) || p.product_id < 0) errors.push('Enter the USB product ID as 4 hexadecimal digits.');
    p.host = old.host || '';
    p.port = old.port || 9100;
  } else {
    p.host = $('#pf-host').value.trim();
    p.port = Number($('#pf-port').value);
    p.vendor_id = -1;
    p.product_id = -1;
    if (!p.host) errors.push('Enter the printer\'s address.');
    if (!Number.isInteger(p.port) || p.port < 1 || p.port > 65535) errors.push('The port must be a number from 1 to 65535.');
  }
  if (!Number.isInteger(p.timeout_seconds) || p.timeout_seconds < 1 || p.timeout_seconds > 120) {
    errors.push('The time-out must be from 1 to 120 seconds.');
  }
  if (!Number.isInteger(p.paper_width) || p.paper_width < 0 || p.paper_width > 127) {
    errors.push('The paper width must be from 1 to 127 characters (or 0 for the receipt\'s width).');
  }
  if (route === 'categories' && !cats.length) errors.push('Choose at least one category, or let the printer print the whole order.');
  if (cats.length > MAX_CATEGORIES) errors.push(`A printer can have at most ${MAX_CATEGORIES} categories.`);
  return { p, errors };
}

async function savePrinters(list) {
  const r = await put('/api/config', { printers: list });
  if (r.ok) await ctx.reloadConfig();
  return r;
}

async function saveForm(old) {
  const { p, errors } = readForm(old);
  if (errors.length) { msg($('#pf-msg'), 'error', errors.join(' ')); return; }
  const list = printers().slice();
  if (editing < 0) {
    if (list.length >= MAX_PRINTERS) { msg($('#pf-msg'), 'error', `At most ${MAX_PRINTERS} printers can be set up.`); return; }
    list.push(p);
  } else {
    list[editing] = p;
  }
  const r = await savePrinters(list);
  if (!r.ok) { msg($('#pf-msg'), 'error', explain(r.error)); return; }
  toast('Printer saved.');
  closeForm();
}

async function remove(i) {
  const p = printers()[i];
  if (!confirm(`Remove ${p.name || `printer ${i + 1}`}?`)) return;
  const list = printers().filter((_, k) => k !== i);
  const r = await savePrinters(list);
  msg($('#printers-msg'), r.ok ? 'ok' : 'error', r.ok ? 'Printer removed.' : explain(r.error));
}

async function testPrint(i) {
  const out = $('#printers-msg');
  msg(out, 'info', i === null ? 'Printing a test receipt on every printer…' : 'Printing a test receipt…');
  const q = i === null ? '' : `?printer_index=${i}`;
  const r = await post(`/api/test-print${q}`, undefined, { timeoutMs: 120000 });
  msg(out, r.ok ? 'ok' : 'error', r.ok ? 'Test receipt printed.' : explain(r.error));
}

function foundKey(f) {
  return f.connection_type === 'usb' ? `usb:${f.vendor_id}:${f.product_id}` : `net:${f.host}:${f.port}`;
}

function configuredKeys() {
  return new Set(printers().map((p) => (p.connection_type === 'usb'
    ? `usb:${p.vendor_id}:${p.product_id}` : `net:${p.host}:${p.port}`)));
}

function renderFound(list) {
  const have = configuredKeys();
  if (!list.length) {
    $('#discover-list').innerHTML = '<p class="muted">No printers were found. Check that the printer is on and ' +
      'connected to the same network, or add it by hand.</p>';
    return;
  }
  $('#discover-list').innerHTML = `<table><thead><tr><th>Printer</th><th>Found by</th><th></th></tr></thead><tbody>
    ${list.map((f) => {
      const label = f.connection_type === 'usb' ? `${esc(f.name || 'USB printer')} (${hex4(f.vendor_id)}:${hex4(f.product_id)})`
        : `${esc(f.host)}:${esc(f.port)}`;
      const src = { tcp_scan: 'Network', mdns: 'Bonjour', usb: 'USB' }[f.source] || esc(f.source);
      const added = have.has(foundKey(f));
      return `<tr><td>${label}</td><td>${src}</td><td class="num">${added ? '<span class="muted">Added</span>'
        : `<button data-found="${esc(JSON.stringify(f))}">Add</button>`}</td></tr>`;
    }).join('')}</tbody></table>`;
}

async function discover() {
  const btn = $('#discover');
  btn.disabled = true;
  btn.innerHTML = '<span class="spinner"></span> Searching…';
  msg($('#discover-msg'));
  const r = await post('/api/discover-printers', undefined, { timeoutMs: 120000 });
  btn.disabled = false;
  btn.textContent = 'Search again';
  if (!r.ok) { msg($('#discover-msg'), 'error', explain(r.error)); return; }
  renderFound((r.data && r.data.printers) || []);
}

async function addFound(f, btn) {
  if (printers().length >= MAX_PRINTERS) { toast(`At most ${MAX_PRINTERS} printers can be set up.`); return; }
  btn.disabled = true;
  const p = f.connection_type === 'usb'
    ? { name: f.name || 'USB printer', connection_type: 'usb', host: '', port: 9100, timeout_seconds: 5,
        vendor_id: f.vendor_id, product_id: f.product_id, paper_width: 0, route_mode: 'full', categories: [] }
    : { name: `Printer ${f.host}`, connection_type: 'network', host: f.host, port: f.port || 9100, timeout_seconds: 5,
        vendor_id: -1, product_id: -1, paper_width: 0, route_mode: 'full', categories: [] };
  const r = await savePrinters([...printers(), p]);
  if (!r.ok) { btn.disabled = false; toast(explain(r.error)); return; }
  btn.replaceWith(Object.assign(document.createElement('span'), { className: 'muted', textContent: 'Added' }));
  renderList();
  toast(`${p.name} added.`);
}
