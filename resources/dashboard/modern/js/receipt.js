// Receipt layout: the section editor with a live preview, saved with the configuration.
import { post, put, explain } from './api.js';
import { $, esc, msg, toast } from './util.js';

const TYPES = {
  logo: { label: 'Logo image', make: () => ({ type: 'logo', image_path: '' }) },
  text: { label: 'Text', make: () => ({ type: 'text', content: '', align: 'center', style: 'normal' }) },
  separator: { label: 'Separator line', make: () => ({ type: 'separator' }) },
  empty_line: { label: 'Empty lines', make: () => ({ type: 'empty_line', count: 1 }) },
  order_info: { label: 'Order number and date', make: () => ({ type: 'order_info' }) },
  customer_info: { label: 'Customer', make: () => ({ type: 'customer_info', show_name: true, show_phone: true }) },
  items: { label: 'Items', make: () => ({ type: 'items', show_variations: true, show_modifiers: true }) },
  total: { label: 'Totals', make: () => ({ type: 'total' }) },
  note: { label: 'Customer note', make: () => ({ type: 'note' }) },
};

let ctx;
let draft = null;   // {paper_width, sections}
let dirty = false;
let previewTimer = null;
let previewSeq = 0;

export function init(c) {
  ctx = c;
  ctx.onChange((what) => { if (what === 'config' && !dirty) { draft = null; if (!$('#view-receipt').hidden) shown(); } });
  const el = $('#view-receipt');
  el.innerHTML = `
  <div class="split">
    <div class="card">
      <div class="row spread"><h2>Receipt layout <span id="rc-dirty" class="badge badge-dirty" hidden>Unsaved changes</span></h2></div>
      <label class="field" style="max-width:260px">Paper width (characters per line)
        <input id="rc-width" type="number" min="1" max="127">
        <span class="hint">58 mm paper: 32 · 80 mm paper: 48. A printer's own width overrides this.</span></label>
      <div id="rc-msg" class="msg" hidden></div>
      <h3>Sections, top to bottom</h3>
      <div id="rc-sections"></div>
      <div class="row"><select id="rc-add-type">${Object.entries(TYPES).map(([k, t]) =>
        `<option value="${k}">${esc(t.label)}</option>`).join('')}</select><button id="rc-add">Add section</button></div>
      <div class="row" style="margin-top:16px">
        <button class="primary" id="rc-save">Save layout</button>
        <button id="rc-discard">Discard changes</button>
        <button id="rc-test">Print a test receipt</button>
      </div>
    </div>
    <div class="card sticky">
      <h2>Preview</h2>
      <div id="rc-preview" class="receipt-paper" data-testid="receipt-preview"></div>
      <p class="muted small">A sample order, as it prints on the receipt. Lines with non-Latin text print as images.</p>
    </div>
  </div>`;
  $('#rc-width').addEventListener('input', () => { draft.paper_width = Number($('#rc-width').value); changed(false); });
  $('#rc-add').addEventListener('click', () => { draft.sections.push(TYPES[$('#rc-add-type').value].make()); changed(true); });
  $('#rc-save').addEventListener('click', save);
  $('#rc-discard').addEventListener('click', () => { dirty = false; draft = null; shown(); });
  $('#rc-test').addEventListener('click', testPrint);
  const list = $('#rc-sections');
  list.addEventListener('input', onEdit);
  list.addEventListener('change', onEdit);
  list.addEventListener('click', onTool);
}

export function shown() {
  if (!draft) {
    const r = (ctx.state.config && ctx.state.config.receipt) || {};
    draft = { paper_width: typeof r.paper_width === 'number' ? r.paper_width : 48,
      sections: Array.isArray(r.sections) ? structuredClone(r.sections) : [] };
    dirty = false;
    renderSections();
  }
  $('#rc-width').value = draft.paper_width;
  markDirty();
  schedulePreview(0);
}

function markDirty() { $('#rc-dirty').hidden = !dirty; }

function changed(structure) {
  dirty = true;
  markDirty();
  if (structure) renderSections();
  schedulePreview(250);
}

function select(name, value, options) {
  return `<select data-key="${name}">${options.map(([v, l]) =>
    `<option value="${v}" ${value === v ? 'selected' : ''}>${l}</option>`).join('')}</select>`;
}

function fields(s) {
  switch (s.type) {
    case 'logo': return `<div class="row"><input data-key="image_path" value="${esc(s.image_path)}"
        placeholder="/path/to/logo.png" style="flex:1;min-width:160px"><button data-tool="pick">Choose file…</button></div>
        <div class="muted small" data-pick-msg></div>`;
    case 'text': return `<textarea data-key="content" rows="2" style="width:100%">${esc(s.content)}</textarea>
        <div class="row small">Align ${select('align', s.align || 'left', [['left', 'Left'], ['center', 'Centre'], ['right', 'Right']])}
        Style ${select('style', s.style || 'normal', [['normal', 'Normal'], ['bold', 'Bold'], ['double', 'Large']])}</div>`;
    case 'separator': return `<div class="row small">Line ${select('style', s.style === 'dash' ? 'dash' : 'double',
        [['double', '==== (double)'], ['dash', '---- (dashed)']])}</div>`;
    case 'empty_line': return `<div class="row small">Lines <input data-key="count" type="number" min="0" max="20"
        value="${esc(typeof s.count === 'number' ? s.count : 1)}" style="width:80px"></div>`;
    case 'customer_info': return `<div class="row small"><label><input type="checkbox" data-key="show_name"
        ${s.show_name === false ? '' : 'checked'}> Name</label><label><input type="checkbox" data-key="show_phone"
        ${s.show_phone === false ? '' : 'checked'}> Phone</label></div>`;
    default: return '';
  }
}

