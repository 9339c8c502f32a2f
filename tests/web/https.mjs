// The page over HTTPS in Debian's chromium, as a phone sees it once it trusts the daemon's
// authority: the authority put into an NSS database (certutil), the machine reached by its own
// name, the page a secure context with its service worker, and its shell shown by a reload while
// the daemon is down. Then the same page behind a TLS reverse proxy (Debian's caddy, with its own
// internal authority) in front of the plain port.
//
// Last, a push as the daemon sent it (caught and opened by the stand-in push service) delivered to
// the page's service worker through the DevTools protocol: the notification it shows, its Allow
// deciding the approval, and a click opening the page at the session.
//
// Usage: node https.mjs <mosswell-daemon> <playwright-core dir> <the stand-in's node_modules>
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { makeHome, startDaemon, launch, sleep, freePort } from './fixture.mjs';

const [daemonPath, pwModule, standinModules] = process.argv.slice(2);
let failed = 0;
async function check(name, fn) {
  try {
    const note = await fn();
    console.log(`PASS ${name}${note ? `: ${note}` : ''}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.stack || e}`);
  }
}
const assert = (ok, msg) => { if (!ok) throw new Error(msg); };

// A HOME whose NSS database trusts the given authorities, for chromium on Linux.
function trustingHome(authorities) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mosswell-nss-'));
  const db = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-N', '-d', `sql:${db}`, '--empty-password']);
  authorities.forEach(([name, file]) => execFileSync('certutil', ['-A', '-d', `sql:${db}`, '-n', name, '-t', 'C,,', '-i', file]));
  return home;
}

async function browser(home, hostRules) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mosswell-chromium-'));
  return launch(pwModule, profile, {
    env: { ...process.env, HOME: home },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--host-resolver-rules=${hostRules}`],
  });
}

async function waitFor(what, fn, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    try { if (await fn()) return; } catch { /* not yet */ }
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await sleep(100);
  }
}

const fx = makeHome();
const d = await startDaemon(daemonPath, fx.home);
const tlsPort = d.port + 1;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mosswell-https-'));
const caFile = path.join(work, 'ca.crt');
fs.writeFileSync(caFile, Buffer.from(await (await fetch(`${d.base}/app/ca.crt`)).arrayBuffer()));
// A name of this machine's that is no loopback name, so that only a trusted certificate makes
// the page a secure context; chromium is told it is at 127.0.0.1, where the test's daemon listens.
const name = `${os.hostname().split('.')[0].toLowerCase()}.local`;
const contexts = [];

await check('the page over HTTPS is a secure context with its service worker, and its shell loads with the daemon down', async () => {
  const ctx = await browser(trustingHome([['mosswell', caFile]]), `MAP ${name} 127.0.0.1`);
  contexts.push(ctx);
  const page = await ctx.newPage();
  await page.goto(`https://${name}:${tlsPort}/app#token=${d.token}`);
  await page.locator('[data-session]').first().waitFor({ timeout: 15000 });
  const seen = await page.evaluate(() => ({ secure: window.isSecureContext, protocol: location.protocol, sw: 'serviceWorker' in navigator }));
  assert(seen.secure && seen.protocol === 'https:' && seen.sw, JSON.stringify(seen));
  await page.evaluate(() => navigator.serviceWorker.ready.then(() => true));
  await waitFor('the service worker controls the page', async () => {
    await page.reload();
    return page.evaluate(() => !!navigator.serviceWorker.controller);
  });
  await d.stop();
  await page.reload();
  await page.locator('#conn.down', { hasText: 'Daemon unreachable' }).waitFor({ timeout: 45000 });
});

