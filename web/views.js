// The views behind the #/ routes. Each draws into its root and may answer live events.
import { get, post, features, token } from './api.js';
import { h, replace, note, basename, ago, when, toast } from './dom.js';
import { payload } from './live.js';
import { loader, failure, agentBadge, sentFor } from './shared.js';
import { sessionView } from './session.js';
import { tasksView } from './tasks.js';
import { usageView } from './usage.js';
import { pushSettings, forgetPushToken } from './push.js';

// --- sessions ----------------------------------------------------------------------------------

function sessionsView(root, { live }) {
  const list = h('ul', { class: 'list sessions' });
  let sessions = [];
  const draw = () => {
    sessions.sort((a, b) => Date.parse(b.updatedAt) - Date.parse(a.updatedAt));
    if (!sessions.length)
      return replace(root, h('h1', {}, 'Sessions'), note('info', 'No sessions yet',
        'The daemon lists the conversations of Claude Code, Codex, OpenCode and tidewright found in their logs on the computer. Start one there and it shows up here.'));
    replace(list, sessions.map((s) => h('li', {},
      h('a', { class: 'item', href: `#/session/${encodeURIComponent(s.id)}`, 'data-session': s.id },
        h('div', { class: 'item-head' },
          s.isActive ? h('span', { class: 'dot', title: 'An agent process is running here' }) : null,
          h('strong', { class: 'grow', dir: 'auto' }, s.threadName || basename(s.cwd) || s.id),
          h('span', { class: 'muted' }, ago(s.updatedAt))),
        h('div', { class: 'item-sub' }, agentBadge(s.agentType),
          s.messageCount !== undefined ? h('span', { class: 'muted' }, `${s.messageCount} messages`) : null,
          h('span', { class: 'muted path' }, s.cwd || 'no working directory'))))));
    replace(root, h('h1', {}, 'Sessions'), list);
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

// --- runs --------------------------------------------------------------------------------------

const RUN_STATUS = { running: 'running', waiting: 'waiting for you', finished: 'finished', failed: 'failed' };
const RUN_APPROVALS = { remote: 'tool calls asked on this page', cli: 'tool calls decided by the agent\'s own settings' };

function runsView(root) {
  const draw = (r) => {
    const runs = r.runs || [];
    if (!runs.length)
      return replace(root, h('h1', {}, 'Runs'), note('info', 'No runs yet', 'A run is an agent the daemon started for a message sent from this page. Send one from a session.'));
    const byId = new Map((r.sessions || []).map((s) => [s.id, s]));
    replace(root, h('h1', {}, 'Runs'), h('ul', { class: 'list' }, runs.map((x) => {
      const s = byId.get(x.sessionId);
      const project = s ? (s.threadName || basename(s.cwd)) : 'a session no longer listed';
      const sent = sentFor(x.runId);
      const took = x.finishedAt ? `took ${Math.max(0, Math.round((Date.parse(x.finishedAt) - Date.parse(x.startedAt)) / 1000))} s` : null;
      const exit = x.exitCode !== null && x.exitCode !== undefined && x.exitCode !== 0 ? `exit code ${x.exitCode}` : null;
      return h('li', {}, h('a', { class: 'item', 'data-run': x.runId, href: `#/session/${encodeURIComponent(x.sessionId)}` },
        h('div', { class: 'item-head' }, h('span', { class: `badge status-${x.status}` }, RUN_STATUS[x.status] || x.status),
          h('strong', { class: 'grow', dir: 'auto' }, project),
          h('span', { class: 'muted' }, ago(x.startedAt))),
        sent ? h('p', { class: 'snippet', dir: 'auto' }, sent) : null,
        h('div', { class: 'item-sub muted' }, agentBadge(x.agentType),
          h('span', {}, [RUN_APPROVALS[x.approvals] || x.approvals, took, exit].filter(Boolean).join(' · ')))));
    })));
  };
  const l = loader(root, async () => {
    try {
      // The sessions name each run's project.
      const [runs, sessions] = await Promise.all([get('/runs'), get('/sessions').catch(() => ({ sessions: [] }))]);
      return { ...runs, sessions: sessions.sessions };
    } catch (e) {
      if (e.kind === 'missing') return { missing: true };
      throw e;
    }
  }, (r) => (r.missing ? replace(root, h('h1', {}, 'Runs'), note('info', 'This daemon does not list runs',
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
    replace(root, h('div', { class: 'row' }, h('h1', { class: 'grow' }, 'Processes'), toggle),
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
    replace(root, h('h1', {}, 'Repositories'),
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
          h('div', { class: 'item-head' }, agentBadge(x.agentType), h('strong', { class: 'grow', dir: 'auto' }, x.sessionName || x.id)),
          h('div', { class: 'item-sub muted' }, h('span', { class: 'path' }, x.cwd || '')),
          h('p', { class: 'snippet', dir: 'auto' }, x.snippet)))))
        : note('info', `Nothing found for “${text}”`, 'Search looks through the Claude Code and Codex conversation logs on the computer, ignoring case.'));
    } catch (e) { replace(out, failure(e, run)); }
  };
  replace(root, h('h1', {}, 'Search'), h('form', { class: 'row', onsubmit: (e) => { e.preventDefault(); run(); } }, q, h('button', { type: 'submit' }, 'Search')), out);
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
  replace(root, h('h1', {}, 'Settings'), info, pushSettings(),
    h('p', { class: 'muted' }, 'This device keeps the pairing token in its browser storage. Forget it on a phone you hand on; to lock out every device, delete the token file on the computer and restart the daemon.'),
    h('button', { class: 'deny', onclick: async () => { token.forget(); await forgetPushToken(); location.hash = ''; location.reload(); } }, 'Forget the token on this device'));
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
