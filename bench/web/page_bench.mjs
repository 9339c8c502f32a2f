// Page weight (bytes on the wire, gzip) and time to first render of the web client in Debian's
// chromium on a phone profile (390x844, 2x, touch), cold and warm, beside the raw limit: a
// one-line HTML page from a bare Node server on the same loopback, in the same browser.
// Usage: node page_bench.mjs <mosswell-daemon> <playwright-core dir> [runs]
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { makeHome, startDaemon, launch } from '../../tests/web/fixture.mjs';

const [daemonPath, pwModule, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 15);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const fx = makeHome();
const d = await startDaemon(daemonPath, fx.home);
const bare = http.createServer((q, r) => { r.writeHead(200, { 'content-type': 'text/html' }); r.end('<!doctype html><title>x</title><p>Loading…</p>'); });
await new Promise((r) => bare.listen(0, '127.0.0.1', r));
const bareUrl = `http://127.0.0.1:${bare.address().port}/`;

async function measure(url, ready, warm) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mosswell-bench-'));
  const ctx = await launch(pwModule, profile);
  const page = await ctx.newPage();
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Network.enable');
  let bytes = 0;
  cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; });
  if (warm) {
    await page.goto(url);
    await page.locator(ready).first().waitFor();
    await page.goto('about:blank');
    bytes = 0;
  }
  const t0 = Date.now();
  await page.goto(url);
  await page.locator(ready).first().waitFor({ timeout: 20000 });
  const ready_ms = Date.now() - t0;
  const fcp = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN);
  await new Promise((r) => setTimeout(r, 200));
  const transferred = bytes;
  await ctx.close();
  fs.rmSync(profile, { recursive: true, force: true });
  return { fcp, ready_ms, transferred };
}

const pairUrl = `${d.base}/app#token=${d.token}`;
const table = [];
for (const [name, url, ready, warm] of [['bare page (raw limit)', bareUrl, 'p', false], ['web client, cold', pairUrl, '[data-session]', false],
  ['web client, warm cache', pairUrl, '[data-session]', true]]) {
  const xs = [];
  for (let i = 0; i < runs; i++) xs.push(await measure(url, ready, warm));
  table.push({ name, fcp: median(xs.map((x) => x.fcp)), ready: median(xs.map((x) => x.ready_ms)), bytes: median(xs.map((x) => x.transferred)) });
}
// The page's own files alone (the API answers excluded), as gzip on the wire.
let assets = 0;
const html = await (await fetch(`${d.base}/app`)).text();
for (const p of ['/app', ...[...html.matchAll(/(?:src|href)="(\/app\/[^"]+)"/g)].map((m) => m[1])].filter((v, i, a) => a.indexOf(v) === i)) {
  const r = await new Promise((res) => http.get({ host: '127.0.0.1', port: d.port, path: p, headers: { 'accept-encoding': 'gzip' } }, (x) => { let n = 0; x.on('data', (c) => { n += c.length; }); x.on('end', () => res(n)); }));
  assets += r;
}
await d.stop();
bare.close();
fs.rmSync(fx.home, { recursive: true, force: true });

console.log(`runs: ${runs} each (median), chromium ${'390x844 @2x'}, loopback`);
console.log('| load | first contentful paint | sessions drawn | bytes on the wire |');
console.log('|---|---|---|---|');
for (const r of table) console.log(`| ${r.name} | ${r.fcp.toFixed(0)} ms | ${r.ready} ms | ${r.bytes} |`);
console.log(`\npage files, gzip: ${assets} bytes (${(assets / 1024).toFixed(1)} KiB; budget 150 KB: ${(assets / 150000 * 100).toFixed(1)} %)`);
console.log(`first paint, web client / bare page: ${(table[1].fcp / table[0].fcp).toFixed(2)}x`);
