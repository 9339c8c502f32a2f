// The web client in headless Chromium against the real daemon over fixture logs: pairing from
// the URL `mosswell-daemon pair` prints, a wrong token, a line appended to a log arriving in the
// open session, a remote approval allowed from the page, a failed send, Markdown in messages,
// the task board, the usage chart, and every view at 390x844 and 1280x800 in light and dark:
// none wider than its window, none with an axe-core finding, each kept as a screenshot.
//
// Usage: node flows.mjs <mosswell-daemon> <playwright-core dir> <artifacts dir> <axe.min.js>
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { makeHome, startDaemon, launch, sleep, claudeLine, TOKEN, LONG_TITLE } from './fixture.mjs';

const [daemonPath, pwModule, artifacts, axePath] = process.argv.slice(2);
const axeSource = fs.readFileSync(axePath, 'utf8');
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
const profileWide = fs.mkdtempSync(path.join(os.tmpdir(), 'mosswell-chromium-'));
const ctx = await launch(pwModule, profile);
const violations = [];
const page = await ctx.newPage();
page.on('console', (m) => { if (/Content Security Policy|Refused to/.test(m.text())) violations.push(m.text()); });
const shot = async (name, pg = page) => pg.screenshot({ path: path.join(artifacts, `${name}.png`) });

// What is wrong with the view on screen: wider than the window, an axe-core finding, or a
// control smaller than a finger (links among words excepted).
async function audit(pg, label) {
  const problems = [];
  const width = await pg.evaluate(() => ({ doc: document.documentElement.scrollWidth, win: window.innerWidth,
    wide: [...document.querySelectorAll('main *, .bar *')].filter((e) => {
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.right > window.innerWidth + 1 && !e.closest('pre, .table-scroll, .nav');
    }).slice(0, 4).map((e) => `${e.tagName.toLowerCase()}.${e.className}`) }));
  if (width.doc > width.win) problems.push(`${width.doc} px wide in a ${width.win} px window (${width.wide.join(', ')})`);
  const small = await pg.evaluate(() => [...document.querySelectorAll('a[href], button, summary, label.check')].filter((e) => {
    if (e.closest('p, dd, .md')) return false;
    const r = e.getBoundingClientRect();
    return r.width > 0 && (r.height < 43.5 || r.width < 43.5);
  }).map((e) => `${e.tagName.toLowerCase()} "${e.textContent.trim().slice(0, 20)}" ${Math.round(e.getBoundingClientRect().width)}x${Math.round(e.getBoundingClientRect().height)}`));
  if (small.length) problems.push(`touch targets under 44 px: ${small.slice(0, 5).join('; ')}`);
  if (!(await pg.evaluate(() => typeof window.axe === 'object'))) await pg.evaluate(`${axeSource};0`);
  const { found, passed } = await pg.evaluate(async () => {
    const r = await window.axe.run(document);
    return { passed: r.passes.length, found: r.violations.map((v) => `${v.id} on ${v.nodes.length}: ${v.nodes.slice(0, 3)
      .map((n) => `${n.target.join(' ')} ${n.failureSummary?.split('\n')[1]?.trim() ?? ''}`).join(' | ')}`) };
  });
  if (!passed) problems.push('axe checked nothing');
  problems.push(...found.map((f) => `axe ${f}`));
  return problems.map((p) => `${label}: ${p}`);
}

