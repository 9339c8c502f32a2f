#!/usr/bin/env python3
"""Remote approvals end to end: the real daemon starts the real Claude Code CLI (offline, against the
model stand-in scripted to ask for one Bash tool call), the CLI's permission request waits in
GET /approvals, and the decision (or its absence) decides whether the tool ran. The run ends and
its events come in order.

Usage: remote_approvals_test.py path/to/mosswell-daemon
Skips (exit 77) when the pinned Claude Code CLI is not installed.
"""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
import agents  # noqa: E402
from daemon_process import Daemon  # noqa: E402

FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def script_touching(name):
    return {"turns": [{"tool": {"name": "Bash", "input": {"command": "touch " + name, "description": "make it"}},
                       "then": {"text": "done"}}],
            "default": {"text": "nothing more"}, "side": {"text": "title"}}


def one_case(daemon_path, decide, timeout_secs=None):
    """decide: "allow", "deny" or None (let it time out). Returns nothing; records failures."""
    home = tempfile.mkdtemp(prefix="mosswell_remote_")
    work = tempfile.mkdtemp(prefix="mosswellwork")
    made = "made-by-tool"
    record = os.path.join(home, "requests.jsonl")
    standin = agents.Standin.start(script={"turns": [{"text": "hello back"}], "default": {"text": "ok"},
                                           "side": {"text": "title"}}, record=record)
    daemon = None
    try:
        run = agents.prepare("claude", home, standin.url)
        # A conversation to continue, made by the CLI itself.
        first = subprocess.run(run.first("hello"), env=dict(run.env, PWD=work), cwd=work,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
        check(first.returncode == 0, "first turn ran: %s" % first.stderr[-500:])
        session_id = json.loads(first.stdout)["session_id"]
        os.makedirs(os.path.join(home, ".local", "bin"), exist_ok=True)
        os.symlink(agents.binary("claude"), os.path.join(home, ".local", "bin", "claude"))

        c = http.client.HTTPConnection("127.0.0.1", standin.port, timeout=10)
        c.request("POST", "/_standin/script", body=json.dumps(script_touching(made)),
                  headers={"Content-Type": "application/json"})
        c.getresponse().read()
        c.close()

        daemon = Daemon(daemon_path, home, run.env, extra_env={"MOSSWELL_APPROVAL_TIMEOUT_SECS": str(timeout_secs)}
                        if timeout_secs else None)
        daemon.wait("the session", "/sessions/" + session_id, lambda v: v.get("cwd"))
        after = daemon.request("GET", "/events")[1]["next"]
        status, started = daemon.request("POST", "/sessions/%s/messages" % session_id,
                                      {"message": "make the file", "approvals": "remote"})
        check(status == 202, "message accepted: %s %s" % (status, started))
        run_id = started["runId"]

        pending = daemon.wait("a pending approval", "/approvals", lambda v: v["approvals"], timeout=120)
        a = pending["approvals"][0]
        check(a["runId"] == run_id and a["sessionId"] == session_id, "approval names its run: %s" % a)
        check(a["toolName"] == "Bash" and a["toolInput"].get("command") == "touch " + made,
              "approval names the tool call: %s" % a)
        check(os.path.realpath(a["cwd"]) == os.path.realpath(work), "approval names the folder: %s" % a)
        check(daemon.request("GET", "/runs/" + run_id)[1]["status"] == "waiting", "the run waits")
        check(not os.path.exists(os.path.join(work, made)), "nothing ran before the decision")
        if decide:
            status, answer = daemon.request("POST", "/approvals/" + a["id"], {"decision": decide, "message": "from the test"})
            check(status == 200, "decided: %s %s" % (status, answer))

        final = daemon.wait("the run's end", "/runs/" + run_id, lambda v: v["status"] in ("finished", "failed"),
                            timeout=180)
        check(final["status"] == "finished" and final["exitCode"] == 0, "the run finished: %s" % final)
        exists = os.path.exists(os.path.join(work, made))
        check(exists == (decide == "allow"), "%s: the tool's file %s" % (decide or "time-out",
                                                                        "exists" if exists else "is missing"))

        events = daemon.request("GET", "/events?after=%d" % after)[1]["events"]
        seqs = [e["seq"] for e in events]
        check(seqs == sorted(seqs) and len(set(seqs)) == len(seqs), "events in order")
        mine = [e["type"] for e in events if e["type"].startswith(("run.", "approval."))]
        check(mine == ["run.started", "approval.requested", "approval.resolved", "run.finished"],
              "the run's events: %s" % mine)
        resolved = next(e for e in events if e["type"] == "approval.resolved")["data"]
        check(resolved["by"] == ("remote" if decide else "timeout") and resolved["decision"] == (decide or "deny"),
              "resolved as decided: %s" % resolved)
        messages = [e for e in events if e["type"] == "session.message" and e["data"]["sessionId"] == session_id]
        check(any(m["data"]["message"]["text"] == "make the file" for m in messages),
              "the message appended to the log was journalled: %s" % [m["data"]["message"] for m in messages])
    finally:
        if daemon:
            daemon.stop()
        standin.stop()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


def main():
    daemon_path = sys.argv[1]
    if not agents.binary("claude"):
        print("the pinned Claude Code CLI is not installed (scripts/setup.sh)")
        sys.exit(77)
    for decide, timeout in (("allow", None), ("deny", None), (None, 3)):
        print("case:", decide or "time-out", flush=True)
        one_case(daemon_path, decide, timeout)
    print("%d problems" % len(FAILURES))
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
