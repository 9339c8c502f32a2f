// The views behind the #/ routes. Each draws into its root and may answer live events.
import { get, post, features, ApiError, token } from './api.js';
import { h, replace, note, basename, ago, when, toast, num } from './dom.js';
import { payload } from './live.js';
import { tasksView } from './tasks.js';
import { usageView } from './usage.js';

// Says what went wrong in words, for a failed load.
export function failure(e, retry) {
  const again = retry ? h('button', { class: 'secondary', onclick: retry }, 'Try again') : null;
  if (e instanceof ApiError && e.kind === 'unreachable')
    return note('error', 'The daemon cannot be reached', 'Check that it is running and that this phone is on its network. The page keeps trying.', again);
  if (e instanceof ApiError && e.kind === 'unauthorized') return note('error', 'The token was refused', null);
  return note('error', 'The daemon answered with an error', `${e.status ? `${e.status}: ` : ''}${e.message}`, again);
}

// Loads with `load`, draws with `draw`; keeps what is on screen when a later load fails.
export function loader(root, load, draw) {
  let shown = false, alive = true, seq = 0;
  const run = async () => {
    const mine = ++seq;
    try {
      const data = await load();
      if (!alive || mine !== seq) return;
      shown = true;
      draw(data);
    } catch (e) {
      if (!alive || mine !== seq) return;
      if (!shown) replace(root, failure(e, run));
      else toast(e.message);
    }
  };
  if (!shown) replace(root, h('p', { class: 'empty' }, 'Loading…'));
  run();
  return { reload: run, stop: () => { alive = false; } };
}

const agentBadge = (t) => h('span', { class: `badge agent-${t}` }, t);

// --- runs started here -------------------------------------------------------------------------

const watched = new Map();
export function runFinished(p) {
  if (!p || !watched.has(p.runId)) return;
  watched.delete(p.runId);
  const exit = p.exitCode !== null && p.exitCode !== undefined ? ` (exit ${p.exitCode})` : '';
  toast(`Run ${String(p.runId).slice(0, 8)}: ${p.status}${exit}`);
}

// --- sessions ----------------------------------------------------------------------------------

function sessionsView(root, { live }) {
  const list = h('ul', { class: 'list sessions' });
  let sessions = [];
  const draw = () => {
    sessions.sort((a, b) => Date.parse(b.updatedAt) - Date.parse(a.updatedAt));
    if (!sessions.length)
      return replace(root, note('info', 'No sessions yet',
        'The daemon lists the conversations of Claude Code, Codex, OpenCode and tidewright found in their logs on the computer. Start one there and it shows up here.'));
    replace(list, sessions.map((s) => h('li', {},
      h('a', { class: 'item', href: `#/session/${encodeURIComponent(s.id)}`, 'data-session': s.id },
        h('div', { class: 'item-head' },
          s.isActive ? h('span', { class: 'dot', title: 'An agent process is running here' }) : null,
          h('strong', { class: 'grow' }, s.threadName || basename(s.cwd) || s.id),
          h('span', { class: 'muted' }, ago(s.updatedAt))),
        h('div', { class: 'item-sub' }, agentBadge(s.agentType),
          s.messageCount !== undefined ? h('span', { class: 'muted' }, `${s.messageCount} messages`) : null,
          h('span', { class: 'muted path' }, s.cwd || 'no working directory'))))));
    replace(root, h('h2', {}, 'Sessions'), list);
  };
  const l = loader(root, () => get('/sessions'), (r) => { sessions = r.sessions || []; draw(); });
  let timer = setInterval(l.reload, 15000);
  return {
    dispose() { l.stop(); clearInterval(timer); },
    onEvent(ev) {
      const p = payload(ev);
      if (ev.type === 'session.message') {
        const s = sessions.find((x) => x.id === p.sessionId);
        if (s) {
          s.updatedAt = new Date().toISOString();
          if (typeof s.messageCount === 'number') s.messageCount++;
          draw();
        } else l.reload();
      } else if (ev.type === 'session.state') {
        const s = sessions.find((x) => x.id === p.sessionId);
        if (s) { s.isActive = !!p.isActive; draw(); }
      } else if (ev.type === 'session.new' || ev.type === 'reset' || ev.type === 'tick') l.reload();
    },
  };
}

// --- one session -------------------------------------------------------------------------------

