#!/usr/bin/env python3
"""A normal client's wait while 600 slow clients hold the daemon, run with 256 descriptors.

The slow clients each open a connection and send one byte of a request head per second, never
finishing it; a slow client whose connection is closed opens a new one at once (unless
--no-reconnect is given). Every 2 s a
normal client sends GET /status on a new connection and the time to its answer is printed. The
goal: once the head time limit (60 s) has passed, the normal client is answered within 1 s.
  bench/reliability/slow_clients.py [--no-reconnect] [seconds=80] [path/to/mosswell-daemon]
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


def slow_clients(port, stop, stats, reconnect):
    sel = selectors.DefaultSelector()
    conns = {}

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        conns[s] = 0
        sel.register(s, selectors.EVENT_READ)

    for _ in range(SLOW):
        open_one()
    next_tick = time.monotonic()
    while not stop.is_set():
        for key, _ in sel.select(timeout=max(0.0, next_tick - time.monotonic())):
            s = key.fileobj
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
            next_tick += 1.0
            for s in list(conns):
                try:
                    s.send(HEAD[conns[s]:conns[s] + 1])
                    conns[s] += 1
                except OSError:
                    pass
    for s in conns:
        s.close()


def timed_status(daemon):
    started = time.monotonic()
    try:
        status, _ = daemon.request("GET", "/status", timeout=30)
    except OSError:
        status = 0
    return status, time.monotonic() - started


def main():
    args = [a for a in sys.argv[1:] if a != "--no-reconnect"]
    reconnect = "--no-reconnect" not in sys.argv[1:]
    seconds = float(args[0]) if args else 80
    daemon = Daemon(args[1] if len(args) > 1 else None, nofile=NOFILE)
    stop = threading.Event()
    stats = {"closed": 0}
    try:
        status, took = timed_status(daemon)
        print(f"before: status {status} in {took * 1000:.1f} ms")
        t = threading.Thread(target=slow_clients, args=(daemon.port, stop, stats, reconnect))
        start = time.monotonic()
        t.start()
        time.sleep(1)
        worst_after = 0.0
        while time.monotonic() - start < seconds:
            status, took = timed_status(daemon)
            at = time.monotonic() - start
            if at > 61:
                worst_after = max(worst_after, took if status == 200 else float("inf"))
            print(f"t={at:5.1f} s: status {status} in {took * 1000:8.1f} ms; slow connections closed so far: "
                  f"{stats['closed']}", flush=True)
            time.sleep(max(0.0, 2 - took))
        mode = "reconnecting" if reconnect else "not reconnecting"
        print(f"{SLOW} slow clients ({mode}), descriptor limit {NOFILE}: worst answer after the 60 s head limit: "
              f"{worst_after * 1000:.1f} ms (goal < 1000 ms)")
    finally:
        stop.set()
        daemon.stop()


if __name__ == "__main__":
    main()
