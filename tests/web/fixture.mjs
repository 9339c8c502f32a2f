// A real daemon over fixture logs in a temporary HOME, for the browser tests and the page benchmark.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const iso = (daysAgo, hh = 10) => {
  const d = new Date(Date.now() - daysAgo * 86400000);
  d.setUTCHours(hh, 0, 0, 0);
  return d.toISOString();
};

export function claudeLine(role, text, extra = {}) {
  return JSON.stringify({ type: role, message: { role, content: text }, ...extra }) + '\n';
}

// HOME with two Claude Code sessions in a git project, a Codex session, usage over several days.
export function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mosswellweb'));
  const project = path.join(home, 'work', 'garden');
  fs.mkdirSync(path.join(project, 'src'), { recursive: true });
  execFileSync('git', ['init', '-q', '-b', 'main', project]);
  fs.writeFileSync(path.join(project, 'README.md'), 'garden\n');
  execFileSync('git', ['-C', project, '-c', 'user.name=t', '-c', 'user.email=t@t', 'add', '.']);
  execFileSync('git', ['-C', project, '-c', 'user.name=t', '-c', 'user.email=t@t', 'commit', '-qm', 'Plant the first beds']);
  fs.writeFileSync(path.join(project, 'notes.txt'), 'uncommitted\n');
  fs.mkdirSync(path.join(home, '.kestrin'), { recursive: true });
  fs.writeFileSync(path.join(home, '.kestrin', 'relay-url'), 'http://127.0.0.1:9');

  const dir = path.join(home, '.claude', 'projects', project.replaceAll('/', '-'));
  fs.mkdirSync(dir, { recursive: true });
  const said = { 0: 'I will read the plant list first.', 1: 'Added `src/water.ts` with a schedule per bed.',
    3: 'Tests for the schedule pass (12 of 12).', 7: 'Beds now carry a sun exposure.', 12: 'Moved the seed data to JSON.', 20: 'Set up the project.' };
  const usage = (days, inT, outT) => ({ cwd: project, timestamp: iso(days),
    message: { role: 'assistant', content: said[days], usage: { input_tokens: inT, output_tokens: outT, cache_read_input_tokens: 10, cache_creation_input_tokens: 5 } } });
  let a = '';
  for (const [d, i, o] of [[20, 600, 120], [12, 3000, 1500], [7, 400, 100], [3, 2500, 900], [1, 800, 200]])
    a += JSON.stringify({ type: 'assistant', ...usage(d, i, o) }) + '\n';
  a += claudeLine('user', 'Add a watering schedule to the garden app', { cwd: project, timestamp: iso(0, 9) });
  a += JSON.stringify({ type: 'assistant', ...usage(0, 1200, 340) }) + '\n';
  a += claudeLine('user', 'Also show the frost warnings', { cwd: project, timestamp: iso(0, 9) });
  a += claudeLine('assistant', 'The schedule is in src/water.ts; frost warnings come next.', { cwd: project, timestamp: iso(0, 10) });
  const sessionA = '7d1c2b9e-5a40-4c1e-9f6b-1a2b3c4d5e6f';
  fs.writeFileSync(path.join(dir, `${sessionA}.jsonl`), a);
  const sessionB = '0a9b8c7d-1111-4222-8333-444455556666';
  fs.writeFileSync(path.join(dir, `${sessionB}.jsonl`),
    claudeLine('user', 'Rename the seed catalogue module', { cwd: project, timestamp: iso(2) }) +
    claudeLine('assistant', 'Renamed seeds.ts to catalogue.ts.', { cwd: project, timestamp: iso(2) }));
  const past = new Date(Date.now() - 2 * 86400000);
  fs.utimesSync(path.join(dir, `${sessionB}.jsonl`), past, past);

  const day = new Date();
  const cdir = path.join(home, '.codex', 'sessions', String(day.getUTCFullYear()), String(day.getUTCMonth() + 1).padStart(2, '0'), String(day.getUTCDate()).padStart(2, '0'));
  fs.mkdirSync(cdir, { recursive: true });
  const codexId = '019a0000-aaaa-7bbb-8ccc-dddddddddddd';
  fs.writeFileSync(path.join(cdir, `rollout-x-${codexId}.jsonl`),
    JSON.stringify({ type: 'session_meta', payload: { id: codexId, cwd: project, timestamp: iso(1) } }) + '\n' +
    JSON.stringify({ type: 'response_item', timestamp: iso(1), payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'Why is the compost test flaky?' }] } }) + '\n' +
    JSON.stringify({ type: 'response_item', timestamp: iso(1), payload: { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'It depends on the clock; I pinned it.' }] } }) + '\n');
  fs.writeFileSync(path.join(home, '.codex', 'session_index.jsonl'),
    JSON.stringify({ id: codexId, thread_name: LONG_TITLE }) + '\n');
  const long = longSession(home);
  // The claude the daemon runs for a follow-up (it looks in ~/.local/bin first).
  fs.mkdirSync(path.join(home, '.local', 'bin'), { recursive: true });
  fs.copyFileSync(new URL('./claude-standin.py', import.meta.url), path.join(home, '.local', 'bin', 'claude'));
  fs.chmodSync(path.join(home, '.local', 'bin', 'claude'), 0o755);
  return { home, project, sessionA, sessionB, codexId, logA: path.join(dir, `${sessionA}.jsonl`), ...long };
}

