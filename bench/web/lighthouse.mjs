// Lighthouse (mobile) on the page over HTTPS, as a phone that trusts the daemon's authority opens
// it: installable (manifest and service worker), accessibility and performance scores.
// Usage: node lighthouse.mjs <mosswell-daemon> <lighthouse dir> [runs]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { makeHome, startDaemon } from '../../tests/web/fixture.mjs';

const [daemonPath, lighthouseDir, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 3);
const fx = makeHome();
const d = await startDaemon(daemonPath, fx.home);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mosswell-lighthouse-'));
try {
  const caFile = path.join(work, 'ca.crt');
  fs.writeFileSync(caFile, Buffer.from(await (await fetch(`${d.base}/app/ca.crt`)).arrayBuffer()));
  const db = path.join(work, '.pki', 'nssdb');
  fs.mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-N', '-d', `sql:${db}`, '--empty-password']);
  execFileSync('certutil', ['-A', '-d', `sql:${db}`, '-n', 'mosswell', '-t', 'C,,', '-i', caFile]);
  const name = `${os.hostname().split('.')[0].toLowerCase()}.local`;
  const url = `https://${name}:${d.port + 1}/app#token=${d.token}`;
  const scores = [];
  for (let i = 0; i < runs; i++) {
    const out = path.join(work, `report-${i}.json`);
    execFileSync(path.join(lighthouseDir, 'node_modules', '.bin', 'lighthouse'), [url, '--quiet', '--output=json',
      `--output-path=${out}`, '--only-categories=pwa,accessibility,performance,best-practices',
      `--chrome-flags=--headless=new --no-sandbox --disable-gpu --host-resolver-rules="MAP ${name} 127.0.0.1"`],
    { env: { ...process.env, HOME: work, CHROME_PATH: process.env.CHROMIUM || '/usr/bin/chromium' }, stdio: ['ignore', 'ignore', 'inherit'] });
    const r = JSON.parse(fs.readFileSync(out, 'utf8'));
    const c = r.categories;
    scores.push({
      performance: Math.round(c.performance.score * 100),
      accessibility: Math.round(c.accessibility.score * 100),
      bestPractices: Math.round(c['best-practices'].score * 100),
      installable: r.audits['installable-manifest'].score === 1,
      failing: Object.values(r.audits).filter((a) => a.score !== null && a.score < 1 && a.scoreDisplayMode === 'binary')
        .map((a) => a.id),
    });
  }
  const median = (k) => scores.map((s) => s[k]).sort((a, b) => a - b)[Math.floor(scores.length / 2)];
  for (const [i, s] of scores.entries()) console.log(`run ${i + 1}: ${JSON.stringify(s)}`);
  console.log(`median over ${runs}: performance ${median('performance')}, accessibility ${median('accessibility')}, ` +
    `best practices ${median('bestPractices')}; installable (manifest and service worker) ` +
    `${scores.every((s) => s.installable)}; load average ${os.loadavg()[0].toFixed(1)}`);
} finally {
  await d.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
