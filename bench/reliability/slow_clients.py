#!/usr/bin/env python3
"""A normal client's wait while 600 slow clients hold the daemon, run with 256 descriptors.

The slow clients each open a connection and send one byte of a request head per second, never
finishing it; a slow client whose connection is closed opens a new one at once (unless
--no-reconnect is given). With --body they send a whole POST /tasks head (with the token)
announcing 100,000 bytes and then one byte of the body every 2 s. Every 2 s a
normal client sends GET /status on a new connection and the time to its answer is printed. The
goal: once the head time limit (60 s) has passed (with --body: from the start), the normal client
is answered within 1 s.
  bench/reliability/slow_clients.py [--no-reconnect] [--body] [seconds=80] [path/to/mosswell-daemon]
Needs a Release build in build/.
"""
import selectors
import socket
import sys
import threading
import time

from common import Daemon

SLOW = 600
NOFILE = 256
HEAD = b"GET /status HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100000


def body_head(token):
    return (b"POST /tasks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.encode() +
            b"\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n")


def slow_clients(port, stop, stats, reconnect, head=None):
    sel = selectors.DefaultSelector()
    conns = {}
    # Body tricklers send their head at once, then a byte every 2 s; head tricklers a byte a second.
    period = 2.0 if head else 1.0

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        conns[s] = 0
        sel.register(s, selectors.EVENT_READ | (selectors.EVENT_WRITE if head else 0))

    for _ in range(SLOW):
        open_one()
    next_tick = time.monotonic()
    while not stop.is_set():
        for key, events in sel.select(timeout=max(0.0, next_tick - time.monotonic())):
            s = key.fileobj
            if events & selectors.EVENT_WRITE and s in conns and conns[s] == 0:
                try:
                    s.send(head)
                    conns[s] = 1
                    sel.modify(s, selectors.EVENT_READ)
                except OSError:
                    pass
                continue
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                del conns[s]
                stats["closed"] += 1
                if reconnect:
                    open_one()
        if time.monotonic() >= next_tick:
            next_tick += period
            for s in list(conns):
                try:
                    if head:
                        if conns[s]:
                            s.send(b" ")
                        continue
                    s.send(HEAD[conns[s]:conns[s] + 1])
                    conns[s] += 1
                except OSError:
                    pass
    for s in conns:
        s.close()


def timed_status(daemon):
    started = time.monotonic()
    try:
        status, _ = daemon.send("GET", "/status", timeout=30)
    except OSError:
        status = 0
    return status, time.monotonic() - started


def main():
    args = [a for a in sys.argv[1:] if a not in ("--no-reconnect", "--body")]
    reconnect = "--no-reconnect" not in sys.argv[1:]
    body = "--body" in sys.argv[1:]
    seconds = float(args[0]) if args else 80
    daemon = Daemon(args[1] if len(args) > 1 else None, nofile=NOFILE)
    stop = threading.Event()
    stats = {"closed": 0}
    try:
        status, took = timed_status(daemon)
        print(f"before: status {status} in {took * 1000:.1f} ms")
        head = body_head(daemon.token) if body else None
        t = threading.Thread(target=slow_clients, args=(daemon.port, stop, stats, reconnect, head))
        start = time.monotonic()
        t.start()
        time.sleep(1)
        worst_after = 0.0
        while time.monotonic() - start < seconds:
            status, took = timed_status(daemon)
            at = time.monotonic() - start
            if at > (3 if body else 61):
                worst_after = max(worst_after, took if status == 200 else float("inf"))
            print(f"t={at:5.1f} s: status {status} in {took * 1000:8.1f} ms; slow connections closed so far: "
                  f"{stats['closed']}", flush=True)
            time.sleep(max(0.0, 2 - took))
        mode = "reconnecting" if reconnect else "not reconnecting"
        kind = "body-trickling" if body else "head-trickling"
        after = "the first 3 s" if body else "the 60 s head limit"
        print(f"{SLOW} {kind} clients ({mode}), descriptor limit {NOFILE}: worst answer after {after}: "
              f"{worst_after * 1000:.1f} ms (goal < 1000 ms)")
    finally:
        stop.set()
        daemon.stop()


if __name__ == "__main__":
    main()
