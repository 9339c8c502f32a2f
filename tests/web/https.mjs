// The page over HTTPS in Debian's chromium, as a phone sees it once it trusts the daemon's
// authority: the authority put into an NSS database (certutil), the machine reached by its own
// name, the page a secure context with its service worker, and its shell shown by a reload while
// the daemon is down. Then the same page behind a TLS reverse proxy (Debian's caddy, with its own
// internal authority) in front of the plain port.
//
// Usage: node https.mjs <mosswell-daemon> <playwright-core dir>
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { makeHome, startDaemon, launch, sleep, freePort } from './fixture.mjs';

const [daemonPath, pwModule] = process.argv.slice(2);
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

for (const ctx of contexts) await ctx.close().catch(() => {});
await d.stop();
fs.rmSync(work, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
