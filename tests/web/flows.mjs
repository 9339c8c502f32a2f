// The web client in headless Chromium against the real daemon over fixture logs: pairing from
// the URL `mosswell-daemon pair` prints, a wrong token, a line appended to a log arriving in the
// open session, a remote approval allowed from the page, the task board, the usage chart, and
// screenshots of every view at 390x844 in light and dark.
//
// Usage: node flows.mjs <mosswell-daemon> <playwright-core dir> <artifacts dir>
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { makeHome, startDaemon, launch, sleep, claudeLine } from './fixture.mjs';

const [daemonPath, pwModule, artifacts] = process.argv.slice(2);
fs.mkdirSync(artifacts, { recursive: true });
const results = [];
let failed = 0, passed = 0, skipped = 0;

async function check(name, fn) {
  const t0 = Date.now();
  try {
    const r = await fn();
    if (r && r.skip) { skipped++; console.log(`SKIP ${name}: ${r.skip}`); return; }
    passed++;
    console.log(`PASS ${name} (${Date.now() - t0} ms)${r && r.note ? `: ${r.note}` : ''}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.stack || e}`);
  }
}
const assert = (ok, msg) => { if (!ok) throw new Error(msg); };

// A raw request, so that the exact headers can be seen (fetch hides some and decompresses).
function raw(port, p, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: p, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
  });
}

