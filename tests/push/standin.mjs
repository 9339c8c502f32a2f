// A stand-in push service on loopback: it holds each test subscriber's browser keys, opens every
// message the daemon sends as a browser would (http_ece, aes128gcm), checks its VAPID token against
// the daemon's key (jose), records what came, and answers as told (404, 410, 429, 500, or never).
//
//   node standin.mjs <node_modules folder>     prints {"port": N} once it listens
//
// Control (JSON): POST /control/key {publicKey}; POST /control/subscriber {name, replies: [status...],
// retryAfter, hang} -> {endpoint, keys}; GET /control/log -> [{name, at, status, ttl, urgency,
// payload, error}].
import crypto from 'node:crypto';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const modules = process.argv[2];
const require = createRequire(path.join(modules, 'noop.js'));
const ece = require('http_ece');
const jose = await import(pathToFileURL(path.join(modules, 'jose', 'dist', 'webapi', 'index.js')).href);

const b64u = (buf) => Buffer.from(buf).toString('base64url');
const subscribers = new Map();
const log = [];
let daemonKey = null;

async function check(req, body, sub) {
  const auth = req.headers.authorization || '';
  const m = /^vapid t=([^,\s]+),\s*k=([A-Za-z0-9_-]+)$/.exec(auth);
  if (!m) throw new Error(`Authorization is not "vapid t=..., k=...": ${auth}`);
  if (m[2] !== daemonKey) throw new Error('k is not the key GET /push/key gives');
  const point = Buffer.from(daemonKey, 'base64url');
  const key = await jose.importJWK({ kty: 'EC', crv: 'P-256', x: b64u(point.subarray(1, 33)), y: b64u(point.subarray(33, 65)) }, 'ES256');
  const origin = `http://${req.headers.host}`;
  const { payload, protectedHeader } = await jose.jwtVerify(m[1], key, { algorithms: ['ES256'], audience: origin });
  const now = Math.floor(Date.now() / 1000);
  if (protectedHeader.typ !== 'JWT') throw new Error('token typ is not JWT');
  if (!(payload.exp > now && payload.exp <= now + 24 * 3600)) throw new Error(`exp not within 24 h: ${payload.exp}`);
  if (!/^(mailto:|https:)/.test(payload.sub || '')) throw new Error(`sub is neither mailto: nor https: ${payload.sub}`);
  if (req.headers['content-encoding'] !== 'aes128gcm') throw new Error('Content-Encoding is not aes128gcm');
  const plain = ece.decrypt(body, { version: 'aes128gcm', privateKey: sub.ecdh, authSecret: sub.auth });
  return JSON.parse(plain.toString('utf8'));
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, 'http://x');
    const json = (status, value) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(value)); };
    if (url.pathname === '/control/key') {
      daemonKey = JSON.parse(body).publicKey;
      return json(200, {});
    }
    if (url.pathname === '/control/subscriber') {
      const { name, replies = [], retryAfter = null, hang = false } = JSON.parse(body);
      const ecdh = crypto.createECDH('prime256v1');
      ecdh.generateKeys();
      const auth = crypto.randomBytes(16);
      subscribers.set(name, { ecdh, auth, replies, retryAfter, hang });
      return json(200, { endpoint: `http://127.0.0.1:${server.address().port}/push/${name}`,
        keys: { p256dh: b64u(ecdh.getPublicKey()), auth: b64u(auth) } });
    }
    if (url.pathname === '/control/log') return json(200, log);
    const m = /^\/push\/([^/]+)$/.exec(url.pathname);
    const sub = m && subscribers.get(m[1]);
    if (req.method !== 'POST' || !sub) { res.writeHead(404); return res.end(); }
    const entry = { name: m[1], at: Date.now(), ttl: req.headers.ttl, urgency: req.headers.urgency, payload: null, error: null };
    if (sub.hang) { entry.status = null; log.push(entry); return; }  // never answers
    try {
      entry.payload = await check(req, body, sub);
    } catch (e) {
      entry.error = String(e && e.message || e);
    }
    entry.status = entry.error ? 400 : (sub.replies.length ? sub.replies.shift() : 201);
    log.push(entry);
    const headers = entry.status === 429 && sub.retryAfter != null ? { 'Retry-After': String(sub.retryAfter) } : {};
    res.writeHead(entry.status, headers);
    res.end();
  });
});
server.listen(0, '127.0.0.1', () => console.log(JSON.stringify({ port: server.address().port })));
