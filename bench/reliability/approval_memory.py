#!/usr/bin/env python3
"""Resident memory of the daemon after 40 large permission requests, each decided.

A remote-approval run is started for a Claude Code session; its `claude` is a script that records
the hook URL it was given and stays running. 40 clients call that hook as the agent would, each
with a tool input of 1,500 strings of 1 KB (about 1.5 MB), all held at once; then each is allowed.
Printed: the RSS before, the peak while they wait, and the RSS 2 s after the last answer, with the
growth against the goal (at most 20 MB after the 40).
  bench/reliability/approval_memory.py [path/to/mosswell-daemon]
Needs a Release build in build/ (Linux: reads /proc).
"""
import http.client
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse

from common import daemon_process

REQUESTS = 40
STRINGS = 1500
GOAL_KIB = 20 * 1024
SESSION = "5d1f3c2a-7425-40de-944b-e07fc1f90ae7"


def stub_claude(home):
    """A `claude` that records its arguments and waits, as a run that asks for permission does."""
    path = os.path.join(home, "stub-claude")
    record = os.path.join(home, "claude-args.json")
    with open(path, "w") as f:
        f.write("#!/usr/bin/env python3\nimport json, sys, time\n"
                "open(%r, 'w').write(json.dumps(sys.argv[1:]))\ntime.sleep(600)\n" % record)
    os.chmod(path, 0o755)
    return path, record


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def hook_url(record):
    args = json.load(open(record))
    settings = json.loads(args[args.index("--settings") + 1])
    return settings["hooks"]["PermissionRequest"][0]["hooks"][0]["url"]


def call_hook(url, body, answers):
    u = urllib.parse.urlsplit(url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=300)
    c.request("POST", u.path, body=body, headers={"Content-Type": "application/json"})
    r = c.getresponse()
    answers.append((r.status, r.read()))
    c.close()


def main():
    home = tempfile.mkdtemp(prefix="mosswell-approvals-")
    work = os.path.join(home, "work")
    os.makedirs(work)
    log = os.path.join(home, ".claude", "projects", "-work", SESSION + ".jsonl")
    os.makedirs(os.path.dirname(log))
    with open(log, "w") as f:
        f.write(json.dumps({"type": "user", "cwd": work, "message": {"role": "user", "content": "hi"}}) + "\n")
    stub, record = stub_claude(home)
    daemon = daemon_process.Daemon(sys.argv[1] if len(sys.argv) > 1 else None, home=home, programs={"claude": stub})
    try:
        daemon.wait("the session", "/sessions/" + SESSION, lambda v: v.get("cwd"))
        status, started = daemon.request("POST", "/sessions/%s/messages" % SESSION,
                                         {"message": "go", "approvals": "remote"})
        assert status == 202, (status, started)
        daemon_process.wait_until("the run's hook", lambda: os.path.exists(record) and os.path.getsize(record))
        url = hook_url(record)
        tool_input = {"k%05d" % i: ("%05d" % i) + "x" * 995 for i in range(STRINGS)}
        body = json.dumps({"session_id": SESSION, "cwd": work, "hook_event_name": "PermissionRequest",
                           "tool_name": "Bash", "tool_input": tool_input}).encode()

        # One small round first, so that the figures leave out what any first request allocates.
        answers = []
        small = json.dumps({"tool_name": "Bash", "tool_input": {"command": "ls"}}).encode()
        t = threading.Thread(target=call_hook, args=(url, small, answers))
        t.start()
        first = daemon.wait("a pending approval", "/approvals", lambda v: v["approvals"])["approvals"][0]
        daemon.request("POST", "/approvals/" + first["id"], {"decision": "allow"})
        t.join()
        time.sleep(1)

        before = rss_kib(daemon.proc.pid)
        answers = []
        threads = [threading.Thread(target=call_hook, args=(url, body, answers)) for _ in range(REQUESTS)]
        for t in threads:
            t.start()
        peak = before
        pending = []
        deadline = time.time() + 120
        while len(pending) < REQUESTS and time.time() < deadline:
            peak = max(peak, rss_kib(daemon.proc.pid))
            pending = daemon.get("/approvals")["approvals"]
            time.sleep(0.05)
        assert len(pending) == REQUESTS, len(pending)
        cut = sum(1 for a in pending if a.get("toolInputCut"))
        kept = max(len(json.dumps(a["toolInput"], separators=(",", ":"))) for a in pending)
        peak = max(peak, rss_kib(daemon.proc.pid))
        for a in pending:
            daemon.request("POST", "/approvals/" + a["id"], {"decision": "allow"})
        for t in threads:
            t.join()
        time.sleep(2)
        after = rss_kib(daemon.proc.pid)
        assert all(s == 200 for s, _ in answers), [s for s, _ in answers]
        print(f"{REQUESTS} permission requests, each with {STRINGS} strings of 1 KB "
              f"({len(body) // 1024} KiB); {cut} marked as cut, the largest input kept {kept // 1024} KiB")
        print(f"RSS before {before} KiB, peak while held {peak} KiB, after the decisions {after} KiB")
        growth = after - before
        print(f"growth {growth} KiB: {growth / GOAL_KIB:.2f} of the goal ({GOAL_KIB} KiB)")
    finally:
        daemon.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