await check('behind a TLS reverse proxy in front of the plain port, the page works from the proxy\'s origin', async () => {
  await d.stop();
  const d2 = await startDaemon(daemonPath, fx.home, d.port);
  const proxyPort = await freePort();
  const caddyDir = path.join(work, 'caddy');
  fs.mkdirSync(caddyDir, { recursive: true });
  const caddyfile = path.join(caddyDir, 'Caddyfile');
  fs.writeFileSync(caddyfile, [
    '{',
    '  admin off',
    '  skip_install_trust',
    '  auto_https disable_redirects',
    `  storage file_system ${path.join(caddyDir, 'data')}`,
    '}',
    `https://phone-proxy.test:${proxyPort} {`,
    '  tls internal',
    `  reverse_proxy 127.0.0.1:${d2.port}`,
    '}',
    '',
  ].join('\n'));
  const caddy = spawn('caddy', ['run', '--config', caddyfile, '--adapter', 'caddyfile'], {
    env: { ...process.env, HOME: caddyDir, XDG_DATA_HOME: caddyDir, XDG_CONFIG_HOME: caddyDir },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let caddyLog = '';
  caddy.stderr.on('data', (c) => { caddyLog += c; });
  try {
    const root = path.join(caddyDir, 'data', 'pki', 'authorities', 'local', 'root.crt');
    await waitFor('caddy made its authority', () => fs.existsSync(root));
    const ctx = await browser(trustingHome([['proxy', root]]), `MAP phone-proxy.test 127.0.0.1`);
    contexts.push(ctx);
    const page = await ctx.newPage();
    await page.goto(`https://phone-proxy.test:${proxyPort}/app#token=${d2.token}`);
    await page.locator('[data-session]').first().waitFor({ timeout: 15000 });
    const seen = await page.evaluate(() => ({ secure: window.isSecureContext, origin: location.origin }));
    assert(seen.secure && seen.origin === `https://phone-proxy.test:${proxyPort}`, JSON.stringify(seen));
    await page.locator('[data-session]').first().click();
    await page.locator('.msg').first().waitFor({ timeout: 15000 });
  } catch (e) {
    throw new Error(`${e.message}\ncaddy: ${caddyLog.slice(-2000)}`);
  } finally {
    caddy.kill();
    await d2.stop();
  }
});

// One line of JSON from a child's standard output.
function firstLine(child) {
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (c) => {
      text += c;
      const nl = text.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(text.slice(0, nl)));
    });
    child.once('exit', () => reject(new Error('the stand-in push service ended')));
  });
}

