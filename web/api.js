// Talking to the daemon: every request carries the pairing token in the Authorization header,
// never in a URL. The token stays on this device (localStorage) until the user forgets it.

const KEY = 'mosswell.token';

export const token = {
  get: () => localStorage.getItem(KEY),
  set: (t) => localStorage.setItem(KEY, t),
  forget: () => localStorage.removeItem(KEY),
};

// A pairing link is /app#token=<token>; the token is taken and the fragment cleared at once,
// so it is neither kept in the history nor shown on the screen.
export function takeTokenFromUrl() {
  const m = /(?:^#|&)token=([^&]*)/.exec(location.hash);
  if (!m) return false;
  let t = '';
  try { t = decodeURIComponent(m[1]).trim(); } catch { t = ''; }
  history.replaceState(null, '', location.pathname + location.search + '#/sessions');
  if (!t) return false;
  token.set(t);
  return true;
}

export class ApiError extends Error {
  constructor(kind, status, message) {
    super(message);
    this.kind = kind; // 'unauthorized' | 'unreachable' | 'missing' | 'http'
    this.status = status;
  }
}

const listeners = new Set();
// Called with 'ok', 'unauthorized' or 'unreachable' after each request, so that the shell can
// say when the daemon cannot be reached or no longer takes the token.
export function onHealth(fn) { listeners.add(fn); }
function health(state) { for (const fn of listeners) fn(state); }

export function authHeaders(extra) {
  return { Authorization: `Bearer ${token.get() || ''}`, ...extra };
}

export async function request(method, path, body, { signal, timeout = 15000 } = {}) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeout);
  signal?.addEventListener('abort', () => ctl.abort());
  let res;
  try {
    res = await fetch(path, {
      method,
      headers: authHeaders(body !== undefined ? { 'Content-Type': 'application/json' } : {}),
      body: body !== undefined ? JSON.stringify(body) : undefined,
      cache: 'no-store',
      signal: ctl.signal,
    });
  } catch (e) {
    clearTimeout(timer);
    if (signal?.aborted) throw e;
    health('unreachable');
    throw new ApiError('unreachable', 0, 'The daemon cannot be reached.');
  }
  clearTimeout(timer);
  const text = await res.text().catch(() => '');
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch { data = null; }
  if (res.status === 401) {
    health('unauthorized');
    throw new ApiError('unauthorized', 401, 'The daemon does not accept this token.');
  }
  health('ok');
  if (!res.ok) {
    const msg = (data && typeof data.error === 'string' && data.error) || text || `HTTP ${res.status}`;
    throw new ApiError(res.status === 404 && !text ? 'missing' : 'http', res.status, msg);
  }
  return data;
}

export const get = (path, opts) => request('GET', path, undefined, opts);
export const post = (path, body, opts) => request('POST', path, body, opts);
export const patch = (path, body, opts) => request('PATCH', path, body, opts);
export const del = (path, opts) => request('DELETE', path, undefined, opts);

// Which of the newer routes this daemon has (an older one answers a bare 404).
export const features = { events: null, approvals: null, runs: null };
