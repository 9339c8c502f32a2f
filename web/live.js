// What happens on the daemon, as it happens: the event stream (Server-Sent Events read through
// fetch(), so that the token goes in a header, which EventSource cannot do), else the long poll,
// else, on a daemon without events, a tick every few seconds on which the views ask again.
import { authHeaders, features, get, ApiError } from './api.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const SILENCE_MS = 40000; // the stream sends a comment every 15 s
const TICK_MS = 4000;

export class Live {
  constructor() {
    this.handlers = new Set();
    this.mode = 'connecting'; // 'stream' | 'poll' | 'snapshot' | 'offline' | 'connecting'
    this.after = null;
    this.epoch = null;
    this.streamBroken = false;
  }

  on(fn) { this.handlers.add(fn); return () => this.handlers.delete(fn); }

  emit(ev) { for (const fn of this.handlers) { try { fn(ev); } catch (e) { console.error(e); } } }

  setMode(mode) {
    if (this.mode === mode) return;
    this.mode = mode;
    this.emit({ type: 'live.mode', mode });
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.loop();
  }

  async loop() {
    let failures = 0;
    for (;;) {
      try {
        if (features.events === false) { await this.ticks(); continue; }
        if (this.after === null) await this.begin();
        if (this.after === null) continue; // a restarted daemon: start over from its journal
        if (!this.streamBroken) {
          await this.catchUp();
          if (this.after !== null) await this.stream();
        } else {
          await this.poll();
        }
        failures = 0;
      } catch (e) {
        if (e instanceof ApiError && e.kind === 'missing') { features.events = false; continue; }
        failures++;
        this.setMode(e instanceof ApiError && e.kind === 'unauthorized' ? 'unauthorized' : 'offline');
        await sleep(Math.min(15000, 1000 * 2 ** Math.min(failures, 4)));
      }
    }
  }

  // Where the journal stands now: later events are new to us.
  async begin() {
    const r = await get('/events');
    features.events = true;
    this.accept(r);
  }

  accept(r) {
    if (this.epoch !== null && r.epoch !== undefined && r.epoch !== this.epoch) {
      // The daemon restarted: its sequence numbers start again and nothing before counts.
      this.epoch = r.epoch;
      this.after = null;
      this.emit({ type: 'reset' });
      return;
    }
    if (r.epoch !== undefined) this.epoch = r.epoch;
    if (r.reset) this.emit({ type: 'reset' });
    for (const ev of r.events || []) this.deliver(ev);
    if (typeof r.next === 'number') this.after = r.next;
  }

  deliver(ev) {
    if (typeof ev.seq === 'number') this.after = Math.max(this.after ?? 0, ev.seq);
    this.emit(ev);
  }

  // Before (re)opening the stream: what was missed while it was closed, and whether the
  // daemon restarted meanwhile (the stream itself does not say).
  async catchUp() {
    this.accept(await get(`/events?after=${this.after}&wait=0`));
  }

  async poll() {
    this.setMode('poll');
    const r = await get(`/events?after=${this.after}&wait=25`, { timeout: 35000 });
    this.accept(r);
  }

  async ticks() {
    this.setMode('snapshot');
    this.emit({ type: 'tick' });
    await sleep(TICK_MS);
  }

  async stream() {
    const ctl = new AbortController();
    let silent = false;
    let timer = setTimeout(() => { silent = true; ctl.abort(); }, SILENCE_MS);
    const headers = authHeaders({ Accept: 'text/event-stream' });
    if (this.after !== null) headers['Last-Event-ID'] = String(this.after);
    let res;
    try {
      res = await fetch('/events/stream', { headers, cache: 'no-store', signal: ctl.signal });
    } catch {
      clearTimeout(timer);
      if (silent) { this.streamBroken = true; return; }
      throw new ApiError('unreachable', 0, 'The daemon cannot be reached.');
    }
    if (res.status === 401) { clearTimeout(timer); throw new ApiError('unauthorized', 401, 'unauthorized'); }
    if (!res.ok || !res.body) {
      clearTimeout(timer);
      // No stream here (or it cannot be read): the long poll gives the same journal.
      this.streamBroken = true;
      return;
    }
    this.setMode('stream');
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    let buf = '';
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        clearTimeout(timer);
        timer = setTimeout(() => { silent = true; ctl.abort(); }, SILENCE_MS);
        buf += value.replace(/\r\n?/g, '\n');
        let end;
        while ((end = buf.indexOf('\n\n')) >= 0) {
          this.block(buf.slice(0, end));
          buf = buf.slice(end + 2);
        }
      }
    } catch {
      // Cut off: a stream that went quiet is likely held back by something in between.
      if (silent) this.streamBroken = true;
    } finally {
      clearTimeout(timer);
    }
  }

  block(text) {
    let id = null, type = null;
    const data = [];
    for (const line of text.split('\n')) {
      if (!line || line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'id') id = value;
      else if (field === 'event') type = value;
      else if (field === 'data') data.push(value);
    }
    if (!data.length) return;
    let ev;
    try { ev = JSON.parse(data.join('\n')); } catch { return; }
    if (ev && typeof ev === 'object') {
      if (ev.seq === undefined && id !== null && /^\d+$/.test(id)) ev.seq = Number(id);
      if (!ev.type && type) ev.type = type;
      if (ev.epoch !== undefined) {
        if (this.epoch !== null && ev.epoch !== this.epoch) this.emit({ type: 'reset' });
        this.epoch = ev.epoch;
      }
      if (ev.type === 'reset') { this.emit({ type: 'reset' }); return; }
      this.deliver(ev);
    }
  }
}

// The payload of an event, whether its members sit beside `type` or under `data`.
export function payload(ev) {
  return ev && ev.data && typeof ev.data === 'object' ? ev.data : ev;
}