await check('a push the daemon sent shows its notification; Allow decides the approval, a click opens the session', async () => {
  const d3 = await startDaemon(daemonPath, fx.home, d.port);
  const standin = spawn('node', [path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'push', 'standin.mjs'), standinModules],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const held = [];
  try {
    const { port } = await firstLine(standin);
    const control = async (p, body) => (await fetch(`http://127.0.0.1:${port}${p}`, body ? { method: 'POST', body: JSON.stringify(body) } : {})).json();
    await control('/control/key', { publicKey: (await d3.api('GET', '/push/key')).body.publicKey });
    const subscriber = await control('/control/subscriber', { name: 'phone' });
    assert((await d3.api('POST', '/push/subscriptions', subscriber)).status === 201, 'the subscription is kept');

    const ctx = await browser(trustingHome([['mosswell', caFile]]), `MAP ${name} 127.0.0.1`);
    contexts.push(ctx);
    const origin = `https://${name}:${tlsPort}`;
    await ctx.grantPermissions(['notifications'], { origin });
    const page = await ctx.newPage();
    await page.goto(`${origin}/app#token=${d3.token}`);
    await page.locator('[data-session]').first().waitFor({ timeout: 15000 });
    await waitFor('the service worker controls the page', async () => {
      await page.reload();
      return page.evaluate(() => !!navigator.serviceWorker.controller);
    });
    // What turning notifications on leaves for the worker (subscribing itself needs the browser's
    // own push service, which a test machine cannot reach).
    await page.evaluate((t) => caches.open('push-auth').then((c) => c.put('/app/push-auth', new Response(t))), d3.token);

    // A terminal session's permission question, held by the channel while the phone decides.
    const secret = fs.readFileSync(path.join(fx.home, '.kestrin', 'agents', 'secret'), 'utf8').trim();
    const ask = (command) => fetch(`${d3.base}/agent-channel/claude/PermissionRequest`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Mosswell-Channel': secret },
      body: JSON.stringify({ session_id: fx.sessionA, transcript_path: '/tmp/x.jsonl', cwd: fx.project, permission_mode: 'default',
        hook_event_name: 'PermissionRequest', tool_name: 'Bash', tool_input: { command, description: 'make it' }, permission_suggestions: [] }),
    }).then((r) => r.text(), (e) => `failed: ${e.cause || e}; daemon ${d3.child.exitCode ?? d3.child.signalCode ?? 'running'}`);
    held.push(ask('touch sown'));
    let sent;
    await waitFor('the daemon pushed the approval', async () => {
      sent = (await control('/control/log')).find((e) => e.payload && e.payload.type === 'approval.requested');
      return sent;
    });

    const cdp = await ctx.newCDPSession(page);
    const registrations = [];
    cdp.on('ServiceWorker.workerRegistrationUpdated', (e) => registrations.push(...e.registrations));
    await cdp.send('ServiceWorker.enable');
    await waitFor('the registration is known', () => registrations.some((r) => r.scopeURL.startsWith(origin)));
    const registrationId = registrations.find((r) => r.scopeURL.startsWith(origin)).registrationId;
    await cdp.send('ServiceWorker.deliverPushMessage', { origin: `${origin}/`, registrationId, data: JSON.stringify(sent.payload) });
    let shown;
    await waitFor('the notification is shown', async () => {
      shown = await page.evaluate(() => navigator.serviceWorker.ready.then((r) => r.getNotifications())
        .then((ns) => ns.map((n) => ({ title: n.title, actions: n.actions.map((a) => a.action) }))));
      return shown.length === 1;
    });
    assert(shown[0].title === sent.payload.title && shown[0].title.includes('wants to run: touch sown'), JSON.stringify(shown));
    assert(JSON.stringify(shown[0].actions) === '["allow","deny"]', JSON.stringify(shown));

    // The platform's click on Allow, as the worker receives it.
    const worker = ctx.serviceWorkers().find((w) => w.url().startsWith(origin));
    assert(worker, 'the worker is reachable');
    const click = (action) => worker.evaluate(async (a) => {
      const [n] = await self.registration.getNotifications();
      self.dispatchEvent(new NotificationEvent('notificationclick', { notification: n, action: a }));
    }, action);
    await click('allow');
    const answer = await Promise.race([held[0], sleep(10000).then(() => 'no answer')]);
    assert(answer.includes('"behavior":"allow"'), `the hook's answer: ${answer}`);

    // A second question; a click on the notification itself opens the page at its session.
    held.push(ask('touch again'));
    await waitFor('the second push', async () => (await control('/control/log')).filter((e) => e.payload && e.payload.type === 'approval.requested').length === 2);
    const second = (await control('/control/log')).filter((e) => e.payload && e.payload.type === 'approval.requested')[1];
    await page.goto(`${origin}/app#/tasks`);
    await cdp.send('ServiceWorker.deliverPushMessage', { origin: `${origin}/`, registrationId, data: JSON.stringify(second.payload) });
    await waitFor('the second notification', () => page.evaluate(() => navigator.serviceWorker.ready.then((r) => r.getNotifications()).then((ns) => ns.length === 1)));
    await click('');
    await waitFor('the page opens at the session', () => page.url().includes(fx.sessionA));
  } finally {
    standin.kill();
    await d3.stop();
    await Promise.all(held.map((h) => h.catch(() => {})));
  }
});

for (const ctx of contexts) await ctx.close().catch(() => {});
await d.stop();
fs.rmSync(work, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
