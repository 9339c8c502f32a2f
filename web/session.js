// One session: its messages (the agent's as Markdown), new ones as they arrive, and the form
// that sends a follow-up.
import { get, post, ApiError } from './api.js';
import { h, replace, note, basename, ago, toast } from './dom.js';
import { payload } from './live.js';
import { renderMarkdown } from './markdown.js';
import { loader, agentBadge, agentName, rememberSent, watchRun, runEnding, runOutput, stopButton } from './shared.js';

// The daemon keeps this many characters of a message; a message that long was cut there.
const KEPT_CHARS = 4000;
// Longer messages are folded, with a button to read the rest.
const FOLD_CHARS = 1500;
const FOLD_LINES = 30;

function messageBody(m) {
  const text = String(m.text ?? '');
  const body = h('div', { class: 'text' });
  if (m.role === 'user') {
    body.setAttribute('dir', 'auto');
    body.classList.add('plain');
    body.textContent = text;
  } else {
    body.classList.add('md');
    body.append(renderMarkdown(text));
  }
  const parts = [body];
  if ([...text].length >= KEPT_CHARS)
    parts.push(h('p', { class: 'cut' }, `Cut here: the daemon keeps the first ${KEPT_CHARS.toLocaleString()} characters of a message. The rest is in the agent's log on the computer.`));
  if (text.length > FOLD_CHARS || text.split('\n').length > FOLD_LINES) {
    body.classList.add('folded');
    const more = h('button', { type: 'button', class: 'secondary small more', 'aria-expanded': 'false', onclick: () => {
      const open = body.classList.toggle('folded');
      more.setAttribute('aria-expanded', String(!open));
      more.textContent = open ? 'Read the rest' : 'Show less';
    } }, 'Read the rest');
    parts.push(more);
  }
  return parts;
}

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

// A failed send in words: what happened, and what to do about it.
function sendFailure(e, session) {
  const agent = agentName(session?.agentType);
  if (e instanceof ApiError && e.kind === 'unreachable')
    return ['The daemon cannot be reached', 'Check that the computer is awake and mosswell-daemon runs there, then send again. Your message is still in the box.'];
  if (e.status === 404)
    return ['This session is no longer on the computer', 'Its log was moved or deleted. Go back to the sessions and pick another.'];
  if (e.status === 413) return ['Too large', 'The message with its picture must stay under 2 MiB. Remove the picture or pick a smaller one.'];
  if (e.status === 503) return ['The daemon is busy', `It said: ${e.message}. Wait a moment, then send again.`];
  if (/could not start agent/i.test(e.message)) {
    const missing = /no such file|os error 2|not found|ENOENT/i.test(e.message);
    return [`The daemon could not start ${agent} on the computer`, missing
      ? `The ${agent} program was not found there. Install it on the computer (the daemon looks in ~/.local/bin, ~/.cargo/bin, /opt/homebrew/bin and /usr/local/bin), then send again.`
      : `Check that ${agent} starts in a terminal on the computer, then send again.`, e.message];
  }
  if (e.status === 501) return [`${agent} sessions cannot be continued from here`, e.message];
  return ['Not sent', 'The daemon answered with an error. Try again; if it keeps failing, look at the daemon\'s log on the computer.', e.message];
}