async function pictureData(file) {
  // Re-encoded as JPEG (the daemon saves attachments as .jpg), at most 2048 px a side, so that
  // a phone photo fits the request limit.
  const bitmap = await createImageBitmap(file);
  const scale = Math.min(1, 2048 / Math.max(bitmap.width, bitmap.height));
  const canvas = document.createElement('canvas');
  canvas.width = Math.round(bitmap.width * scale);
  canvas.height = Math.round(bitmap.height * scale);
  canvas.getContext('2d').drawImage(bitmap, 0, 0, canvas.width, canvas.height);
  const blob = await new Promise((r) => canvas.toBlob(r, 'image/jpeg', 0.85));
  const url = await new Promise((resolve, reject) => {
    const fr = new FileReader();
    fr.onload = () => resolve(fr.result);
    fr.onerror = reject;
    fr.readAsDataURL(blob);
  });
  return String(url).replace(/^data:[^,]*,/, '');
}

function sessionView(root, { args }) {
  const id = args[0] || '';
  const log = h('ol', { class: 'messages', 'aria-live': 'polite' });
  let session = null;
  const bubble = (m) => h('li', { class: `msg ${m.role === 'user' ? 'user' : 'assistant'}` },
    h('span', { class: 'who' }, m.role), h('div', { class: 'text' }, m.text));
  const addMessage = (m, fresh) => {
    log.querySelector('.empty')?.remove();
    const el = bubble(m);
    if (fresh) el.classList.add('fresh');
    log.append(el);
    const nearEnd = window.innerHeight + window.scrollY >= document.body.scrollHeight - el.offsetHeight - 250;
    if (nearEnd) window.scrollTo(0, document.body.scrollHeight);
  };

  // The follow-up form.
  const text = h('textarea', { rows: 2, placeholder: 'Send a follow-up…', 'aria-label': 'Message' });
  const file = h('input', { type: 'file', accept: 'image/*', hidden: true });
  const preview = h('div', { class: 'preview' });
  let image = null;
  file.addEventListener('change', async () => {
    const f = file.files[0];
    replace(preview);
    image = null;
    if (!f) return;
    try {
      image = await pictureData(f);
      const url = URL.createObjectURL(f);
      replace(preview, h('img', { src: url, alt: 'Picture to send' }),
        h('button', { type: 'button', class: 'secondary', onclick: () => { image = null; file.value = ''; replace(preview); } }, 'Remove'));
    } catch {
      toast('That picture cannot be read');
    }
  });
  const sendBtn = h('button', { type: 'submit' }, 'Send');
  const status = h('p', { class: 'muted send-status' });
  const send = async (approvals) => {
    const body = { message: text.value.trim() };
    if (!body.message) return;
    if (image) body.imageData = image;
    if (approvals) body.approvals = approvals;
    sendBtn.disabled = true;
    status.textContent = 'Sending…';
    try {
      const r = await post(`/sessions/${encodeURIComponent(id)}/messages`, body);
      if (r && r.runId) watched.set(r.runId, id);
      status.textContent = r && r.runId ? `Sent. The agent is running (run ${String(r.runId).slice(0, 8)}); tool calls that need permission will ask here.` : 'Sent. The agent is running.';
      text.value = '';
      image = null;
      file.value = '';
      replace(preview);
    } catch (e) {
      if (e.status === 501 && approvals) {
        // This agent cannot hand its permission prompts to the daemon.
        replace(status, `${e.message}. `, h('button', { type: 'button', class: 'secondary', onclick: () => send(null) },
          'Send anyway (the agent decides by its own settings)'));
      } else if (e.status === 413) {
        status.textContent = 'Too large: the message with its picture must stay under 2 MiB.';
      } else {
        status.textContent = `Not sent: ${e.message}`;
      }
    } finally {
      sendBtn.disabled = false;
    }
  };
  const form = h('form', { class: 'compose', onsubmit: (e) => { e.preventDefault(); send('remote'); } },
    text, preview,
    h('div', { class: 'row' },
      h('button', { type: 'button', class: 'secondary', onclick: () => file.click() }, 'Picture'), file,
      h('span', { class: 'grow' }), sendBtn),
    status);

  const l = loader(root, () => get(`/sessions/${encodeURIComponent(id)}`), (s) => {
    const first = !session;
    const known = session ? session.recentMessages.length : 0;
    session = s;
    if (first) {
      replace(log, s.recentMessages.length ? s.recentMessages.map(bubble) : h('li', { class: 'empty' }, 'No messages in this session yet.'));
      replace(root,
        h('a', { class: 'back', href: '#/sessions' }, '‹ Sessions'),
        h('h2', {}, s.threadName || basename(s.cwd) || s.id),
        h('p', { class: 'item-sub' }, agentBadge(s.agentType), s.isActive ? h('span', { class: 'dot' }) : null,
          h('span', { class: 'muted' }, s.cwd || ''), h('span', { class: 'muted' }, `updated ${ago(s.updatedAt)}`)),
        log, form);
      window.scrollTo(0, document.body.scrollHeight); // the latest messages and the reply box
    } else if (s.recentMessages.length > known) {
      // Polling: what the snapshot has beyond what is shown.
      for (const m of s.recentMessages.slice(known)) addMessage(m, true);
    }
  });
  const onFail = () => {};
  return {
    dispose() { l.stop(); },
    onEvent(ev) {
      const p = payload(ev);
      if (ev.type === 'session.message' && p.sessionId === id && p.message) {
        if (session) session.recentMessages.push(p.message);
        addMessage(p.message, true);
      } else if (ev.type === 'tick' || ev.type === 'reset') {
        if (ev.type === 'reset') session = null;
        l.reload().catch(onFail);
      }
    },
  };
}

