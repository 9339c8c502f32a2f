#!/usr/bin/env python3
"""Web Push figures, against the stand-in push service of the tests (tests/push/standin.mjs):
  - event to push request: the time from an agent's attention event reaching the daemon to its
    push request reaching the push service, p50/p95/max over 100 events (goal: p95 <= 200 ms);
  - the daemon's memory (VmRSS) before and after 1,000 subscriptions, and its peak (VmHWM) once
    one event has gone to all of them;
  - the push thread's CPU time over 10 idle seconds (it sleeps until the journal has news).

Usage: bench/push/run.py [path/to/mosswell-daemon]    (after scripts/setup.sh and a build)
"""
import json
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "push"))
from daemon_process import Daemon, wait_until  # noqa: E402
from push_test import Standin, channel, standin_modules  # noqa: E402


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def push_thread_ticks(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
            stat = f.read()
        if stat[stat.index("(") + 1:stat.rindex(")")] == "push":
            fields = stat[stat.rindex(")") + 2:].split()
            total += int(fields[11]) + int(fields[12])
    return total


def main():
    daemon = Daemon(sys.argv[1] if len(sys.argv) > 1 else None)
    standin = Standin(standin_modules())
    try:
        key = daemon.get("/push/key")["publicKey"]
        standin.call("POST", "/control/key", {"publicKey": key})
        sub = standin.call("POST", "/control/subscriber", {"name": "phone"})
        daemon.request("POST", "/push/subscriptions", sub)

        latencies = []
        for i in range(100):
            sent = time.time()
            channel(daemon, "Notification", {"session_id": "s-%d" % i, "hook_event_name": "Notification",
                                             "notification_type": "permission_prompt", "message": "Needs you %d" % i})
            entry = wait_until("push %d" % i, lambda: [e for e in standin.log("phone")
                                                       if (e["payload"] or {}).get("sessionId") == "s-%d" % i], timeout=10, step=0.002)[0]
            assert entry["error"] is None, entry["error"]
            latencies.append(entry["at"] / 1000 - sent)
        latencies.sort()
        p50, p95 = latencies[49] * 1000, latencies[94] * 1000
        print("event to push request over 100 events: p50 %.1f ms, p95 %.1f ms (goal <= 200 ms, %.2fx of it), max %.1f ms"
              % (p50, p95, p95 / 200, latencies[-1] * 1000))

        pid = daemon.proc.pid
        ticks = push_thread_ticks(pid)
        time.sleep(10)
        idle = push_thread_ticks(pid) - ticks
        print("push thread CPU over 10 idle seconds: %d ticks (1 tick = 10 ms)" % idle)

        before = status_kb(pid, "VmRSS")
        for i in range(1000):
            s = standin.call("POST", "/control/subscriber", {"name": "d%d" % i})
            status, _ = daemon.request("POST", "/push/subscriptions", s)
            assert status == 201, status
        after = status_kb(pid, "VmRSS")
        channel(daemon, "Notification", {"session_id": "s-all", "hook_event_name": "Notification",
                                         "notification_type": "permission_prompt", "message": "Everyone"})
        started = time.time()
        wait_until("1,001 pushes", lambda: len([e for e in standin.log() if (e["payload"] or {}).get("sessionId") == "s-all"]) >= 1001,
                   timeout=120, step=0.1)
        spread = time.time() - started
        peak = status_kb(pid, "VmHWM")
        print("memory: %d KiB before 1,000 subscriptions, %d KiB after (+%d KiB, %.2f KiB each); "
              "one event to all 1,001 devices in %.2f s, peak RSS %d KiB"
              % (before, after, after - before, (after - before) / 1000, spread, peak))
        print(json.dumps({"p50_ms": round(p50, 1), "p95_ms": round(p95, 1), "idle_ticks": idle,
                          "rss_before_kib": before, "rss_after_kib": after, "peak_kib": peak, "fanout_s": round(spread, 2)}))
    finally:
        standin.stop()
        daemon.stop()


if __name__ == "__main__":
    main()