export function sessionView(root, { args }) {
  const id = args[0] || '';
  const log = h('ol', { class: 'messages', 'aria-live': 'polite' });
  let session = null;
  const bubble = (m) => h('li', { class: `msg ${m.role === 'user' ? 'user' : 'assistant'}` },
    h('span', { class: 'who' }, m.role), messageBody(m));
  const addMessage = (m, fresh) => {
    log.querySelector('.empty')?.remove();
    const el = bubble(m);
    if (fresh) el.classList.add('fresh');
    log.append(el);
    const nearEnd = window.innerHeight + window.scrollY >= document.body.scrollHeight - el.offsetHeight - 250;
    if (nearEnd) window.scrollTo(0, document.body.scrollHeight);
  };

  // The follow-up form.
  const text = h('textarea', { rows: 2, placeholder: 'Send a follow-up…', 'aria-label': 'Message', onkeydown: (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); form.requestSubmit(); }
  } });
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
  const status = h('div', { class: 'muted send-status', role: 'status' });
  // While a run of this page or a turn at the keyboard is going.
  const working = h('span', { class: 'working', hidden: true }, 'Working…');
  let runId = null;        // the run this page started last, while it runs
  const otherRuns = new Set();  // other runs of this session seen starting
  let turnGoing = false;
  let turnTimer = 0;
  const showWorking = () => { working.hidden = !(runId || otherRuns.size || turnGoing); };
  const runEnded = async (p) => {
    const mine = p.runId === runId;
    otherRuns.delete(p.runId);
    if (mine) runId = null;
    showWorking();
    if (!mine) return;
    // The run's record says what was denied; the event alone does not.
    let run = p;
    try { run = await get(`/runs/${encodeURIComponent(p.runId)}`); } catch { /* the event's words */ }
    const words = runEnding(run);
    replace(status, h('span', {}, words.charAt(0).toUpperCase() + words.slice(1)),
      run.status === 'failed' ? runOutput(p.runId, true) : null);
  };
  // Present from the start, so that screen readers announce what is put in it.
  const problem = h('div', { class: 'send-error', role: 'alert' });
  const showProblem = (title, hint, detail, ...actions) => {
    status.textContent = '';
    replace(problem, h('p', { class: 'send-error-title' }, title), hint ? h('p', {}, hint) : null,
      detail ? h('p', { class: 'muted' }, `The daemon said: ${detail}`) : null,
      actions.length ? h('div', { class: 'row wrap' }, actions) : null);
    problem.scrollIntoView({ block: 'nearest' });
  };
  const send = async (approvals) => {
    const body = { message: text.value.trim() };
    if (!body.message) return;
    if (image) body.imageData = image;
    if (approvals) body.approvals = approvals;
    sendBtn.disabled = true;
    replace(problem);
    status.textContent = 'Sending…';
    try {
      const r = await post(`/sessions/${encodeURIComponent(id)}/messages`, body);
      if (r && r.runId) {
        watchRun(r.runId, session?.threadName || basename(session?.cwd) || 'The run');
        rememberSent(r.runId, body.message);
        runId = r.runId;
        showWorking();
        replace(status, h('span', {}, body.approvals ? 'Sent. The agent is running; tool calls that need permission will ask here. ' : 'Sent. The agent is running. '),
          stopButton(r.runId));
      } else status.textContent = 'Sent. The agent is running.';
      text.value = '';
      image = null;
      file.value = '';
      replace(preview);
    } catch (e) {
      if (e.status === 501 && approvals) {
        // This agent cannot hand its permission prompts to the daemon.
        showProblem(`${agentName(session?.agentType)} cannot ask this page for permission`, `${e.message}. It can still run, deciding by its own settings on the computer.`, null,
          h('button', { type: 'button', class: 'secondary', onclick: () => send(null) }, 'Send anyway'));
      } else {
        const [title, hint, detail] = sendFailure(e, session);
        showProblem(title, hint, detail, e.status === 404 ? h('a', { class: 'button', href: '#/sessions' }, 'Back to the sessions') : null);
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
    status, problem);

  const gone = (e) => {
    if (!(e instanceof ApiError) || e.status !== 404) return false;
    replace(root, h('a', { class: 'back', href: '#/sessions' }, '‹ Sessions'), h('h1', {}, 'Session not found'),
      note('error', 'This session is no longer on the computer',
        'Its log was moved or deleted, or the link is from another computer. The sessions list shows the ones the daemon knows now.',
        h('a', { class: 'button', href: '#/sessions' }, 'Back to the sessions')));
    return true;
  };
  const l = loader(root, () => get(`/sessions/${encodeURIComponent(id)}`), (s) => {
    const first = !session;
    const known = session ? session.recentMessages.length : 0;
    session = s;
    if (first) {
      replace(log, s.recentMessages.length ? s.recentMessages.map(bubble) : h('li', { class: 'empty' }, 'No messages in this session yet.'));
      replace(root,
        h('a', { class: 'back', href: '#/sessions' }, '‹ Sessions'),
        h('h1', { dir: 'auto' }, s.threadName || basename(s.cwd) || s.id),
        h('p', { class: 'item-sub' }, agentBadge(s.agentType), s.isActive ? h('span', { class: 'dot', title: 'An agent process is running here' }) : null, working,
          h('span', { class: 'muted path' }, s.cwd || ''), h('span', { class: 'muted' }, `updated ${ago(s.updatedAt)}`)),
        log, form);
      window.scrollTo(0, document.body.scrollHeight); // the latest messages and the reply box
    } else if (s.recentMessages.length > known) {
      // Polling: what the snapshot has beyond what is shown.
      for (const m of s.recentMessages.slice(known)) addMessage(m, true);
    }
  }, gone);
  return {
    dispose() { l.stop(); clearTimeout(turnTimer); },
    onEvent(ev) {
      const p = payload(ev);
      if (ev.type === 'session.message' && p.sessionId === id && p.message) {
        if (session) session.recentMessages.push(p.message);
        addMessage(p.message, true);
        // A person's message at the keyboard starts a turn; the agent's end of turn ends it.
        // Without the agent's hooks no end of turn is told: a quiet minute ends it too.
        if (p.message.role === 'user' && !runId) turnGoing = true;
        clearTimeout(turnTimer);
        if (turnGoing) turnTimer = setTimeout(() => { turnGoing = false; showWorking(); }, 60000);
        showWorking();
      } else if (ev.type === 'session.turn' && p.sessionId === id) {
        turnGoing = false;
        showWorking();
      } else if (ev.type === 'run.started' && p.sessionId === id && p.status === 'running') {
        if (p.runId !== runId) otherRuns.add(p.runId);
        showWorking();
      } else if (ev.type === 'run.finished' && p.runId && (p.runId === runId || otherRuns.has(p.runId))) {
        runEnded(p);
      } else if (ev.type === 'tick' || ev.type === 'reset') {
        if (ev.type === 'reset') session = null;
        l.reload();
      }
    },
  };
}
