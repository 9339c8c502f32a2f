// The views behind the #/ routes. Each draws into its root and may answer live events.
import { get, post, features, token } from './api.js';
import { h, replace, note, basename, ago, when, toast } from './dom.js';
import { payload } from './live.js';
import { loader, failure, agentBadge, agentName, sentFor, rememberSent, watchRun, runOutput, stopButton } from './shared.js';
import { sessionView } from './session.js';
import { tasksView } from './tasks.js';
import { usageView } from './usage.js';
import { pushSettings, forgetPushToken } from './push.js';

// --- sessions ----------------------------------------------------------------------------------

// The agents a session can be started for from here, and whether they can ask this page before
// using a tool.
const STARTABLE = [['claude', true], ['codex', false], ['opencode', false]];

// "New session": an agent, a folder the daemon knows (registered repositories and the sessions'
// folders), the first message, and whether tool calls are asked here.
function newSessionForm(folders) {
  const agent = h('select', { 'aria-label': 'Agent', name: 'agent' },
    STARTABLE.map(([t]) => h('option', { value: t }, agentName(t))));
  const folder = h('select', { 'aria-label': 'Folder', name: 'cwd' },
    folders.map((f) => h('option', { value: f }, `${basename(f)} — ${f}`)));
  const message = h('textarea', { rows: 3, placeholder: 'What should the agent do?', 'aria-label': 'First message', onkeydown: (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); form.requestSubmit(); }
  } });
  const remote = h('input', { type: 'checkbox', checked: true, name: 'remote' });
  const remoteLabel = h('label', { class: 'check' }, remote, ' Ask me here before it uses a tool');
  const syncRemote = () => {
    const can = STARTABLE.find(([t]) => t === agent.value)?.[1];
    remote.disabled = !can;
    if (!can) remote.checked = false;
    remoteLabel.title = can ? '' : `${agentName(agent.value)} decides by its own settings on the computer`;
  };
  agent.addEventListener('change', syncRemote);
  syncRemote();
  const startBtn = h('button', { type: 'submit' }, 'Start');
  const status = h('p', { class: 'muted send-status', role: 'status' });
  const problem = h('div', { class: 'send-error', role: 'alert' });
  const form = h('form', { class: 'compose new-session', onsubmit: async (e) => {
    e.preventDefault();
    const body = { agentType: agent.value, cwd: folder.value, message: message.value.trim() };
    if (!body.message || !body.cwd) return;
    if (remote.checked) body.approvals = 'remote';
    startBtn.disabled = true;
    replace(problem);
    status.textContent = 'Starting…';
    try {
      const run = await post('/runs', body);
      watchRun(run.runId, basename(body.cwd));
      rememberSent(run.runId, body.message);
      message.value = '';
      status.textContent = '';
      replace(status, `Started ${agentName(body.agentType)} in ${basename(body.cwd)}. The session shows in the list once the agent has written its first message. `,
        h('a', { href: '#/runs' }, 'Follow the run'));
    } catch (err) {
      status.textContent = '';
      replace(problem, h('p', { class: 'send-error-title' }, 'Not started'), h('p', {}, err.message));
    } finally {
      startBtn.disabled = false;
    }
  } },
  h('div', { class: 'row wrap' }, agent, folder), message,
  h('div', { class: 'row wrap' }, remoteLabel, h('span', { class: 'grow' }), startBtn), status, problem);
  if (!folders.length)
    return note('info', 'No folder to start in', 'Register a repository under Repos, or start a session on the computer: its folder is offered here.');
  return form;
}

// The folders a new session may start in, registered repositories first.
async function knownFolders(sessions) {
  const repos = await get('/repos').then((r) => r.repos || []).catch(() => []);
  const seen = new Set();
  const out = [];
  for (const f of [...repos.map((r) => r.path), ...sessions.map((s) => s.cwd)])
    if (f && !seen.has(f)) { seen.add(f); out.push(f); }
  return out;
}

