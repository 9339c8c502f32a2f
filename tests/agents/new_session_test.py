#!/usr/bin/env python3
"""New sessions from the API end to end: the real daemon starts the real Claude Code CLI (offline,
against the model stand-in) in a registered repository for POST /runs. The new session is listed
with its first message and tied to its run; a tool the page denies is said by the run's record;
what the CLI printed is kept; a run that waits on the model is stopped within 6 s.

Usage: new_session_test.py path/to/mosswell-daemon
Skips (exit 77) when the pinned Claude Code CLI is not installed.
"""
import http.client
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
import agents  # noqa: E402
from daemon_process import Daemon  # noqa: E402

FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def set_script(standin, script):
    c = http.client.HTTPConnection("127.0.0.1", standin.port, timeout=10)
    c.request("POST", "/_standin/script", body=json.dumps(script), headers={"Content-Type": "application/json"})
    c.getresponse().read()
    c.close()


def main():
    daemon_path = sys.argv[1]
    if not agents.binary("claude"):
        print("the pinned Claude Code CLI is not installed (scripts/setup.sh)")
        sys.exit(77)
    home = tempfile.mkdtemp(prefix="mosswell_new_")
    work = tempfile.mkdtemp(prefix="mosswellnew")
    made = "made-by-tool"
    standin = agents.Standin.start(script={
        "turns": [{"tool": {"name": "Bash", "input": {"command": "touch " + made, "description": "make it"}},
                   "then": {"text": "all done here"}}],
        "default": {"text": "nothing more"}, "side": {"text": "title"}}, record=os.path.join(home, "requests.jsonl"))
    daemon = None
    try:
        run = agents.prepare("claude", home, standin.url)
        daemon = Daemon(daemon_path, home, run.env, programs={"claude": agents.binary("claude")})
        status, body = daemon.request("POST", "/repos/watch", {"path": work})
        check(status == 201, "repository registered: %s %s" % (status, body))

        message = "please make the file for me"
        status, started = daemon.request("POST", "/runs", {"agentType": "claude", "cwd": work, "message": message,
                                                           "approvals": "remote"})
        check(status == 202, "new session started: %s %s" % (status, started))
        run_id = started["runId"]
        session_id = started["sessionId"]
        check(started["newSession"] and started["status"] == "running", "the run as started: %s" % started)

        pending = daemon.wait("a pending approval", "/approvals", lambda v: v["approvals"], timeout=120)
        a = pending["approvals"][0]
        check(a["runId"] == run_id and a["sessionId"] == session_id, "the approval names the run: %s" % a)
        status, _ = daemon.request("POST", "/approvals/" + a["id"], {"decision": "deny", "message": "not today"})
        check(status == 200, "denied")

        final = daemon.wait("the run's end", "/runs/" + run_id, lambda v: v["status"] not in ("running", "waiting"),
                            timeout=180)
        check(final["status"] == "finished", "the run finished: %s" % final)
        check(final["denied"] == ["Bash"] and final["deniedCount"] == 1, "the run says what was denied: %s" % final)
        check("all done here" in final["output"], "the CLI's answer is in the output: %r" % final["output"])
        check(not os.path.exists(os.path.join(work, made)), "the denied tool did not run")

        listed = daemon.wait("the new session listed", "/sessions",
                             lambda v: [s for s in v["sessions"] if s["id"] == session_id], timeout=60)
        s = [s for s in listed["sessions"] if s["id"] == session_id][0]
        check(os.path.realpath(s["cwd"]) == os.path.realpath(work), "the session's folder: %s" % s)
        full = daemon.get("/sessions/" + session_id)
        firsts = [m["text"] for m in full["recentMessages"] if m["role"] == "user"]
        check(firsts[:1] == [message], "the session's first message: %s" % firsts[:3])
        events = daemon.get("/events?after=0")["events"]
        starts = [e["data"] for e in events if e["type"] == "run.started" and e["data"]["runId"] == run_id]
        check(starts and starts[0]["sessionId"] == session_id, "the run's start names its session: %s" % starts)

        # A run that waits on the model is stopped.
        set_script(standin, {"turns": [{"text": "slow", "delay": 120}], "default": {"text": "x"},
                             "side": {"text": "title"}})
        status, slow = daemon.request("POST", "/runs", {"agentType": "claude", "cwd": work, "message": "take your time"})
        check(status == 202, "second run started: %s %s" % (status, slow))
        time.sleep(3)  # well into its turn
        asked = time.monotonic()
        status, _ = daemon.request("POST", "/runs/%s/stop" % slow["runId"])
        check(status == 202, "stop accepted: %s" % status)
        stopped = daemon.wait("the stopped run", "/runs/" + slow["runId"], lambda v: v["status"] != "running",
                              timeout=20)
        took = time.monotonic() - asked
        check(stopped["status"] == "stopped" and took < 6, "stopped in %.1f s: %s" % (took, stopped["status"]))
        status, again = daemon.request("POST", "/runs/%s/stop" % slow["runId"])
        check(status == 409, "a second stop: %s %s" % (status, again))
    finally:
        if daemon:
            daemon.stop()
        standin.stop()
        if not FAILURES:
            shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    print("%d problems" % len(FAILURES))
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