try {
  await check('the page\'s modules import one way, with no cycle', async () => {
    const dir = new URL('../../web/', import.meta.url).pathname;
    const deps = {};
    const walk = (file) => {
      if (deps[file]) return;
      const text = fs.readFileSync(path.join(dir, file), 'utf8');
      deps[file] = [...text.matchAll(/^import\b[^'"]*['"](\.[^'"]+)['"]/gm)].map((m) => path.normalize(path.join(path.dirname(file), m[1])));
      deps[file].forEach(walk);
    };
    walk('main.js');
    const state = {};
    const visit = (file, trail) => {
      if (state[file] === 'done') return;
      assert(state[file] !== 'open', `import cycle: ${[...trail, file].join(' → ')}`);
      state[file] = 'open';
      for (const d of deps[file]) visit(d, [...trail, file]);
      state[file] = 'done';
    };
    visit('main.js', []);
    return { note: `${Object.keys(deps).length} modules` };
  });

  await check('the page installs to the home screen: its manifest, icons and service worker', async () => {
    const m = await raw(d.port, '/app/manifest.webmanifest');
    assert(m.status === 200 && /application\/manifest\+json/.test(m.headers['content-type']), `manifest: ${m.status}`);
    const manifest = JSON.parse(m.body.toString());
    assert(manifest.display === 'standalone' && manifest.start_url === '/app' && manifest.theme_color, 'manifest members');
    const sizes = new Set();
    for (const icon of manifest.icons) {
      const r = await raw(d.port, icon.src);
      assert(r.status === 200 && r.headers['content-type'] === 'image/png', `${icon.src}: ${r.status}`);
      // The PNG's own width and height, from its header.
      const w = r.body.readUInt32BE(16), hgt = r.body.readUInt32BE(20);
      assert(icon.sizes === `${w}x${hgt}`, `${icon.src} is ${w}x${hgt}, said ${icon.sizes}`);
      sizes.add(`${icon.sizes} ${icon.purpose}`);
    }
    for (const want of ['192x192 any', '512x512 any', '512x512 maskable']) assert(sizes.has(want), `no ${want} icon`);
    const sw = await raw(d.port, '/app/sw.js');
    assert(sw.status === 200 && sw.headers['service-worker-allowed'] === '/app', `sw.js: ${sw.status}`);
    const page = (await raw(d.port, '/app')).body.toString();
    assert(/rel="manifest"/.test(page) && /rel="apple-touch-icon"/.test(page), 'the page names its manifest and touch icon');
  });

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
    const problems = await audit(page, 'wrong token, light');
    await shot('wrong-token-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    problems.push(...await audit(page, 'wrong token, dark'));
    await shot('wrong-token-dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.getByRole('button', { name: 'Forget the old token' }).click();
    await page.getByText('This browser is not paired with a daemon yet').waitFor({ timeout: 5000 });
    problems.push(...await audit(page, 'unpaired'));
    await shot('unpaired-light');
    assert(!problems.length, problems.join('\n'));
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
    const problems = await audit(page, 'approval, light');
    await shot('approval-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    problems.push(...await audit(page, 'approval, dark'));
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
    assert(!problems.length, problems.join('\n'));
  });

  await check('a failed send is shown as an error, said aloud, with what to do', async () => {
    // Codex is not installed where the daemon looks, so it cannot start.
    const message = 'Pin the clock in the compost test';
    await page.goto(`${d.base}/app#/session/${fx.codexId}`);
    await page.getByLabel('Message').fill(message);
    await page.getByLabel('Message').press('Control+Enter');
    const alert = page.getByRole('alert');
    await alert.getByText('The daemon could not start Codex on the computer').waitFor({ timeout: 10000 });
    const text = await alert.textContent();
    assert(/program was not found there/.test(text) && /Install it on the computer/.test(text), `no hint: ${text}`);
    assert(await page.getByLabel('Message').inputValue() === message, 'the unsent message was not kept');
    const box = await alert.boundingBox();
    assert(box && box.x >= 0 && box.x + box.width <= 390, `the error is off-screen: ${JSON.stringify(box)}`);
    const problems = await audit(page, 'failed send');
    await page.locator('#toast').waitFor({ state: 'hidden', timeout: 5000 });
    await shot('send-failed-light');
    assert(!problems.length, problems.join('\n'));
  });

  await check('runs say their project and what was sent, in plain words', async () => {
    await page.goto(`${d.base}/app#/runs`);
    await page.locator('[data-run]').first().waitFor({ timeout: 5000 });
    const rows = await page.locator('[data-run]').allTextContents();
    assert(rows.some((r) => r.includes('garden') && r.includes('Mark it')), `rows: ${rows.join(' / ')}`);
    assert(!rows.some((r) => /approvals:|\bremote\b|\bcli\b/.test(r)), `jargon in: ${rows.join(' / ')}`);
  });

  await check('a message\'s Markdown is rendered, and nothing of its HTML', async () => {
    await page.goto(`${d.base}/app#/session/${fx.sessionLong}`);
    const md = page.locator('.msg .md').first();
    await md.waitFor({ timeout: 10000 });
    const f = await md.evaluate((el) => {
      const code = el.querySelector('pre > code');
      return {
        font: code && getComputedStyle(code).fontFamily,
        scrolls: code && code.parentElement.scrollWidth > code.parentElement.clientWidth,
        rows: el.querySelectorAll('.table-scroll table tr').length,
        headings: [...el.querySelectorAll('h2, h3, h4, h5, h6')].map((x) => `${x.tagName}:${x.textContent}`),
        em: el.querySelector('em')?.textContent, strong: el.querySelector('strong')?.textContent,
        items: el.querySelectorAll('ol > li, ul > li').length,
        links: [...el.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href'), a.target, a.rel]),
        injected: window.__injected, elements: el.querySelectorAll('img, script, b').length,
        rawShown: el.textContent.includes('<img src=x onerror='),
        rtl: [...el.querySelectorAll('p')].filter((p) => p.textContent.startsWith('שלום')).map((p) => getComputedStyle(p).direction),
        width: document.documentElement.scrollWidth - window.innerWidth,
      };
    });
    assert(/mono|menlo|consolas/i.test(f.font || ''), `code not in a monospace font: ${f.font}`);
    assert(f.scrolls && f.width <= 0, `the long code line should scroll inside its block (page overflow ${f.width} px)`);
    assert(f.rows === 3, `table rows: ${f.rows}`);
    assert(JSON.stringify(f.headings) === '["H2:Findings","H3:Steps"]', `headings: ${f.headings}`);
    assert(f.em === 'times out' && f.strong === 'every bed' && f.items === 4, `emphasis or lists: ${JSON.stringify(f)}`);
    assert(JSON.stringify(f.links) === JSON.stringify([['the tracker', 'https://example.org/issues/42', '_blank', 'noopener noreferrer'], ['this', null, '', '']]),
      `links: ${JSON.stringify(f.links)}`);
    assert(f.injected === undefined && f.elements === 0 && f.rawShown, 'HTML in a message was rendered');
    assert(JSON.stringify(f.rtl) === '["rtl"]', `right-to-left paragraph laid out ${f.rtl}`);
    const plain = await page.locator('.msg.user .text').first().evaluate((el, token) => ({ dir: el.getAttribute('dir'), token: el.textContent.includes(token) }), TOKEN);
    assert(plain.dir === 'auto' && plain.token, `the user's text: ${JSON.stringify(plain)}`);
    // The message longer than the daemon keeps: said where it was cut, folded, and opened in full.
    const long = page.locator('.msg', { has: page.locator('.cut') });
    await long.waitFor({ state: 'attached', timeout: 5000 });
    assert(await long.locator('.text.folded').count() === 1, 'a long message is not folded');
    const more = long.locator('button.more');
    assert(await more.textContent() === 'Read the rest', 'no button to read the rest');
    await more.click();
    assert(await long.locator('.text.folded').count() === 0 && (await more.getAttribute('aria-expanded')) === 'true', 'the rest cannot be read');
    assert(await long.locator('.cut').isVisible(), 'where the daemon cut the message is not said');
    const shown = await long.locator('.text').evaluate((el) => el.scrollHeight - el.clientHeight);
    assert(shown <= 1, `still ${shown} px hidden`);
    await page.locator('#toast').waitFor({ state: 'hidden', timeout: 5000 });
    await md.locator('pre').scrollIntoViewIfNeeded();
    await shot('session-markdown-light');
  });

  await check('every tab can be reached; the current one is marked and in view', async () => {
    for (const view of ['sessions', 'settings', 'processes']) {
      await page.goto(`${d.base}/app#/${view}`);
      await page.locator('main h1').first().waitFor({ timeout: 10000 });
      const r = await page.evaluate(() => {
        const nav = document.getElementById('nav');
        const cur = nav.querySelector('[aria-current="page"]');
        const n = nav.getBoundingClientRect(), c = cur?.getBoundingClientRect();
        return { current: cur?.dataset.view, marked: nav.querySelectorAll('[aria-current]').length, inView: !!c && c.left >= n.left - 1 && c.right <= n.right + 1 };
      });
      assert(r.current === view && r.marked === 1 && r.inView, `${view}: ${JSON.stringify(r)}`);
    }
    const tabs = page.locator('#nav a');
    for (let i = 0; i < await tabs.count(); i++) {
      const tab = tabs.nth(i);
      await tab.click(); // scrolled into view first, as a finger would
      const want = await tab.getAttribute('data-view');
      await page.waitForFunction((v) => location.hash.startsWith(`#/${v}`), want, { timeout: 5000 });
    }
  });

  await check('a session that is gone says so and leads back', async () => {
    await page.goto(`${d.base}/app#/session/no-such-session`);
    await page.getByText('This session is no longer on the computer').waitFor({ timeout: 10000 });
    assert(await page.getByRole('button', { name: 'Try again' }).count() === 0, 'a "Try again" that cannot help');
    await page.getByRole('link', { name: 'Back to the sessions' }).click();
    await page.locator(`[data-session="${fx.sessionA}"]`).waitFor({ timeout: 10000 });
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
      // The figures read without a hover: the busiest day under the chart, every day in a table.
      if (max > 0) {
        const peak = (await card.locator('.peak').first().textContent()).replace(/[,.\s\u202f\u00a0]/g, '');
        assert(peak.includes(`${max}tokens`), `busiest day says ${peak}, want ${max}`);
      }
      const used = p.days.filter((x) => x.inputTokens + x.outputTokens + x.cacheTokens || x.messages).length;
      const rows = await card.locator('details.days tbody tr').count();
      assert(rows === used, `${rows} rows in the day table for ${used} days with use`);
    }
  });

  await check('a toast shows inside the window on a view with long content', async () => {
    await page.goto(`${d.base}/app#/repos`);
    await page.getByLabel('Repository path').fill(fx.longProject);
    await page.getByRole('button', { name: 'Watch' }).click();
    const toast = page.locator('#toast');
    await toast.waitFor({ state: 'visible', timeout: 5000 });
    const b = await toast.boundingBox();
    assert(b.x >= 0 && b.x + b.width <= 390 && b.y >= 0 && b.y + b.height <= 844, `toast at ${JSON.stringify(b)}`);
  });

  await d.api('POST', '/repos/watch', { path: fx.project });
  await d.api('POST', '/tasks', { title: LONG_TITLE, description: `The key ${TOKEN} 🔑 ${'and more words '.repeat(8)}` });
  // A server in the long folder: the Processes view lists it with its port and folder.
  const server = spawn('python3', ['-m', 'http.server', '0', '--bind', '127.0.0.1'], { cwd: fx.longProject, stdio: 'ignore' });
  await check('every view fits its window, with no axe-core finding, at 390x844 and 1280x800, light and dark', async () => {
    await sleep(10500); // the repository monitor's cycle
    const viewsToShoot = [['sessions', '[data-session]'], [`session/${fx.sessionA}`, '.msg'], [`session/${fx.sessionLong}`, '.msg .md'],
      [`session/${fx.codexId}`, '.msg'], ['session/no-such-session', '.note.error'], ['runs', '[data-run]'], ['tasks', '[data-task]'],
      ['usage', '.usage'], ['processes', 'main h1'], ['repos', '.item'], ['search/compost', '.snippet, .note'], ['settings', '.facts dd']];
    const wide = await launch(pwModule, profileWide, { viewport: { width: 1280, height: 800 }, isMobile: false, hasTouch: false, deviceScaleFactor: 1 });
    const problems = [];
    try {
      const desk = await wide.newPage();
      await desk.goto(`${d.base}/app#token=${d.token}`);
      await desk.locator('[data-session]').first().waitFor({ timeout: 15000 });
      for (const [pg, size] of [[page, ''], [desk, '-1280']]) {
        for (const scheme of ['light', 'dark']) {
          await pg.emulateMedia({ colorScheme: scheme });
          for (const [view, ready] of viewsToShoot) {
            await pg.goto(`${d.base}/app#/${view}`);
            await pg.locator(ready).first().waitFor({ timeout: 15000 });
            await sleep(300);
            problems.push(...await audit(pg, `${view} at ${size ? 1280 : 390}, ${scheme}`));
            const name = view.startsWith('session/') ? { [fx.sessionA]: 'session', [fx.sessionLong]: 'session-long', [fx.codexId]: 'session-codex' }[view.slice(8)] ?? 'session-gone' : view.split('/')[0];
            await shot(`${name}${size}-${scheme}`, pg);
          }
        }
      }
    } finally {
      await wide.close();
      await page.emulateMedia({ colorScheme: 'light' });
    }
    assert(!problems.length, problems.join('\n'));
    return { note: `screenshots in ${artifacts}` };
  });
  server.kill();

  await check('the daemon going away is said, and after its restart the session is live again', async () => {
    await page.goto(`${d.base}/app#/session/${fx.sessionA}`);
    await page.locator('.msg').first().waitFor({ timeout: 5000 });
    // The page's files are kept by its service worker (127.0.0.1 is a secure context).
    await page.evaluate(() => navigator.serviceWorker.ready.then(() => true));
    await d.stop();
    await page.locator('#conn.down', { hasText: 'Daemon unreachable' }).waitFor({ timeout: 45000 });
    await shot('unreachable-light');
    // A reload with the daemon down shows the page from the kept files, saying so.
    await page.reload();
    await page.locator('#conn.down', { hasText: 'Daemon unreachable' }).waitFor({ timeout: 45000 });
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
  fs.rmSync(profileWide, { recursive: true, force: true });
  fs.rmSync(fx.home, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed ? 1 : 0);
