// The shell: pairing, the views behind the #/ routes, the approvals banner shown on every view,
// and what the page says when the daemon cannot be reached or no longer takes the token.
import { token, takeTokenFromUrl, get, post, onHealth, features, ApiError } from './api.js';
import { h, replace, note, basename, toast } from './dom.js';
import { Live, payload } from './live.js';
import { views } from './views.js';
import { runFinished } from './shared.js';

const $ = (id) => document.getElementById(id);
const live = new Live();
let current = null; // { name, dispose?, onEvent? }
let blocked = false; // an unauthorized or unpaired screen is up

const MODES = {
  stream: ['live', 'Live'],
  poll: ['live', 'Live (polling)'],
  snapshot: ['slow', 'Refreshing every few seconds'],
  offline: ['down', 'Daemon unreachable'],
  unauthorized: ['down', 'Token refused'],
  connecting: ['slow', 'Connecting…'],
};
let offline = false; // the last request could not reach the daemon
function showMode(mode) {
  if (offline && mode !== 'unauthorized') mode = 'offline';
  const [cls, text] = MODES[mode] || MODES.connecting;
  const el = $('conn');
  el.className = `conn ${cls}`;
  el.textContent = text;
}

function route() {
  const hash = location.hash.replace(/^#\/?/, '');
  const [name, ...rest] = hash.split('/');
  return { name: views[name] ? name : 'sessions', args: rest.map((s) => decodeURIComponent(s)) };
}

function render() {
  if (blocked) return;
  const { name, args } = route();
  current?.dispose?.();
  const root = $('view');
  root.replaceChildren();
  showTab(name === 'session' ? 'sessions' : name);
  current = { name, ...(views[name](root, { args, live }) || {}) };
  document.title = `Mosswell · ${name[0].toUpperCase()}${name.slice(1)}`;
}

// The strip of tabs scrolls sideways on a narrow screen: the current one is marked and brought
// into view (the strip alone scrolls, never the page).
function showTab(name) {
  const nav = $('nav');
  for (const a of nav.querySelectorAll('a')) {
    const on = a.dataset.view === name;
    a.classList.toggle('active', on);
    if (on) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  const active = nav.querySelector('a.active');
  if (!active || nav.hidden) return;
  const left = active.offsetLeft - nav.offsetLeft, right = left + active.offsetWidth;
  if (left < nav.scrollLeft || right > nav.scrollLeft + nav.clientWidth)
    nav.scrollLeft = Math.max(0, left - (nav.clientWidth - active.offsetWidth) / 2);
}

// --- screens that replace the whole page ---------------------------------------------------------

function tokenForm() {
  const input = h('input', { type: 'password', placeholder: 'Pairing token', autocomplete: 'off', 'aria-label': 'Pairing token' });
  const form = h('form', { class: 'row', onsubmit: (e) => {
    e.preventDefault();
    if (!input.value.trim()) return;
    token.set(input.value.trim());
    location.hash = '#/sessions';
    location.reload();
  } }, input, h('button', { type: 'submit' }, 'Pair'));
  return form;
}

function showBlocking(kind, title, detail, ...actions) {
  blocked = true;
  current?.dispose?.();
  current = null;
  $('nav').hidden = true;
  $('approvals').hidden = true;
  replace($('view'), screenNote(kind, title, detail, ...actions));
}

// A note that is the whole screen: its title is the page's heading.
function screenNote(kind, title, detail, ...actions) {
  const box = note(kind, title, detail, ...actions);
  box.querySelector('.note-title').replaceWith(h('h1', { class: 'note-title' }, title));
  return box;
}

function showUnpaired() {
  showBlocking('info', 'This browser is not paired with a daemon yet',
    'On the computer that runs mosswell-daemon, run "mosswell-daemon pair" and scan the QR code it prints, ' +
    'or open the link it prints. You can also paste the pairing token (~/.kestrin/pairing-token) here.',
    tokenForm());
  showMode('connecting');
  $('conn').textContent = 'Not paired';
}

function showUnauthorized() {
  if (blocked) return;
  showBlocking('error', 'The daemon does not accept this device\'s token',
    'The token is wrong, or the daemon was given a new one (its pairing-token file was replaced). ' +
    'Run "mosswell-daemon pair" on the computer and scan the new code, or paste the new token.',
    tokenForm(),
    h('button', { class: 'secondary', onclick: () => { token.forget(); location.reload(); } }, 'Forget the old token'));
  showMode('unauthorized');
}

function start() {
  $('nav').hidden = false;
  window.addEventListener('hashchange', render);
  live.on((ev) => {
    if (ev.type === 'live.mode') return showMode(ev.mode);
    const t = ev.type || '';
    if (t.startsWith('approval.') || t === 'reset' || t === 'tick') approvals.refresh();
    if (t === 'run.finished') runFinished(payload(ev));
    current?.onEvent?.(ev);
  });
  render();
  approvals.refresh();
  live.start();
  setInterval(() => approvals.refresh(), 30000);
}

// The page's own files kept by a service worker (where the browser has them: a secure context),
// so that a reload while the daemon is down still shows the page, saying so.
function keepShell() {
  if (!('serviceWorker' in navigator)) return;
  navigator.serviceWorker.register('/app/sw.js', { scope: '/app' }).catch(() => {});
}

async function boot() {
  keepShell();
  takeTokenFromUrl();
  // A pairing link opened in a tab that already shows the page changes only the fragment.
  window.addEventListener('hashchange', () => { if (/(?:^#|&)token=/.test(location.hash) && takeTokenFromUrl()) location.reload(); });
  onHealth((state) => {
    if (state === 'unauthorized') return showUnauthorized();
    if (blocked || offline === (state === 'unreachable')) return;
    offline = state === 'unreachable';
    showMode(live.mode);
  });
  if (!token.get()) return showUnpaired();
  showMode('connecting');
  for (let attempt = 0; ; attempt++) {
    try {
      await get('/status');
      return start();
    } catch (e) {
      if (e instanceof ApiError && e.kind === 'unauthorized') return; // the health hook shows it
      replace($('view'), screenNote('error', 'The daemon cannot be reached',
        `Nothing answers at ${location.host}. Is mosswell-daemon running on the computer, and is this ` +
        'phone on the same network (or the same VPN)? Trying again every few seconds…',
        h('button', { onclick: () => location.reload() }, 'Try now')));
      await new Promise((r) => setTimeout(r, Math.min(10000, 2000 * (attempt + 1))));
    }
  }
}

// --- pending approvals, shown above every view -------------------------------------------------

function inputDetails(tool, input) {
  const parts = [];
  if (!input || typeof input !== 'object') return parts;
  // Each block scrolls inside itself when long, so it takes the focus for the keyboard.
  if (typeof input.command === 'string') parts.push(h('pre', { class: 'cmd', tabindex: '0' }, input.command));
  const file = input.file_path || input.path || input.notebook_path;
  if (typeof file === 'string') parts.push(h('p', { class: 'file' }, file));
  const edits = Array.isArray(input.edits) ? input.edits : typeof input.old_string === 'string' ? [input] : [];
  if (edits.length) {
    const lines = [];
    for (const e of edits) {
      for (const l of String(e.old_string ?? '').split('\n')) lines.push(h('span', { class: 'del' }, `- ${l}\n`));
      for (const l of String(e.new_string ?? '').split('\n')) lines.push(h('span', { class: 'add' }, `+ ${l}\n`));
    }
    parts.push(h('pre', { class: 'diff', tabindex: '0' }, lines));
  } else if (typeof input.content === 'string') {
    parts.push(h('pre', { class: 'diff', tabindex: '0' }, input.content.split('\n').slice(0, 40).map((l) => h('span', { class: 'add' }, `+ ${l}\n`))));
  }
  if (!parts.length) parts.push(h('pre', { class: 'cmd', tabindex: '0' }, JSON.stringify(input, null, 2).slice(0, 2000)));
  return parts;
}

const approvals = {
  busy: false,
  async refresh() {
    if (blocked || features.approvals === false || this.busy) return;
    this.busy = true;
    try {
      const r = await get('/approvals');
      features.approvals = true;
      this.render(r.approvals || []);
    } catch (e) {
      if (e instanceof ApiError && e.kind === 'missing') {
        features.approvals = false; // a daemon without remote approvals
        $('approvals').hidden = true;
      }
    } finally {
      this.busy = false;
    }
  },
  render(list) {
    const box = $('approvals');
    box.hidden = list.length === 0;
    replace(box, list.map((a) => this.card(a)));
  },
  card(a) {
    const status = h('span', { class: 'muted' });
    const decide = async (decision) => {
      for (const b of buttons) b.disabled = true;
      try {
        await post(`/approvals/${encodeURIComponent(a.id)}`, { decision });
        toast(decision === 'allow' ? `Allowed ${a.toolName}` : `Denied ${a.toolName}`);
      } catch (e) {
        toast(e.status === 409 ? 'Already decided or expired' : `Could not send: ${e.message}`);
      }
      this.refresh();
    };
    const buttons = [
      h('button', { class: 'allow', onclick: () => decide('allow') }, 'Allow'),
      h('button', { class: 'deny', onclick: () => decide('deny') }, 'Deny'),
    ];
    const left = Date.parse(a.expiresAt) - Date.now();
    if (left > 0) status.textContent = `denied by itself in ${Math.ceil(left / 60000)} min`;
    return h('article', { class: 'approval', 'data-id': a.id },
      h('p', { class: 'approval-head' }, h('strong', {}, a.toolName || 'Tool'), ' wants to run · ',
        h('a', { href: `#/session/${encodeURIComponent(a.sessionId)}` }, `${a.agentType || ''} ${basename(a.cwd)}`.trim())),
      inputDetails(a.toolName, a.toolInput),
      h('div', { class: 'row' }, buttons, status));
  },
};

boot();