function sessionsView(root, { live }) {
  const list = h('ul', { class: 'list sessions' });
  let sessions = [];
  const starter = h('details', { class: 'new-session-box' }, h('summary', {}, 'New session'), h('div', {}));
  starter.addEventListener('toggle', async () => {
    if (!starter.open) return;
    const body = starter.lastChild;
    replace(body, h('p', { class: 'empty' }, 'Loading the folders…'));
    replace(body, newSessionForm(await knownFolders(sessions)));
    body.querySelector('textarea')?.focus();
  });
  const head = h('div', { class: 'row wrap' }, h('h1', { class: 'grow' }, 'Sessions'));
  const draw = () => {
    sessions.sort((a, b) => Date.parse(b.updatedAt) - Date.parse(a.updatedAt));
    if (!sessions.length)
      return replace(root, head, starter, note('info', 'No sessions yet',
        'The daemon lists the conversations of Claude Code, Codex, OpenCode and tidewright found in their logs on the computer. Start one with "New session", or on the computer, and it shows up here.'));
    replace(list, sessions.map((s) => h('li', {},
      h('a', { class: 'item', href: `#/session/${encodeURIComponent(s.id)}`, 'data-session': s.id },
        h('div', { class: 'item-head' },
          s.isActive ? h('span', { class: 'dot', title: 'An agent process is running here' }) : null,
          h('strong', { class: 'grow', dir: 'auto' }, s.threadName || basename(s.cwd) || s.id),
          h('span', { class: 'muted' }, ago(s.updatedAt))),
        s.firstMessage ? h('p', { class: 'snippet', dir: 'auto' }, s.firstMessage) : null,
        h('div', { class: 'item-sub' }, agentBadge(s.agentType),
          s.messageCount !== undefined ? h('span', { class: 'muted' }, `${s.messageCount} messages`) : null,
          h('span', { class: 'muted path' }, s.cwd || 'no working directory'))))));
    replace(root, head, starter, list);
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

const RUN_STATUS = { running: 'running', waiting: 'waiting for you', finished: 'finished', failed: 'failed', stopped: 'stopped' };
const RUN_APPROVALS = { remote: 'asks here before tools', cli: 'tools by the agent\'s own settings' };

function runsView(root) {
  const draw = (r) => {
    const runs = r.runs || [];
    if (!runs.length)
      return replace(root, h('h1', {}, 'Runs'), note('info', 'No runs yet', 'A run is an agent the daemon started for a message sent from this page: a follow-up in a session, or a new session.'));
    const byId = new Map((r.sessions || []).map((s) => [s.id, s]));
    replace(root, h('h1', {}, 'Runs'), h('ul', { class: 'list' }, runs.map((x) => {
      const s = x.sessionId ? byId.get(x.sessionId) : null;
      const project = (s && s.threadName) || basename(x.cwd || s?.cwd) || 'a session no longer listed';
      const said = x.message || sentFor(x.runId);
      const took = x.finishedAt ? `took ${Math.max(0, Math.round((Date.parse(x.finishedAt) - Date.parse(x.startedAt)) / 1000))} s` : null;
      const exit = x.exitCode !== null && x.exitCode !== undefined && x.exitCode !== 0 ? `exit code ${x.exitCode}` : null;
      const running = x.status === 'running' || x.status === 'waiting';
      const title = s ? h('a', { class: 'run-link', href: `#/session/${encodeURIComponent(x.sessionId)}` }, project) : h('span', {}, project);
      return h('li', {}, h('div', { class: 'item', 'data-run': x.runId },
        h('div', { class: 'item-head' }, h('span', { class: `badge status-${x.status}` }, RUN_STATUS[x.status] || x.status),
          h('strong', { class: 'grow', dir: 'auto' }, title),
          h('span', { class: 'muted' }, ago(x.startedAt))),
        said ? h('p', { class: 'snippet', dir: 'auto' }, x.newSession ? `New session: ${said}` : said) : null,
        x.deniedCount ? h('p', { class: 'denied' }, `Denied: ${x.denied.join(', ')}${x.deniedCount > x.denied.length ? ` and ${x.deniedCount - x.denied.length} more` : ''}`) : null,
        h('div', { class: 'item-sub muted' }, agentBadge(x.agentType),
          h('span', {}, [RUN_APPROVALS[x.approvals] || x.approvals, took, exit].filter(Boolean).join(' · '))),
        running ? h('div', { class: 'row' }, stopButton(x.runId)) : null,
        x.status === 'failed' ? runOutput(x.runId, true) : x.finishedAt ? runOutput(x.runId, false) : null));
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

// The text with each case-insensitive occurrence of `term` in a <mark>.
function marked(text, term) {
  const s = String(text ?? '');
  const lower = s.toLowerCase();
  const t = term.toLowerCase();
  // Lower-casing that changes a text's length would misplace the marks: then none.
  if (!t || lower.length !== s.length) return s;
  const out = [];
  let at = 0;
  for (let i = lower.indexOf(t); i >= 0; i = lower.indexOf(t, i + t.length)) {
    out.push(s.slice(at, i), h('mark', {}, s.slice(i, i + t.length)));
    at = i + t.length;
  }
  out.push(s.slice(at));
  return out;
}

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
          h('p', { class: 'snippet', dir: 'auto' }, marked(x.snippet, text))))))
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