// --- runs --------------------------------------------------------------------------------------

function runsView(root) {
  const draw = (r) => {
    const runs = r.runs || [];
    if (!runs.length)
      return replace(root, h('h2', {}, 'Runs'), note('info', 'No runs yet', 'A run is an agent started by the daemon for a follow-up message. Send one from a session.'));
    replace(root, h('h2', {}, 'Runs'), h('ul', { class: 'list' }, runs.map((x) => h('li', { class: 'item', 'data-run': x.runId },
      h('div', { class: 'item-head' }, h('span', { class: `badge status-${x.status}` }, x.status),
        h('a', { class: 'grow', href: `#/session/${encodeURIComponent(x.sessionId)}` }, `${x.agentType} · ${String(x.sessionId).slice(0, 12)}`),
        h('span', { class: 'muted' }, ago(x.startedAt))),
      h('div', { class: 'item-sub muted' },
        `approvals: ${x.approvals}`,
        x.finishedAt ? ` · took ${Math.max(0, Math.round((Date.parse(x.finishedAt) - Date.parse(x.startedAt)) / 1000))} s` : ' · running',
        x.exitCode !== null && x.exitCode !== undefined ? ` · exit ${x.exitCode}` : '')))));
  };
  const l = loader(root, async () => {
    try { return await get('/runs'); } catch (e) {
      if (e.kind === 'missing') return { missing: true };
      throw e;
    }
  }, (r) => (r.missing ? replace(root, h('h2', {}, 'Runs'), note('info', 'This daemon does not list runs',
    'It is older than the web client: follow-ups still work, but their runs and approvals are not shown.')) : draw(r)));
  return {
    dispose() { l.stop(); },
    onEvent(ev) { if (/^run\.|^approval\.|^reset$|^tick$/.test(ev.type)) l.reload(); },
  };
}

// --- processes ---------------------------------------------------------------------------------

function processesView(root) {
  let all = false;
  const host = location.hostname;
  const draw = (r) => {
    const procs = r.processes || [];
    const shown = all ? procs : procs.filter((p) => p.ports.length || p.agentType);
    const toggle = h('label', { class: 'check' }, h('input', { type: 'checkbox', checked: all, onchange: (e) => { all = e.target.checked; draw(r); } }), ` all ${procs.length} processes`);
    replace(root, h('div', { class: 'row' }, h('h2', { class: 'grow' }, 'Processes'), toggle),
      shown.length ? h('ul', { class: 'list' }, shown.map((p) => h('li', { class: 'item' },
        h('div', { class: 'item-head' }, p.agentType ? agentBadge(p.agentType) : null, h('strong', { class: 'grow' }, p.name), h('span', { class: 'muted' }, `pid ${p.pid}`)),
        p.cwd ? h('div', { class: 'item-sub muted' }, p.cwd) : null,
        p.ports.length ? h('div', { class: 'ports' }, [...new Set(p.ports)].map((port) =>
          h('a', { href: `http://${host}:${port}`, target: '_blank', rel: 'noopener noreferrer' }, `:${port}`))) : null)))
        : note('info', 'No agents or servers running', 'Processes that listen on a port or that are agents show here; tick "all" to see every process.'));
  };
  const l = loader(root, () => get('/processes'), draw);
  const timer = setInterval(l.reload, 5000);
  return { dispose() { l.stop(); clearInterval(timer); } };
}

// --- repositories ------------------------------------------------------------------------------

