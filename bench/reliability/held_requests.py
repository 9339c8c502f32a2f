#!/usr/bin/env python3
"""A normal client's wait while 800 long polls and 200 event streams hold the daemon, run with 256
descriptors.

Each long poll asks GET /events?after=<now>&wait=25 and asks again as soon as it is answered (on
the same connection when it is kept, else on a new one); each stream reads GET /events/stream and
opens a new one when it ends. Every 0.5 s a normal client sends GET /status on a new connection and
the time to its answer is printed. The goal: the worst answer over the run within 1 s.
  bench/reliability/held_requests.py [seconds=60] [path/to/mosswell-daemon]
Needs a Release build in build/.
"""
import resource
import selectors
import socket
import sys
import threading
import time

from common import Daemon

POLLS = 800
STREAMS = 200
NOFILE = 256


def holders(port, token, stop, stats):
    sel = selectors.DefaultSelector()
    auth = b"Authorization: Bearer " + token.encode() + b"\r\n"
    poll_req = b"GET /events?after=0&wait=25 HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n"
    stream_req = b"GET /events/stream HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n"
    conns = {}  # socket -> [kind, bytes to send, bytes received]

    def open_one(kind):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        conns[s] = [kind, poll_req if kind == "poll" else stream_req, b""]
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

    for i in range(POLLS + STREAMS):
        open_one("poll" if i < POLLS else "stream")
    while not stop.is_set():
        for key, events in sel.select(timeout=0.2):
            s = key.fileobj
            kind, pending, got = conns[s]
            if events & selectors.EVENT_WRITE and pending:
                try:
                    n = s.send(pending)
                    conns[s][1] = pending[n:]
                    if not conns[s][1]:
                        sel.modify(s, selectors.EVENT_READ)
                except BlockingIOError:
                    pass
                except OSError:
                    pending = None
                if pending is not None:
                    continue
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data and kind == "poll":
                got += data
                end = got.find(b"\r\n\r\n")
                if end >= 0:
                    head = got[:end].lower()
                    length = int(head.split(b"content-length: ", 1)[1].split(b"\r\n", 1)[0])
                    if len(got) >= end + 4 + length:
                        stats["answered"] += 1
                        got = got[end + 4 + length:]
                        if b"connection: close" not in head:
                            conns[s][1] = poll_req
                            sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
                conns[s][2] = got
                continue
            if data:
                continue
            sel.unregister(s)
            s.close()
            del conns[s]
            stats["ended"] += 1
            open_one(kind)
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
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the clients need more than the daemon
    daemon = Daemon(sys.argv[2] if len(sys.argv) > 2 else None, nofile=NOFILE)
    stop = threading.Event()
    stats = {"answered": 0, "ended": 0}
    try:
        t = threading.Thread(target=holders, args=(daemon.port, daemon.token, stop, stats))
        start = time.monotonic()
        t.start()
        time.sleep(1)
        worst = 0.0
        while time.monotonic() - start < seconds:
            status, took = timed_status(daemon)
            worst = max(worst, took if status == 200 else float("inf"))
            print(f"t={time.monotonic() - start:5.1f} s: status {status} in {took * 1000:8.1f} ms; "
                  f"long polls answered {stats['answered']}, connections ended {stats['ended']}", flush=True)
            time.sleep(max(0.0, 0.5 - took))
        print(f"{POLLS} long polls and {STREAMS} streams, descriptor limit {NOFILE}: worst GET /status over "
              f"{seconds:.0f} s: {worst * 1000:.1f} ms (goal <= 1000 ms)")
    finally:
        stop.set()
        t.join()
        daemon.stop()


if __name__ == "__main__":
    main()
