// What several views use: loading with a readable failure, the agent badge, and the runs this
// page started. Views import this module; it imports no view.
import { ApiError, get, post } from './api.js';
import { h, replace, note, toast } from './dom.js';

// Says what went wrong in words, for a failed load.
export function failure(e, retry) {
  const again = retry ? h('button', { class: 'secondary', onclick: retry }, 'Try again') : null;
  if (e instanceof ApiError && e.kind === 'unreachable')
    return note('error', 'The daemon cannot be reached', 'Check that it is running and that this phone is on its network. The page keeps trying.', again);
  if (e instanceof ApiError && e.kind === 'unauthorized') return note('error', 'The token was refused', null);
  return note('error', 'The daemon answered with an error', `${e.status ? `${e.status}: ` : ''}${e.message}`, again);
}

// Loads with `load`, draws with `draw`; keeps what is on screen when a later load fails.
// `fail` may draw its own note for an error (return true when it did).
export function loader(root, load, draw, fail) {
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
      if (!shown) { if (!fail?.(e)) replace(root, failure(e, run)); }
      else toast(e.message);
    }
  };
  if (!shown) replace(root, h('p', { class: 'empty' }, 'Loading…'));
  run();
  return { reload: run, stop: () => { alive = false; } };
}

export const AGENTS = { claude: 'Claude Code', codex: 'Codex', opencode: 'OpenCode', tidewright: 'tidewright' };
export const agentName = (t) => AGENTS[t] || t || 'the agent';
export const agentBadge = (t) => h('span', { class: `badge agent-${t}` }, t);

// --- runs started from this page ---------------------------------------------------------------

// What was sent for each run, so that the Runs view can say it (the daemon keeps no message text
// with a run). Kept on this device, the newest few only.
const SENT_KEY = 'mosswell.sent';
const SENT_KEEP = 50;
function sentMap() {
  try { return JSON.parse(localStorage.getItem(SENT_KEY)) || {}; } catch { return {}; }
}
export function rememberSent(runId, message) {
  const all = Object.entries(sentMap());
  all.push([runId, String(message).slice(0, 200)]);
  try { localStorage.setItem(SENT_KEY, JSON.stringify(Object.fromEntries(all.slice(-SENT_KEEP)))); } catch { /* full: not kept */ }
}
export const sentFor = (runId) => sentMap()[runId];

const watched = new Map();
export const watchRun = (runId, label) => watched.set(runId, label);
export function runFinished(p) {
  if (!p || !watched.has(p.runId)) return;
  const label = watched.get(p.runId);
  watched.delete(p.runId);
  toast(`${label}: ${runEnding(p)}`);
}

// How a run ended, in words: its status, its exit code, and the tools that were denied.
export function runEnding(run) {
  const exit = run.exitCode !== null && run.exitCode !== undefined && run.exitCode !== 0 ? ` (exit ${run.exitCode})` : '';
  const said = { finished: 'the agent finished', failed: `the agent failed${exit}`, stopped: 'the agent was stopped' }[run.status] || `the agent ${run.status}${exit}`;
  const denied = run.deniedCount ? `; it was denied ${run.denied?.length ? run.denied.join(', ') : `${run.deniedCount} tool calls`}` : '';
  return `${said}${denied}.`;
}

// A button that stops a running run.
export function stopButton(runId, after) {
  const b = h('button', { type: 'button', class: 'deny small', onclick: async () => {
    b.disabled = true;
    try {
      await post(`/runs/${encodeURIComponent(runId)}/stop`);
      b.textContent = 'Stopping…';
      after?.();
    } catch (e) {
      b.disabled = false;
      toast(e.status === 409 ? 'It had already ended' : `Not stopped: ${e.message}`);
    }
  } }, 'Stop');
  return b;
}

// What a run wrote (the last 64 KiB the daemon keeps), fetched when opened.
export function runOutput(runId, open) {
  const pre = h('pre', { class: 'run-output', tabindex: '0' });
  const box = h('details', { class: 'run-output-box' }, h('summary', {}, 'What the agent printed'), pre);
  const load = async () => {
    pre.textContent = 'Loading…';
    try {
      const r = await get(`/runs/${encodeURIComponent(runId)}`);
      pre.textContent = r.output || '(nothing)';
    } catch (e) { pre.textContent = `Not loaded: ${e.message}`; }
  };
  box.addEventListener('toggle', () => { if (box.open && !pre.dataset.loaded) { pre.dataset.loaded = '1'; load(); } });
  if (open) box.open = true;
  return box;
}
