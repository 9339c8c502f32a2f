// Keeps the page's own files, so that the page opens (and says the daemon cannot be reached)
// while the daemon is down. No answer of the API is ever kept: those requests are not touched.
const ASSETS = '@ASSETS@';
const FILES = @FILES@;
const CACHE = `mosswell-${ASSETS.slice(ASSETS.lastIndexOf('/') + 1)}`;
const PAGE = '/app';

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((c) => c.addAll([PAGE, ...FILES])).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  // Files of older pages go; their names hold their content, so nothing else may need them.
  event.waitUntil(caches.keys()
    .then((keys) => Promise.all(keys.filter((k) => k.startsWith('mosswell-') && k !== CACHE).map((k) => caches.delete(k))))
    .then(() => self.clients.claim()));
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET') return;
  const url = new URL(req.url);
  if (url.origin !== self.location.origin) return;
  if (url.pathname === PAGE || url.pathname === `${PAGE}/`) {
    // The page from the daemon while it answers (an upgrade shows at once), else the kept one.
    event.respondWith(fetch(req).then((res) => {
      if (res.ok) {
        const copy = res.clone();
        caches.open(CACHE).then((c) => c.put(PAGE, copy));
      }
      return res;
    }).catch(() => caches.match(PAGE).then((kept) => kept || Response.error())));
    return;
  }
  if (url.pathname.startsWith(`${ASSETS}/`)) {
    event.respondWith(caches.match(req).then((kept) => kept || fetch(req)));
  }
});

// --- pushes ------------------------------------------------------------------------------------
// The worker cannot read the page's localStorage: the page leaves the pairing token here when it
// turns notifications on, so that Allow and Deny can be decided without opening the page.
const AUTH_CACHE = 'push-auth';
const AUTH_KEY = '/app/push-auth';
const ICON = FILES.find((f) => f.endsWith('/icon-192.png'));

self.addEventListener('push', (event) => {
  let p = {};
  try { p = event.data ? event.data.json() : {}; } catch { p = { body: event.data ? event.data.text() : '' }; }
  const options = { body: p.body || '', data: p, icon: ICON };
  if (p.tag) options.tag = p.tag;
  if (p.type === 'approval.requested' && p.approvalId) {
    options.actions = [{ action: 'allow', title: 'Allow' }, { action: 'deny', title: 'Deny' }];
    options.requireInteraction = true;
  }
  event.waitUntil(self.registration.showNotification(p.title || 'Mosswell', options));
});

async function storedToken() {
  const kept = await caches.open(AUTH_CACHE).then((c) => c.match(AUTH_KEY)).catch(() => null);
  return kept ? kept.text() : null;
}

// Decides through the API; false when it cannot (no token kept, the daemon unreachable or refusing).
async function decide(approvalId, decision) {
  const t = await storedToken();
  if (!t) return false;
  try {
    const res = await fetch(`/approvals/${encodeURIComponent(approvalId)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${t}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ decision }),
    });
    return res.ok;
  } catch {
    return false;
  }
}

// Focuses an open page on `url`, or opens one.
async function openPage(url) {
  const target = new URL(url || PAGE, self.location.origin).href;
  const open = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
  const page = open.find((c) => new URL(c.url).pathname.startsWith(PAGE));
  if (!page) return self.clients.openWindow(target);
  // Focus may be refused (no click to allow it); the page still goes to the approval.
  await page.focus().catch(() => {});
  if (page.url !== target && 'navigate' in page) await page.navigate(target).catch(() => {});
}

self.addEventListener('notificationclick', (event) => {
  const p = event.notification.data || {};
  event.notification.close();
  event.waitUntil((async () => {
    if ((event.action === 'allow' || event.action === 'deny') && p.approvalId && await decide(p.approvalId, event.action)) return;
    await openPage(p.url);
  })());
});