function reposView(root) {
  const path = h('input', { type: 'text', placeholder: '/path/to/repository', 'aria-label': 'Repository path' });
  const form = h('form', { class: 'row', onsubmit: async (e) => {
    e.preventDefault();
    if (!path.value.trim()) return;
    try {
      await post('/repos/watch', { path: path.value.trim() });
      toast('Added: its state shows within 10 s');
      path.value = '';
      setTimeout(l.reload, 10500);
    } catch (err) { toast(`Not added: ${err.message}`); }
  } }, path, h('button', { type: 'submit' }, 'Watch'));
  const draw = (r) => {
    const repos = r.repos || [];
    replace(root, h('h2', {}, 'Repositories'),
      repos.length ? h('ul', { class: 'list' }, repos.map((x) => h('li', { class: 'item' },
        h('div', { class: 'item-head' }, h('strong', { class: 'grow' }, basename(x.path)),
          h('span', { class: `badge ${x.dirty ? 'status-waiting' : 'status-finished'}` }, x.dirty ? 'changes' : 'clean')),
        h('div', { class: 'item-sub' }, h('span', { class: 'branch' }, x.branch),
          x.ahead ? h('span', {}, `↑${x.ahead}`) : null, x.behind ? h('span', {}, `↓${x.behind}`) : null,
          h('span', { class: 'muted' }, x.path)),
        x.lastCommitMsg ? h('div', { class: 'item-sub muted' }, `${x.lastCommitMsg} · ${ago(x.lastCommitTime)}`) : null)))
        : note('info', 'No repositories watched', 'Add the top folder of a git repository on the computer to see its branch and changes here.'),
      form);
  };
  const l = loader(root, () => get('/repos'), draw);
  const timer = setInterval(l.reload, 10000);
  return { dispose() { l.stop(); clearInterval(timer); } };
}

// --- search ------------------------------------------------------------------------------------

function searchView(root, { args }) {
  const q = h('input', { type: 'search', placeholder: 'Search conversations', value: args[0] || '', 'aria-label': 'Search text' });
  const out = h('div', {});
  const run = async () => {
    const text = q.value.trim();
    if (!text) return replace(out);
    history.replaceState(null, '', `#/search/${encodeURIComponent(text)}`);
    replace(out, h('p', { class: 'empty' }, 'Searching…'));
    try {
      const r = await get(`/search?q=${encodeURIComponent(text)}&limit=50`, { timeout: 40000 });
      const results = r.results || [];
      replace(out, results.length ? h('ul', { class: 'list' }, results.map((x) => h('li', {},
        h('a', { class: 'item', href: `#/session/${encodeURIComponent(x.id)}` },
          h('div', { class: 'item-head' }, agentBadge(x.agentType), h('strong', { class: 'grow' }, x.sessionName || x.id)),
          h('div', { class: 'item-sub muted' }, x.cwd || ''),
          h('p', { class: 'snippet' }, x.snippet)))))
        : note('info', `Nothing found for “${text}”`, 'Search looks through the Claude Code and Codex conversation logs on the computer, ignoring case.'));
    } catch (e) { replace(out, failure(e, run)); }
  };
  replace(root, h('h2', {}, 'Search'), h('form', { class: 'row', onsubmit: (e) => { e.preventDefault(); run(); } }, q, h('button', { type: 'submit' }, 'Search')), out);
  if (q.value) run();
  return {};
}

// --- settings ----------------------------------------------------------------------------------

function settingsView(root, { live }) {
  const info = h('dl', { class: 'facts' });
  const l = loader(info, () => get('/status'), (s) => replace(info,
    h('dt', {}, 'Daemon'), h('dd', {}, `${location.host} · version ${s.version}`),
    h('dt', {}, 'Updates'), h('dd', {}, { stream: 'live event stream', poll: 'live, by long polling', snapshot: 'asked every few seconds (this daemon has no event journal)' }[live.mode] || live.mode),
    h('dt', {}, 'Approvals'), h('dd', {}, features.approvals === false ? 'not offered by this daemon' : 'asked on this page'),
    h('dt', {}, 'Checked'), h('dd', {}, when(new Date().toISOString()))));
  replace(root, h('h2', {}, 'Settings'), info,
    h('p', { class: 'muted' }, 'This device keeps the pairing token in its browser storage. Forget it on a phone you hand on; to lock out every device, delete the token file on the computer and restart the daemon.'),
    h('button', { class: 'deny', onclick: () => { token.forget(); location.hash = ''; location.reload(); } }, 'Forget the token on this device'));
  return { dispose() { l.stop(); } };
}

export const views = {
  sessions: sessionsView,
  session: sessionView,
  runs: runsView,
  tasks: tasksView,
  usage: usageView,
  processes: processesView,
  repos: reposView,
  search: searchView,
  settings: settingsView,
};
export { num };
