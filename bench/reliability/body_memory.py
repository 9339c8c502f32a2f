#!/usr/bin/env python3
"""Resident memory of the daemon under 16 concurrent 2 MiB JSON bodies of several shapes.

For each shape: the idle RSS before, the peak RSS while 16 clients each send one 2 MiB body to
POST /tasks (sampled every 2 ms), and the RSS 2 s after they were answered. The goal is a peak
under idle + 10 x the bytes in flight (16 x 2 MiB), and a return to near idle.
  bench/reliability/body_memory.py [path/to/mosswell-daemon]
Needs a Release build in build/ (Linux: reads /proc).
"""
import sys
import threading
import time

from common import Daemon

LIMIT = 2 * 1024 * 1024
CLIENTS = 16


def fill(prefix, unit, suffix):
    n = (LIMIT - len(prefix) - len(suffix)) // len(unit)
    body = prefix + unit * n + suffix
    return body.replace(b",]", b"]").replace(b",}", b"}")


SHAPES = {
    "empty objects in an ignored member": fill(b'{"title":"t","junk":[', b"{},", b"]}"),
    "empty arrays at top level": fill(b"[", b"[],", b"]"),
    "many ignored members": fill(b'{"title":"t",', b'"k":0,', b'"z":0}'),
    "numbers in a used member": fill(b'{"title":[', b"1,", b"1]}"),
    "one long title": fill(b'{"title":"', b"x", b'"}'),
    "nested arrays (depth 100), repeated": fill(b'{"title":"t","junk":[', b"[" * 100 + b"]" * 100 + b",", b"]}"),
}


def burst(daemon, body):
    statuses = []
    lock = threading.Lock()
    go = threading.Barrier(CLIENTS + 1)

    def client():
        go.wait()
        status, _ = daemon.send("POST", "/tasks", body, timeout=120)
        with lock:
            statuses.append(status)

    threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    peak = daemon.rss_kib()
    go.wait()
    while any(t.is_alive() for t in threads):
        peak = max(peak, daemon.rss_kib())
        time.sleep(0.002)
    for t in threads:
        t.join()
    return peak, statuses


def main():
    daemon = Daemon(sys.argv[1] if len(sys.argv) > 1 else None)
    try:
        for _ in range(20):
            daemon.send("GET", "/tasks")
        in_flight_kib = CLIENTS * LIMIT // 1024
        print(f"{CLIENTS} concurrent bodies of {LIMIT} bytes: {in_flight_kib} KiB in flight; "
              f"goal: peak - idle < {10 * in_flight_kib} KiB")
        print(f"{'shape':40} {'idle KiB':>9} {'peak KiB':>9} {'(peak-idle)/flight':>19} {'after 2 s':>10}  statuses")
        worst = 0.0
        for name, body in SHAPES.items():
            assert len(body) <= LIMIT, (name, len(body))
            idle = daemon.rss_kib()
            peak, statuses = burst(daemon, body)
            time.sleep(2)
            after = daemon.rss_kib()
            ratio = (peak - idle) / in_flight_kib
            worst = max(worst, ratio)
            summary = ",".join(f"{s}x{statuses.count(s)}" for s in sorted(set(statuses)))
            print(f"{name:40} {idle:9} {peak:9} {ratio:19.2f} {after:10}  {summary}")
        print(f"worst (peak-idle)/in-flight: {worst:.2f} (goal < 10)")
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
