#!/usr/bin/env python3
"""GET /search on the generated log tree beside ripgrep alone over the same roots, in one run.

    python3 bench/search/run.py [--daemon build/mosswell-daemon] [--data bench/data] [--runs 7]

Generates the tree first when it is missing. Prints medians and the ratio daemon / rg."""
import argparse
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CASES = [("rare word", "quasarblend", 1.2), ("common word", "the", 2.0)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, deadline=20.0):
    end = time.time() + deadline
    while time.time() < end:
        if proc.poll() is not None:
            sys.exit(f"daemon exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("daemon did not start listening")


def search(port, token, word, limit=50):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    target = f"/search?q={urllib.parse.quote(word)}&limit={limit}"
    start = time.perf_counter()
    conn.request("GET", target, headers={"Authorization": f"Bearer {token}"})
    res = conn.getresponse()
    body = res.read()
    elapsed = time.perf_counter() - start
    conn.close()
    if res.status != 200:
        sys.exit(f"search answered {res.status}: {body[:200]!r}")
    return elapsed, len(json.loads(body)["results"])


def rg_alone(word, roots):
    start = time.perf_counter()
    out = subprocess.run(["rg", "-i", "-l", "--glob=*.jsonl", "--", word, *roots],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    return elapsed, len(out.stdout.splitlines())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", default=os.path.join(ROOT, "build", "mosswell-daemon"))
    ap.add_argument("--data", default=os.path.join(ROOT, "bench", "data"))
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()

    home = os.path.join(args.data, "home")
    if not os.path.isdir(home):
        subprocess.run([sys.executable, os.path.join(HERE, "generate.py"), args.data], check=True)
    roots = [os.path.join(home, ".claude", "projects"), os.path.join(home, ".codex", "sessions")]
    size = sum(os.path.getsize(os.path.join(d, f)) for r in roots for d, _, fs in os.walk(r) for f in fs)

    os.makedirs(os.path.join(home, ".kestrin"), exist_ok=True)
    with open(os.path.join(home, ".kestrin", "relay-url"), "w") as f:
        f.write("http://127.0.0.1:9")  # keep the relay client on this machine
    port = free_port()
    env = dict(os.environ, HOME=home, MOSSWELL_BIND_ADDR=f"127.0.0.1:{port}", NO_COLOR="1")
    with open(os.path.join(args.data, "daemon.log"), "w") as log:
        daemon = subprocess.Popen([args.daemon], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_listening(port, daemon)
        with open(os.path.join(home, ".kestrin", "pairing-token")) as f:
            token = f.read().strip()
        rows = []
        for name, word, goal in CASES:
            rg_alone(word, roots)  # warm the page cache for both
            search(port, token, word)
            ours, theirs = [], []
            for _ in range(args.runs):  # interleaved, so load changes hit both alike
                t, found = search(port, token, word)
                ours.append(t)
                t, listed = rg_alone(word, roots)
                theirs.append(t)
            d, r = statistics.median(ours), statistics.median(theirs)
            rows.append((name, word, d * 1000, r * 1000, d / r, goal, found, listed))
    finally:
        daemon.terminate()
        daemon.wait()

    print(f"log tree: {size / 2**20:.0f} MiB in {roots[0]} and {roots[1]}; medians of {args.runs} runs")
    print(f"{'case':<12} {'q':<12} {'GET /search ms':>15} {'rg alone ms':>12} {'ratio':>6} {'goal':>5} "
          f"{'results':>8} {'rg files':>9}")
    for name, word, d, r, ratio, goal, found, listed in rows:
        print(f"{name:<12} {word:<12} {d:>15.1f} {r:>12.1f} {ratio:>6.2f} {goal:>5.1f} {found:>8} {listed:>9}")


if __name__ == "__main__":
    main()