function renderSections() {
  const html = draft.sections.map((s, i) => {
    const known = s && typeof s === 'object' && TYPES[s.type];
    return `<div class="section-item" data-i="${i}"><div class="head">
      <strong>${known ? esc(TYPES[s.type].label) : `Unknown section (${esc(s && s.type)})`}</strong>
      <span class="tools"><button data-tool="up" title="Move up" ${i === 0 ? 'disabled' : ''}>↑</button>
      <button data-tool="down" title="Move down" ${i === draft.sections.length - 1 ? 'disabled' : ''}>↓</button>
      <button data-tool="remove" class="danger" title="Remove">✕</button></span></div>${known ? fields(s) : ''}</div>`;
  }).join('');
  $('#rc-sections').innerHTML = html || '<p class="muted">No sections: the receipt prints only its footer.</p>';
}

function onEdit(e) {
  const key = e.target.dataset.key;
  const item = e.target.closest('.section-item');
  if (!key || !item) return;
  const s = draft.sections[Number(item.dataset.i)];
  if (e.target.type === 'checkbox') s[key] = e.target.checked;
  else if (key === 'count') s[key] = Number(e.target.value);
  else if (s.type === 'separator' && key === 'style') { if (e.target.value === 'dash') s.style = 'dash'; else delete s.style; }
  else s[key] = e.target.value;
  changed(false);
}

async function onTool(e) {
  const b = e.target.closest('button[data-tool]');
  if (!b) return;
  const item = b.closest('.section-item');
  const i = Number(item.dataset.i);
  const list = draft.sections;
  if (b.dataset.tool === 'up' && i > 0) [list[i - 1], list[i]] = [list[i], list[i - 1]];
  else if (b.dataset.tool === 'down' && i < list.length - 1) [list[i + 1], list[i]] = [list[i], list[i + 1]];
  else if (b.dataset.tool === 'remove') list.splice(i, 1);
  else if (b.dataset.tool === 'pick') { await pick(item, i); return; }
  changed(true);
}

async function pick(item, i) {
  const note = item.querySelector('[data-pick-msg]');
  note.textContent = 'Waiting for the file dialog on this computer…';
  const r = await post('/api/pick-file', undefined, { timeoutMs: 600000 });
  if (!r.ok) { note.textContent = explain(r.error); return; }
  if (r.data.cancelled || !r.data.path) {
    note.textContent = 'No file chosen: the dialog was cancelled, or it cannot open here (the agent runs without a ' +
      'desktop). Type the image\'s path instead.';
    return;
  }
  draft.sections[i].image_path = r.data.path;
  note.textContent = '';
  changed(true);
}

function schedulePreview(ms) {
  clearTimeout(previewTimer);
  previewTimer = setTimeout(preview, ms);
}

async function preview() {
  const seq = ++previewSeq;
  const width = validWidth(draft.paper_width) ? draft.paper_width : 48;
  const r = await post('/api/receipt-preview', { receipt: { paper_width: width, sections: draft.sections } });
  if (seq !== previewSeq) return;
  const el = $('#rc-preview');
  if (!r.ok) { el.textContent = explain(r.error); return; }
  el.style.width = `calc(${r.data.paper_width}ch + 22px)`;
  el.style.maxWidth = '100%';
  // The agent escapes every text it puts into the preview; the footer image comes from the dashboard folder.
  el.innerHTML = r.data.preview;
}

function validWidth(w) { return Number.isInteger(w) && w >= 1 && w <= 127; }

async function save() {
  const out = $('#rc-msg');
  if (!validWidth(draft.paper_width)) { msg(out, 'error', 'The paper width must be a whole number from 1 to 127 characters.'); return; }
  const bad = draft.sections.find((s) => s.type === 'empty_line' && (!Number.isInteger(s.count) || s.count < 0 || s.count > 20));
  if (bad) { msg(out, 'error', 'Empty lines: enter a count from 0 to 20.'); return; }
  const r = await put('/api/config', { receipt: { paper_width: draft.paper_width, sections: draft.sections } });
  if (!r.ok) { msg(out, 'error', explain(r.error)); return; }
  dirty = false;
  markDirty();
  msg(out, 'ok', 'Layout saved. New receipts print with it.');
  await ctx.reloadConfig();
}

async function testPrint() {
  const out = $('#rc-msg');
  if (dirty) { msg(out, 'info', 'Save the layout first: a test receipt prints with the saved layout.'); return; }
  msg(out, 'info', 'Printing a test receipt on every printer…');
  const r = await post('/api/test-print', undefined, { timeoutMs: 120000 });
  msg(out, r.ok ? 'ok' : 'error', r.ok ? 'Test receipt printed.' : explain(r.error));
  if (r.ok) toast('Test receipt printed.');
}
