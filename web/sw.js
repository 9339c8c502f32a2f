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
