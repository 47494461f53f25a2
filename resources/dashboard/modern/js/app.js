// Dashboard entry: tabs, the shared state (configuration and status) and the refresh loop.
import { get } from './api.js';
import { $, $$ } from './util.js';
import * as status from './status.js';
import * as pairing from './pairing.js';
import * as orders from './orders.js';
import * as printers from './printers.js';
import * as receipt from './receipt.js';
import * as settings from './settings.js';

const STATUS_INTERVAL_MS = 4000;

export const state = {
  config: null,      // last configuration read (key masked)
  status: null,      // last status report
  offline: false,
  tab: 'status',
  listeners: new Set(),
};

export function onChange(fn) { state.listeners.add(fn); }
function emit(what) { for (const fn of state.listeners) fn(what); }

export function isPaired(cfg = state.config) {
  return !!(cfg && cfg.server && cfg.server.url && cfg.server.restaurant_id);
}

export async function reloadConfig() {
  const r = await get('/api/config');
  if (r.ok && r.data) {
    state.config = r.data;
    emit('config');
  }
  return r;
}

const views = { status, orders, printers, receipt, settings };

export function showTab(name) {
  state.tab = name;
  for (const b of $$('.tabs button')) b.setAttribute('aria-selected', String(b.dataset.tab === name));
  const pairingShown = name === 'status' && state.config && !isPaired() && !pairing.skipped();
  $('#view-pairing').hidden = !pairingShown;
  for (const [key, view] of Object.entries(views)) {
    const el = $(`#view-${key}`);
    el.hidden = key !== name || pairingShown;
    if (!el.hidden && view.shown) view.shown();
  }
  if (pairingShown) pairing.shown();
  if (location.hash !== `#${name}`) history.replaceState(null, '', `#${name}`);
}

function setOffline(offline) {
  if (state.offline === offline) return;
  state.offline = offline;
  $('#offline').hidden = !offline;
  emit('offline');
  if (!offline) reloadConfig().then(() => showTab(state.tab));
}

async function refreshStatus() {
  const r = await get('/api/status', { timeoutMs: 60000 });
  if (r.offline) {
    setOffline(true);
  } else if (r.ok) {
    setOffline(false);
    state.status = r.data;
    emit('status');
  }
}

async function loop() {
  await refreshStatus();
  setTimeout(loop, STATUS_INTERVAL_MS);
}

async function start() {
  for (const b of $$('.tabs button')) b.addEventListener('click', () => showTab(b.dataset.tab));
  window.addEventListener('hashchange', () => {
    const name = location.hash.replace('#', '');
    if (views[name] && name !== state.tab) showTab(name);
  });
  const ctx = { state, onChange, reloadConfig, showTab, isPaired };
  for (const v of [status, pairing, orders, printers, receipt, settings]) v.init(ctx);
  const first = await reloadConfig();
  if (first.offline) setOffline(true);
  const wanted = location.hash.replace('#', '');
  showTab(views[wanted] ? wanted : 'status');
  loop();
}

start();