// What a phone must still show within its width: long names, paths and tokens, code, a table,
// right-to-left text, emoji, HTML that must stay text, and a message longer than the daemon keeps.
export const TOKEN = 'tok_' + 'a1B2c3D4e5'.repeat(60).slice(0, 596);
export const RTL = 'שלום עולם, זו הודעה בעברית עם מספר 42 ושם קובץ.';
export const LONG_TITLE = 'Investigate why the nightly compost-temperature export 🌡️ keeps timing out on the staging cluster when the archive exceeds the size limit';
const LONG_ANSWER = [
  '# Findings',
  'The export *times out* because **every bed** is read twice. See [the tracker](https://example.org/issues/42) and [this](javascript:alert(1)).',
  '### Steps',
  '1. Read the beds once',
  '2. Stream the rows',
  '- first point 🌱',
  '- second point with `inline code`',
  '',
  '```ts',
  'export function exportBeds(beds: Bed[]): string {',
  `  const key = "${TOKEN}";`,
  '  return beds.map((b) => b.name).join(",");',
  '}',
  '```',
  '',
  '| bed | sun | water per week | note |',
  '| --- | --- | --- | --- |',
  `| north | partial | 12 l | ${TOKEN.slice(0, 120)} |`,
  '| south | full | 20 l | fine |',
  '',
  RTL,
  '',
  'Raw HTML stays text: <img src=x onerror="window.__injected=1"><script>window.__injected=2</script><b>not bold</b>',
].join('\n');

function longSession(home) {
  const project = path.join(home, 'work', 'clients', 'the-very-long-named-customer-organisation', 'compost-temperature-export-service-with-an-unreasonably-long-folder-name');
  fs.mkdirSync(project, { recursive: true });
  execFileSync('git', ['init', '-q', '-b', 'feature/compost-temperature-export-times-out-when-the-archive-is-large', project]);
  fs.writeFileSync(path.join(project, 'README.md'), 'compost\n');
  execFileSync('git', ['-C', project, '-c', 'user.name=t', '-c', 'user.email=t@t', 'add', '.']);
  execFileSync('git', ['-C', project, '-c', 'user.name=t', '-c', 'user.email=t@t', 'commit', '-qm',
    'Stream the compost temperature rows instead of reading every bed twice, which timed out on the staging cluster']);
  const dir = path.join(home, '.claude', 'projects', project.replaceAll('/', '-'));
  fs.mkdirSync(dir, { recursive: true });
  const sessionLong = '5e5e5e5e-2222-4333-8444-555566667777';
  const at = new Date(Date.now() - 3600000).toISOString();
  const huge = Array.from({ length: 120 }, (_, i) => `Line ${i + 1}: the export walked bed ${i} and wrote its readings.`).join('\n');
  fs.writeFileSync(path.join(dir, `${sessionLong}.jsonl`),
    claudeLine('user', `Why does the export in ${project}/src/export/temperature.ts fail? The key is ${TOKEN} 🤔 ${RTL}`, { cwd: project, timestamp: at }) +
    claudeLine('assistant', LONG_ANSWER, { cwd: project, timestamp: at }) +
    claudeLine('assistant', huge, { cwd: project, timestamp: at }));
  const past = new Date(Date.now() - 3600000);
  fs.utimesSync(path.join(dir, `${sessionLong}.jsonl`), past, past);
  return { longProject: project, sessionLong };
}

export async function startDaemon(daemonPath, home, port = 0) {
  port = port || await freePort();
  const env = { ...process.env, HOME: home, MOSSWELL_BIND_ADDR: `127.0.0.1:${port}`, MOSSWELL_TLS_BIND_ADDR: `127.0.0.1:${port + 1}`, NO_COLOR: '1', MOSSWELL_LOG: 'warn' };
  const child = spawn(daemonPath, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15000;
  for (;;) {
    try { const r = await fetch(`${base}/app`); if (r.ok) break; } catch { /* not yet */ }
    if (Date.now() > deadline) throw new Error('the daemon did not start');
    await sleep(100);
  }
  const token = fs.readFileSync(path.join(home, '.kestrin', 'pairing-token'), 'utf8').trim();
  const api = async (method, p, body) => {
    const r = await fetch(base + p, { method, headers: { Authorization: `Bearer ${token}`, ...(body ? { 'Content-Type': 'application/json' } : {}) }, body: body ? JSON.stringify(body) : undefined });
    const text = await r.text();
    return { status: r.status, body: text ? JSON.parse(text) : null };
  };
  return { child, port, base, token, env, api, stop: () => new Promise((r) => {
    if (child.exitCode !== null || child.signalCode !== null) return r();
    child.once('exit', r);
    child.kill('SIGTERM');
  }) };
}

// Debian's chromium with the flags a test needs: nothing reaches beyond this machine.
export async function launch(pwModule, profileDir, extra = {}) {
  const { chromium } = (await import(path.join(pwModule, 'index.js'))).default ?? (await import(path.join(pwModule, 'index.js')));
  return chromium.launchPersistentContext(profileDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    ...extra,
  });
}
