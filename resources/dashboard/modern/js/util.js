// Small DOM and formatting helpers shared by the views.

export function esc(v) {
  return String(v ?? '').replace(/[&<>"']/g, (c) =>
    ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

// Replaces an element's HTML only when it changed, so periodic refreshes never flicker
// and never disturb focus or scroll position.
export function setHTML(el, html) {
  if (el.__html !== html) {
    el.innerHTML = html;
    el.__html = html;
  }
}

export function money(n) {
  const v = typeof n === 'number' ? n : Number(n);
  return Number.isFinite(v) ? `$${v.toFixed(2)}` : '';
}

export function when(text) {
  if (!text) return '—';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return esc(text);
  return d.toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' });
}

export function epochTime(sec) {
  if (!sec) return '—';
  return new Date(sec * 1000).toLocaleString([], { dateStyle: 'medium', timeStyle: 'medium' });
}

export function duration(sec) {
  if (sec == null || sec < 0) return '—';
  const d = Math.floor(sec / 86400), h = Math.floor((sec % 86400) / 3600), m = Math.floor((sec % 3600) / 60);
  if (d) return `${d}d ${h}h ${m}m`;
  if (h) return `${h}h ${m}m`;
  if (m) return `${m}m ${Math.floor(sec % 60)}s`;
  return `${Math.floor(sec)}s`;
}

let toastTimer = null;
export function toast(text) {
  const el = document.getElementById('toast');
  el.textContent = text;
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, 5000);
}

export function msg(el, kind, text) {
  if (!el) return;
  if (!text) { el.hidden = true; el.textContent = ''; return; }
  el.hidden = false;
  el.className = `msg msg-${kind}`;
  el.textContent = text;
}

export function hex4(n) {
  return n == null || n < 0 ? '' : Number(n).toString(16).padStart(4, '0');
}

export function parseHexId(text) {
  const t = String(text ?? '').trim().replace(/^0x/i, '');
  if (t === '') return -1;
  if (!/^[0-9a-f]{1,4}$/i.test(t)) return NaN;
  return parseInt(t, 16);
}
