// Settings: this device's notifications. Permission is asked only when the button is tapped; the
// subscription is made with the daemon's key and kept by the daemon (/push/subscriptions).
import { get, post, del, token } from './api.js';
import { h, replace, toast } from './dom.js';

// Where the service worker finds the token for Allow and Deny (it cannot read localStorage).
const AUTH_CACHE = 'push-auth';
const AUTH_KEY = '/app/push-auth';
const OPTIONAL = [['session.turn', 'when an agent finishes its turn'], ['run.finished', 'when a run started here finishes']];

const iPhone = () => /iPhone|iPad|iPod/.test(navigator.userAgent) || (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1);
const standalone = () => matchMedia('(display-mode: standalone)').matches || navigator.standalone === true;

function keyBytes(b64url) {
  const s = atob(b64url.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (b64url.length % 4)) % 4));
  return Uint8Array.from(s, (c) => c.charCodeAt(0));
}

async function keepToken(on) {
  const cache = await caches.open(AUTH_CACHE);
  if (on) await cache.put(AUTH_KEY, new Response(token.get() || ''));
  else await cache.delete(AUTH_KEY);
}

// When this device forgets its token, the worker's copy goes too.
export const forgetPushToken = () => ('caches' in window ? caches.delete(AUTH_CACHE).catch(() => {}) : Promise.resolve());

export function pushSettings() {
  const box = h('section', { class: 'push-settings', 'aria-labelledby': 'push-title' });
  const draw = async () => {
    const parts = [h('h2', { id: 'push-title' }, 'Notifications')];
    if (iPhone() && !standalone())
      parts.push(h('p', { class: 'muted' }, 'On iPhone and iPad, notifications reach only the page added to the home screen: tap Share, then "Add to Home Screen", and turn them on from there.'));
    if (!window.isSecureContext || !('serviceWorker' in navigator) || !('PushManager' in window) || !('Notification' in window)) {
      parts.push(h('p', {}, window.isSecureContext ? 'This browser cannot show notifications from this page.'
        : 'Notifications need the page opened over https:// (the address "mosswell-daemon pair" prints first).'));
      return replace(box, ...parts);
    }
    let reg, sub, mine;
    try {
      reg = await navigator.serviceWorker.ready;
      sub = await reg.pushManager.getSubscription();
      const listed = sub ? (await get('/push/subscriptions')).subscriptions || [] : [];
      mine = sub && listed.find((s) => s.endpoint === sub.endpoint);
    } catch (e) {
      parts.push(h('p', {}, `The notification state cannot be read: ${e.message}`));
      return replace(box, ...parts);
    }
    const state = h('p', { role: 'status' });
    parts.push(state);
    if (Notification.permission === 'denied') {
      state.textContent = 'Notifications are blocked for this page. Allow them in the browser\'s site settings, then come back.';
      return replace(box, ...parts);
    }
    const chosen = new Set((mine?.events) || ['approval.requested', 'session.attention']);
    const boxes = OPTIONAL.map(([event, label]) => h('label', { class: 'check' },
      h('input', { type: 'checkbox', checked: chosen.has(event), onchange: (e) => {
        if (e.target.checked) chosen.add(event); else chosen.delete(event);
        if (mine) save().catch((err) => toast(`Could not change them: ${err.message}`));
      } }),
      ` Also ${label}`));
    const save = async () => {
      const s = sub || await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: keyBytes((await get('/push/key')).publicKey) });
      await post('/push/subscriptions', { ...s.toJSON(), events: [...chosen] });
      await keepToken(true);
    };
    if (mine) {
      state.textContent = 'On for this device: approvals, and agents that need you.';
      parts.push(...boxes, h('button', { class: 'deny', onclick: async () => {
        try {
          await del(`/push/subscriptions/${encodeURIComponent(mine.id)}`).catch((e) => { if (e.status !== 404) throw e; });
          await sub.unsubscribe();
          await keepToken(false);
          toast('Notifications turned off on this device');
        } catch (e) { toast(`Could not turn them off: ${e.message}`); }
        draw();
      } }, 'Turn off on this device'));
    } else {
      state.textContent = 'Off for this device. Turn them on to hear of approvals while the page is closed.';
      parts.push(...boxes, h('button', { onclick: async () => {
        try {
          if (await Notification.requestPermission() !== 'granted') { draw(); return; }
          await save();
          toast('Notifications are on for this device');
        } catch (e) { toast(`Could not turn them on: ${e.message}`); }
        draw();
      } }, 'Turn on notifications'));
    }
    replace(box, ...parts);
  };
  draw();
  return box;
}
