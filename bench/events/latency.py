#!/usr/bin/env python3
"""Log append -> long poll latency: how long after a line is appended to a listed session's log a
waiting GET /events answers with its session.message, over N appends (200 by default), beside the
1 s goal and beside the raw round trip of GET /status on the same connection kind.

    bench/events/latency.py [appends] [sessions]

Needs a Release build of the daemon (MOSSWELL_BUILD, default build/). Uses a temporary HOME with
`sessions` Claude Code logs (60 by default) and a loopback relay-url.
"""
import json
import os
import shutil
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from daemon_process import Daemon  # noqa: E402


def main():
    appends = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    daemon = os.path.join(ROOT, os.environ.get("MOSSWELL_BUILD", "build"), "mosswell-daemon")
    home = tempfile.mkdtemp(prefix="mosswell_events_bench_")
    logs = []
    for i in range(sessions):
        d = os.path.join(home, ".claude", "projects", "-tmp-bench%d" % i)
        os.makedirs(d)
        path = os.path.join(d, "%08d-0000-4000-8000-000000000000.jsonl" % i)
        with open(path, "w") as f:
            f.write(json.dumps({"type": "user", "message": {"role": "user", "content": "start"}}) + "\n")
        logs.append(path)
    server = Daemon(daemon, home)
    try:
        get = server.get

        deadline = time.time() + 60
        while len(get("/sessions")["sessions"]) < min(sessions, 30) and time.time() < deadline:
            time.sleep(0.2)
        time.sleep(1)  # the logs are watched once listed

        latencies = []
        by_id = {os.path.basename(p)[:-len(".jsonl")]: p for p in logs}
        listed = [by_id[s["id"]] for s in get("/sessions")["sessions"] if s["id"] in by_id]
        for i in range(appends):
            after = get("/events")["next"]
            result = {}

            def poll():
                result["answer"] = get("/events?after=%d&wait=10" % after)
                result["t1"] = time.perf_counter()

            t = threading.Thread(target=poll)
            t.start()
            time.sleep(0.02)  # the poll is waiting
            line = json.dumps({"type": "assistant", "message": {"role": "assistant", "content": "reply %d" % i}})
            t0 = time.perf_counter()
            with open(listed[i % len(listed)], "a") as f:
                f.write(line + "\n")
            t.join()
            events = result["answer"]["events"]
            if not events or events[0]["type"] != "session.message":
                raise SystemExit("append %d: no session.message: %r" % (i, result["answer"]))
            latencies.append((result["t1"] - t0) * 1000)

        rounds = []
        for _ in range(200):
            t0 = time.perf_counter()
            get("/status")
            rounds.append((time.perf_counter() - t0) * 1000)
    finally:
        server.stop()
        shutil.rmtree(home, ignore_errors=True)

    def pct(values, p):
        v = sorted(values)
        return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]

    p50, p95 = pct(latencies, 50), pct(latencies, 95)
    raw95 = pct(rounds, 95)
    print("%d appends to %d listed logs (%d sessions)" % (appends, len(listed), sessions))
    print("| %-38s | %10s | %10s | %8s |" % ("measure", "value", "goal/peer", "ratio"))
    print("|%s|%s|%s|%s|" % ("-" * 40, "-" * 12, "-" * 12, "-" * 10))
    print("| %-38s | %7.1f ms | %10s | %8s |" % ("append -> long poll answer, p50", p50, "", ""))
    print("| %-38s | %7.1f ms | %7.0f ms | %8.3f |" % ("append -> long poll answer, p95", p95, 1000, p95 / 1000))
    print("| %-38s | %7.1f ms | %7.1f ms | %8.2f |" % ("p95 beside a GET /status round trip", p95, raw95, p95 / raw95))
    print("(load average %s)" % " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
