// Calls to the agent's local API. Every call resolves to {ok, status, data, error};
// it never throws, so a view can always show what went wrong in words.

const EXPLAIN = {
  'Activation failed': 'The setup code was not accepted. Check the code and try again.',
  'setup_code is required': 'Please enter the setup code shown in your ordering account.',
  'Print failed': 'The printer did not take the receipt. Check that it is on, has paper and is connected.',
  'Receipt render failed': 'The receipt could not be prepared for this printer.',
  'Invalid printer index': 'That printer no longer exists. Reload the page and try again.',
  "No matching items for this printer's categories": "None of this order's items belong to this printer's categories.",
  'Order not found': 'This order is not in the agent\'s order history.',
  'Not configured': 'The agent is not paired with an ordering account yet.',
  'Failed to fetch menu': 'The menu could not be fetched from the ordering service.',
  'Printer discovery failed': 'The printer search could not be completed.',
  'Missing request body': 'The request was empty.',
  'Invalid JSON': 'The request could not be read.',
  'Forbidden': 'The agent refused the request.',
  'Not found': 'The agent does not know this request. Is the agent up to date?',
};

export function explain(error) {
  if (!error) return 'Something went wrong.';
  const more = EXPLAIN[error];
  return more ? `${error}: ${more}` : error;
}

export async function api(method, path, body, { timeoutMs = 30000 } = {}) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), timeoutMs);
  const init = { method, signal: ctrl.signal, headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  try {
    const res = await fetch(path, init);
    let data = null;
    const text = await res.text();
    if (text) {
      try { data = JSON.parse(text); } catch { data = null; }
    }
    if (!res.ok) {
      const error = data && typeof data.error === 'string' ? data.error : `HTTP ${res.status}`;
      return { ok: false, status: res.status, data, error };
    }
    return { ok: true, status: res.status, data, error: null };
  } catch (e) {
    const error = e.name === 'AbortError'
      ? 'The agent took too long to answer.'
      : 'The print agent is not answering.';
    return { ok: false, status: 0, data: null, error, offline: true };
  } finally {
    clearTimeout(timer);
  }
}

export const get = (path, opts) => api('GET', path, undefined, opts);
export const post = (path, body, opts) => api('POST', path, body, opts);
export const put = (path, body, opts) => api('PUT', path, body, opts);
