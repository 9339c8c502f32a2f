#!/usr/bin/env python3
"""Times the daemon's activity refresh against reading the same logs with `cat` and against
`ccusage daily --json` on the same HOME.

Usage: bench/activity/run.py [--daemon build/mosswell-daemon] [--data bench/data/activity] [--mb 1024]
                             [--files 1003] [--runs 3]

Generates the logs on first use (bench/activity/generate.py) and installs ccusage 20.0.24 from the
npm registry into DATA/tools. Measured in one run: cold refresh (empty data directory), warm refresh
(restart, nothing new), incremental refresh (restart after 1% was appended), cat, ccusage; cat,
the cold refresh and ccusage in alternating rounds. Each figure is the best of its rounds.

A refresh is timed from the first GET /project-activity once the daemon has finished its own
start-up work, which is how a daemon left running meets its first request; the cold refresh is
also timed with the request sent the moment the daemon accepts connections, when its first
session and process scans still share the two cores.
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CCUSAGE_VERSION = "20.0.24"


def log_files(home):
    out = []
    for root in (os.path.join(home, ".claude", "projects"), os.path.join(home, ".codex", "sessions")):
        for d, _, names in os.walk(root):
            out += [os.path.join(d, n) for n in names if n.endswith(".jsonl")]
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def time_cat(files):
    def once():
        t = time.perf_counter()
        subprocess.run(["cat", *files], stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - t
    return once


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settle(pid):
    """Waits until the daemon's start-up work (its first session, process and repository scans) is
    done: its CPU time stands still for 250 ms."""
    deadline = time.time() + 10
    last, still_since = cpu_seconds(pid), time.time()
    while time.time() < deadline:
        time.sleep(0.05)
        now = cpu_seconds(pid)
        if now != last:
            last, still_since = now, time.time()
        elif time.time() - still_since >= 0.25:
            return


def refresh(daemon, home, settled=True):
    """Starts the daemon, times the first GET /project-activity until the refresh ends. Settled:
    the request waits until the daemon's own start-up work is done, so that only the refresh is
    measured; otherwise it goes out as soon as the daemon accepts connections."""
    port = free_port()
    data = os.path.join(home, ".kestrin")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "relay-url"), "w") as f:
        f.write("http://127.0.0.1:9")  # never the public relay
    env = dict(os.environ, HOME=home, MOSSWELL_BIND_ADDR=f"127.0.0.1:{port}", NO_COLOR="1")
    proc = subprocess.Popen([daemon], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        token_path = os.path.join(data, "pairing-token")
        deadline = time.time() + 30
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    break
            except OSError:
                if time.time() > deadline:
                    raise RuntimeError("daemon did not start")
                time.sleep(0.01)
        token = open(token_path).read().strip()
        if settled:
            settle(proc.pid)
        cpu_before = cpu_seconds(proc.pid)
        # One kept-alive connection: each poll costs little, so polling every 5 ms neither takes
        # much CPU from the scan it measures nor adds much to the time it reports.
        conn = http.client.HTTPConnection("127.0.0.1", port)
        headers = {"Authorization": f"Bearer {token}"}
        start = time.perf_counter()
        while True:
            conn.request("GET", "/project-activity", headers=headers)
            answer = json.load(conn.getresponse())
            if not answer["refreshing"]:
                break
            time.sleep(0.005)
        elapsed = time.perf_counter() - start
        conn.close()
        with open(f"/proc/{proc.pid}/status") as f:
            hwm = next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) // 1024
        cpu = cpu_seconds(proc.pid) - cpu_before
        return elapsed, hwm, answer, cpu
    finally:
        proc.terminate()
        proc.wait()


def ccusage(tools, home):
    exe = os.path.join(tools, "node_modules", ".bin", "ccusage")
    if not os.path.exists(exe):
        os.makedirs(tools, exist_ok=True)
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", f"ccusage@{CCUSAGE_VERSION}"], cwd=tools,
                       check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ, HOME=home, NO_COLOR="1")
    env.pop("CLAUDE_CONFIG_DIR", None)

    def once():
        t = time.perf_counter()
        subprocess.run([exe, "daily", "--json", "--offline"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        return time.perf_counter() - t
    return once


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", default=os.path.join(ROOT, "build", "mosswell-daemon"))
    ap.add_argument("--data", default=os.path.join(ROOT, "bench", "data", "activity"))
    ap.add_argument("--mb", type=int, default=1024)
    ap.add_argument("--files", type=int, default=1003)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    home = os.path.join(args.data, "home")
    if not os.path.isdir(home):
        subprocess.run([sys.executable, os.path.join(HERE, "generate.py"), home, "--mb", str(args.mb),
                        "--files", str(args.files)], check=True)
    files = log_files(home)
    total = sum(os.path.getsize(f) for f in files)
    largest = max(os.path.getsize(f) for f in files)
    print(f"{len(files)} log files, {total / 2**20:.0f} MiB, largest {largest / 2**20:.0f} MiB")

    cat = time_cat(files)
    cat()  # page cache warm for everyone
    cc = ccusage(os.path.join(args.data, "tools"), home)

    def cold(settled):
        shutil.rmtree(os.path.join(home, ".kestrin"), ignore_errors=True)
        return refresh(args.daemon, home, settled)
    # The machine's speed drifts from one minute to the next: cat, the cold refreshes and ccusage
    # take turns, so that a drift cannot favour one of them.
    cats, colds, starts, ccs = [], [], [], []
    for _ in range(args.runs):
        cats.append(cat())
        colds.append(cold(True))
        starts.append(cold(False))
        ccs.append(cc())
    cat_s, cc_s = min(cats), min(ccs)
    cold_s, cold_mb, answer, cold_cpu = min(colds, key=lambda r: r[0])
    start_s, start_mb, _, start_cpu = min(starts, key=lambda r: r[0])
    warms = [refresh(args.daemon, home) for _ in range(args.runs)]
    warm_s, warm_mb, _, warm_cpu = min(warms, key=lambda r: r[0])

    # 1% appended, spread over the newest-looking tenth of the files; put back afterwards.
    incs = []
    for _ in range(args.runs):
        sizes = {f: os.path.getsize(f) for f in files}
        targets = files[:: max(1, len(files) // 100)]
        per = (total // 100) // len(targets)
        for f in targets:
            with open(f, "rb") as src:
                src.seek(max(0, sizes[f] - per))
                tail = src.read()
            tail = tail[tail.index(b"\n") + 1:] if b"\n" in tail else b""
            with open(f, "ab") as dst:
                dst.write(tail)
        try:
            incs.append(refresh(args.daemon, home))
        finally:
            for f in targets:
                os.truncate(f, sizes[f])
            # the truncation is itself a change: re-index to the original state for the next round
            refresh(args.daemon, home)
    inc_s, inc_mb, _, inc_cpu = min(incs, key=lambda r: r[0])

    print(f"projects in the summary: {len(answer['projects'])}; best of {args.runs} runs")
    print(f"{'measure':<34}{'seconds':>10}{'x cat':>9}{'ccusage / this':>16}{'refresh CPU s':>15}"
          f"{'peak RSS MiB':>14}")
    rows = [("cat (raw read)", cat_s, None, None), ("daemon cold refresh", cold_s, cold_cpu, cold_mb),
            ("  the same, right after start-up", start_s, start_cpu, start_mb),
            ("daemon warm refresh", warm_s, warm_cpu, warm_mb),
            ("daemon incremental refresh (1%)", inc_s, inc_cpu, inc_mb),
            (f"ccusage {CCUSAGE_VERSION} daily --json", cc_s, None, None)]
    for name, s, cpu, mb in rows:
        print(f"{name:<34}{s:>10.3f}{s / cat_s:>9.2f}{cc_s / s:>16.2f}{'' if cpu is None else f'{cpu:.2f}':>15}"
              f"{'' if mb is None else mb:>14}")
    print(f"load average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
