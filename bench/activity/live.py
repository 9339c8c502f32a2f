#!/usr/bin/env python3
"""How soon an appended turn shows in GET /project-activity, without a restart.

A HOME of 200 Claude Code logs (60 lines each, over 20 projects) is counted once; then, ROUNDS
times, one turn (a user line and an answer with usage) is appended to the newest log, and the
summary is asked for every 20 ms until its totals hold it. Printed: each delay and the worst beside
the limit of 2 s, as a ratio; then, over 10 s with nothing appended, whether the summary stayed the
same and the daemon's CPU time (Linux).
  bench/activity/live.py [path/to/mosswell-daemon] [rounds (10)]
"""
import datetime
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "support"))
import daemon_process  # noqa: E402

LIMIT = 2.0
IDLE = 10
FILES = 200
LINES = 60


def stamp():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def turn(cwd, n):
    user = {"type": "user", "cwd": cwd, "timestamp": stamp(), "message": {"role": "user", "content": "q%d" % n}}
    answer = {"type": "assistant", "cwd": cwd, "timestamp": stamp(),
              "message": {"id": "msg_%d_%f" % (n, time.time()), "role": "assistant",
                          "content": [{"type": "text", "text": "a%d" % n}],
                          "usage": {"input_tokens": 10, "output_tokens": 5}}}
    return json.dumps(user) + "\n" + json.dumps(answer) + "\n"


def cpu_ticks(pid):
    """User and system time of a process, in clock ticks (Linux)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def totals(daemon, project):
    answer = daemon.get("/project-activity")
    for p in answer["projects"]:
        if p["projectPath"] == project:
            return p["totalMessages"], answer["refreshing"]
    return None, answer["refreshing"]


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else None
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    home = tempfile.mkdtemp(prefix="mosswell-live-")
    newest = None
    for i in range(FILES):
        cwd = os.path.join(home, "work", "p%02d" % (i % 20))
        os.makedirs(cwd, exist_ok=True)
        path = os.path.join(home, ".claude", "projects", "p%02d" % (i % 20), "s%03d.jsonl" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            for n in range(LINES // 2):
                f.write(turn(cwd, n))
        newest = (path, cwd)
    daemon = daemon_process.Daemon(binary, home=home)
    try:
        path, cwd = newest
        daemon.wait("the newest session listed", "/sessions", lambda v: any(
            s["cwd"] == cwd for s in v["sessions"]))
        daemon.get("/project-activity")
        count = daemon_process.wait_until("the first summary", lambda: (lambda t: t[0] if not t[1] else None)(
            totals(daemon, cwd)), timeout=120)
        delays = []
        for r in range(rounds):
            time.sleep(1)
            with open(path, "a") as f:
                f.write(turn(cwd, 1000 + r))
            began = time.monotonic()
            while totals(daemon, cwd)[0] != count + 2:
                if time.monotonic() - began > 30:
                    raise SystemExit("round %d: not counted after 30 s" % r)
                time.sleep(0.02)
            delays.append(time.monotonic() - began)
            count += 2
        print("appended turn to GET /project-activity, %d rounds: %s s" % (
            rounds, " ".join("%.2f" % d for d in delays)))
        print("worst %.2f s: %.2f of the limit (%.0f s)" % (max(delays), max(delays) / LIMIT, LIMIT))
        # Idle: nothing appended, the same answer, and the daemon's CPU time over the wait.
        before = daemon.get("/project-activity")
        ticks = cpu_ticks(daemon.proc.pid)
        time.sleep(IDLE)
        spent = (cpu_ticks(daemon.proc.pid) - ticks) / os.sysconf("SC_CLK_TCK")
        same = daemon.get("/project-activity") == before
        print("idle %d s: summary %s, daemon CPU %.2f s (%.1f%% of one core)" % (
            IDLE, "unchanged" if same else "CHANGED", spent, 100 * spent / IDLE))
    finally:
        daemon.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