const fx = makeHome();
const d = await startDaemon(daemonPath, fx.home);
let d2 = null;
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mosswell-chromium-'));
const ctx = await launch(pwModule, profile);
const violations = [];
const page = await ctx.newPage();
page.on('console', (m) => { if (/Content Security Policy|Refused to/.test(m.text())) violations.push(m.text()); });
const shot = async (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`) });

try {
  await check('page and assets are public, cached and locked down', async () => {
    const index = await raw(d.port, '/app', { 'Accept-Encoding': 'gzip' });
    assert(index.status === 200, `GET /app: ${index.status}`);
    assert(index.headers['content-encoding'] === 'gzip', 'index not gzip-encoded');
    const csp = index.headers['content-security-policy'] || '';
    assert(/default-src 'self'/.test(csp) && /script-src 'self'/.test(csp) && !/unsafe-inline/.test(csp), `CSP: ${csp}`);
    assert(index.headers['cache-control'] === 'no-cache' && index.headers.etag, 'index cache headers');
    const again = await raw(d.port, '/app', { 'If-None-Match': index.headers.etag });
    assert(again.status === 304 && again.body.length === 0, `conditional GET: ${again.status}`);
    const html = (await raw(d.port, '/app')).body.toString();
    assert(!/<script(?![^>]*\bsrc=)[^>]*>/.test(html) && !/\sstyle=|\son[a-z]+=/.test(html), 'inline script or style in the page');
    const asset = /src="(\/app\/[0-9a-f]{16}\/main\.js)"/.exec(html);
    assert(asset, 'main.js not under a content-hashed folder');
    const js = await raw(d.port, asset[1]);
    assert(js.status === 200 && /immutable/.test(js.headers['cache-control']) && /javascript/.test(js.headers['content-type']), 'asset headers');
    const stale = await raw(d.port, '/app/0000000000000000/main.js');
    assert(stale.status === 404, `a stale bundle answers ${stale.status}`);
    const api = await raw(d.port, '/sessions');
    assert(api.status === 401, `the API without a token answers ${api.status}`);
  });

  await check('a wrong token says so and offers to pair again', async () => {
    await page.goto(`${d.base}/app#token=not-the-token`);
    await page.getByText("The daemon does not accept this device's token").waitFor({ timeout: 5000 });
    assert(!page.url().includes('not-the-token'), 'the token stays in the address bar');
    await shot('wrong-token-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot('wrong-token-dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.getByRole('button', { name: 'Forget the old token' }).click();
    await page.getByText('This browser is not paired with a daemon yet').waitFor({ timeout: 5000 });
    await shot('unpaired-light');
  });

  await check('pairs from the URL that `mosswell-daemon pair` prints', async () => {
    const out = execFileSync(daemonPath, ['pair'], { env: d.env }).toString();
    const url = /http:\/\/\S+#token=\S+/.exec(out)?.[0];
    assert(url && url.startsWith(d.base), `pair printed no URL for this daemon:\n${out}`);
    await page.goto(url);
    await page.locator(`[data-session="${fx.sessionA}"]`).waitFor({ timeout: 15000 });
    const stored = await page.evaluate(() => localStorage.getItem('mosswell.token'));
    assert(stored === d.token, 'token not kept on the device');
    assert(!page.url().includes(d.token), 'the token stays in the address bar');
    // Newest first.
    const order = await page.locator('[data-session]').evaluateAll((els) => els.map((e) => e.dataset.session));
    assert(order.indexOf(fx.sessionA) < order.indexOf(fx.sessionB), `order ${order}`);
  });

  const events = (await d.api('GET', '/events')).status === 200;
  await check('a line appended to the log shows in the open session', async () => {
    await page.goto(`${d.base}/app#/session/${fx.sessionA}`);
    await page.getByText('frost warnings come next').waitFor({ timeout: 10000 });
    if (events) await page.locator('#conn.live').waitFor({ timeout: 5000 });
    const text = `Frost tonight: cover the beds before ${new Date().toISOString().slice(11, 19)} UTC`;
    const t0 = Date.now();
    fs.appendFileSync(fx.logA, claudeLine('assistant', text, { cwd: fx.project }));
    // With the event journal the line must arrive within 2 s; without it, the page polls the
    // session snapshot, which the daemon rebuilds every 5 s.
    await page.getByText(text).waitFor({ timeout: events ? 2000 : 15000 });
    return { note: `${Date.now() - t0} ms (${events ? 'events' : 'snapshot polling: this daemon has no /events'})` };
  });

  await check('a pending approval allowed from the page reaches the run', async () => {
    if ((await d.api('GET', '/approvals')).status === 404) {
      assert(await page.locator('#approvals').isHidden(), 'approvals banner shown on a daemon without approvals');
      return { skip: 'this daemon has no /approvals route (remote approvals not built in); the banner stays hidden' };
    }
    // The stand-in claude asks the hook about one Bash call and runs it only when allowed.
    const marker = path.join(fx.project, 'approved-from-phone');
    await page.goto(`${d.base}/app#/session/${fx.sessionA}`);
    await page.getByLabel('Message').fill('Mark it');
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByText('The agent is running').waitFor({ timeout: 5000 });
    const card = page.locator('.approval', { hasText: 'touch approved-from-phone' });
    await card.waitFor({ timeout: 10000 });
    await shot('approval-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot('approval-dark');
    await page.emulateMedia({ colorScheme: 'light' });
    assert(!fs.existsSync(marker), 'the tool ran before it was allowed');
    await card.getByRole('button', { name: 'Allow' }).click();
    for (let i = 0; i < 100 && !fs.existsSync(marker); i++) await sleep(100);
    assert(fs.existsSync(marker), 'the allowed tool call did not run');
    const runs = (await d.api('GET', '/runs')).body.runs;
    for (let i = 0; i < 50 && runs[0]?.status !== 'finished'; i++) { await sleep(100); runs.splice(0, runs.length, ...(await d.api('GET', '/runs')).body.runs); }
    assert(runs[0]?.approvals === 'remote' && runs[0]?.status === 'finished', JSON.stringify(runs[0]));
    await page.locator('#approvals').waitFor({ state: 'hidden', timeout: 5000 });
  });

  await check('a task is created and moved', async () => {
    await page.goto(`${d.base}/app#/tasks`);
    await page.getByText('The board is empty').waitFor({ timeout: 5000 });
    await page.getByLabel('Task title').fill('Order mulch for the north bed');
    await page.getByLabel('Task details').fill('Two bags, before Friday');
    await page.getByRole('button', { name: 'Add task' }).click();
    const card = page.locator('[data-column="backlog"] [data-task]', { hasText: 'Order mulch' });
    await card.waitFor({ timeout: 5000 });
    await card.getByRole('button', { name: 'In progress ›' }).click();
    await page.locator('[data-column="in_progress"] [data-task]', { hasText: 'Order mulch' }).waitFor({ timeout: 5000 });
    const tasks = (await d.api('GET', '/tasks')).body.tasks;
    assert(tasks.length === 1 && tasks[0].status === 'in_progress' && tasks[0].description === 'Two bags, before Friday', JSON.stringify(tasks));
    await d.api('POST', '/tasks', { title: 'Sharpen the shears' });
    await page.reload();
    await page.locator('[data-task]', { hasText: 'Sharpen the shears' }).waitFor({ timeout: 5000 });
  });

  await check('the usage chart is drawn from the daemon\'s numbers', async () => {
    let activity;
    for (let i = 0; i < 100; i++) {
      activity = (await d.api('GET', '/project-activity')).body;
      if (!activity.refreshing) break;
      await sleep(200);
    }
    assert(activity.projects.length >= 1, 'no project in the fixture activity');
    await page.goto(`${d.base}/app#/usage`);
    await page.locator('.usage').first().waitFor({ timeout: 10000 });
    await page.waitForFunction(() => !document.querySelector('[data-refreshing]'), null, { timeout: 10000 });
    for (const p of activity.projects) {
      const card = page.locator(`.usage[data-project="${p.projectPath}"]`);
      const drawn = await card.locator('svg.tokens rect').evaluateAll((rs) => rs.map((r) => [r.dataset.date, Number(r.dataset.value), Number(r.getAttribute('height'))]));
      const want = p.days.map((x) => [x.date, x.inputTokens + x.outputTokens + x.cacheTokens]);
      assert(JSON.stringify(drawn.map(([a, b]) => [a, b])) === JSON.stringify(want), `tokens drawn ${JSON.stringify(drawn)} vs ${JSON.stringify(want)}`);
      const max = Math.max(...want.map((w) => w[1]));
      for (const [, v, hgt] of drawn) assert(v === 0 ? hgt === 0 : Math.abs(hgt - Math.max(1.5, (v / max) * 62)) < 0.02, `bar height ${hgt} for ${v} of ${max}`);
      const msgs = await card.locator('svg.messages rect').evaluateAll((rs) => rs.map((r) => Number(r.dataset.value)));
      assert(JSON.stringify(msgs) === JSON.stringify(p.days.map((x) => x.messages)), 'messages drawn differ');
      const total = await card.locator('[data-total="tokens"]').textContent();
      assert(total.replace(/\D/g, '') === String(p.totalTokens), `total ${total} vs ${p.totalTokens}`);
      const totalM = await card.locator('[data-total="messages"]').textContent();
      assert(totalM.replace(/\D/g, '') === String(p.totalMessages), `messages total ${totalM} vs ${p.totalMessages}`);
    }
  });

  await d.api('POST', '/repos/watch', { path: fx.project });
  await check('screenshots of every view at 390x844, light and dark', async () => {
    await sleep(10500); // the repository monitor's cycle
    const viewsToShoot = [['sessions', '[data-session]'], [`session/${fx.sessionA}`, '.msg'], ['runs', 'h2'], ['tasks', '[data-task]'],
      ['usage', '.usage'], ['processes', 'h2'], ['repos', '.item'], ['search/compost', '.snippet, .note'], ['settings', '.facts dd']];
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [view, ready] of viewsToShoot) {
        await page.goto(`${d.base}/app#/${view}`);
        await page.locator(ready).first().waitFor({ timeout: 15000 });
        await sleep(300);
        await shot(`${view.split('/')[0]}-${scheme}`);
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    return { note: `in ${artifacts}` };
  });

  await check('the daemon going away is said, and after its restart the session is live again', async () => {
    await page.goto(`${d.base}/app#/session/${fx.sessionA}`);
    await page.locator('.msg').first().waitFor({ timeout: 5000 });
    await d.stop();
    await page.locator('#conn.down', { hasText: 'Daemon unreachable' }).waitFor({ timeout: 45000 });
    await shot('unreachable-light');
    // Same port, same token; a new journal whose numbers start again.
    d2 = await startDaemon(daemonPath, fx.home, d.port);
    if (!events) return { note: 'restart not checked: no event journal' };
    await page.locator('#conn.live').waitFor({ timeout: 30000 });
    await sleep(1000);
    const text = 'After the restart: beds covered';
    fs.appendFileSync(fx.logA, claudeLine('assistant', text, { cwd: fx.project }));
    await page.getByText(text).waitFor({ timeout: 5000 });
  });

  await check('no Content-Security-Policy violation on any view', async () => {
    assert(violations.length === 0, violations.join('\n'));
  });
} finally {
  await ctx.close();
  await d.stop();
  if (d2) await d2.stop();
  fs.rmSync(profile, { recursive: true, force: true });
  fs.rmSync(fx.home, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed ? 1 : 0);
