#!/usr/bin/env python3
"""OpenCode's permission requests decided through the daemon: a follow-up with "approvals":
"remote" goes through OpenCode's own server, with the real program against the model stand-in
scripted to ask for one `bash` call.

argv: the daemon's path. For allow and deny in turn: the request waits in GET /approvals with the
run's id, the tool and its command, and nothing has run; allow -> the file exists, deny -> it does
not and the model is told the phone's reason; the run finishes (exit 0) with its journal events in
order, and no process is left in the session's folder. The session's own database holds the turns.
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)

import agents  # noqa: E402
from daemon_client import AgentSetup, wait_until  # noqa: E402


def tool_turn(name, text):
    return {"turns": [{"tool": {"name": "bash", "input": {"command": "touch " + name, "description": "Make " + name}},
                       "then": {"text": text}}],
            "default": {"text": "nothing to do"}}


def set_script(case, script):
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", case.standin.port, timeout=10)
    c.request("POST", "/_standin/script", body=json.dumps(script), headers={"Content-Type": "application/json"})
    c.getresponse().read()
    c.close()


def in_folder(folder):
    """Processes whose working directory is `folder`, as lsof tells on Linux and macOS alike."""
    want = os.path.realpath(folder)
    out = subprocess.run(["lsof", "-w", "-d", "cwd", "-Fpn"], capture_output=True, text=True).stdout
    found, pid = [], None
    for line in out.splitlines():
        if line.startswith("p"):
            pid = int(line[1:])
        elif line.startswith("n") and pid is not None and os.path.realpath(line[1:]) == want:
            found.append(pid)
    return found


def main():
    if not agents.binary("opencode"):
        print("OpenCode is not installed (scripts/setup.sh installs it)", file=sys.stderr)
        return 77
    case = AgentSetup("opencode", sys.argv[1], {"turns": [{"text": "hello"}], "default": {"text": "ok"}},
                      prefix="mosswell-opencode-approvals-")
    with case:
        run, root, work = case.run, case.root, case.work
        env = dict(run.env, XDG_DATA_HOME=os.path.join(root, "data"))
        done = subprocess.run(run.first("hello"), env=dict(env, PWD=work), cwd=work, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        sids = {json.loads(l).get("sessionID") for l in done.stdout.splitlines() if l.startswith("{")}
        sids.discard(None)
        assert len(sids) == 1, done.stdout
        sid = sids.pop()

        daemon = case.start_daemon({"opencode": agents.binary("opencode")}, env)
        wait_until("the session", lambda: daemon.session(sid))
        for decision, reason in (("allow", None), ("deny", "not from the phone")):
            made = "run-" + decision
            set_script(case, tool_turn(made, "finished " + made))
            after = daemon.get("/events")["next"]
            status, started = daemon.request("POST", "/sessions/%s/messages" % sid,
                                             {"message": "make " + made, "approvals": "remote"})
            assert status == 202 and started.get("runId"), (status, started)
            a = daemon.wait("a pending approval", "/approvals", lambda v: v["approvals"], timeout=300)["approvals"][0]
            assert a["runId"] == started["runId"] and a["source"] == "run", a
            assert a["sessionId"] == sid and a["agentType"] == "opencode" and a["toolName"] == "bash", a
            assert a["toolInput"].get("command") == "touch " + made, a
            assert os.path.realpath(a["cwd"]) == os.path.realpath(work), a
            assert not os.path.exists(os.path.join(work, made)), "ran before the decision"
            body = {"decision": decision}
            if reason:
                body["message"] = reason
            status, _ = daemon.request("POST", "/approvals/" + a["id"], body)
            assert status == 200, status

            r = daemon.wait("the run's end", "/runs/" + started["runId"], lambda v: v["status"] not in
                            ("running", "waiting"), timeout=300)
            assert r["status"] == "finished" and r["exitCode"] == 0, r
            assert os.path.exists(os.path.join(work, made)) == (decision == "allow"), decision
            if reason:
                told = [q for q in case.requests() if q["kind"] == "tool-result" and reason in json.dumps(q["body"])]
                assert told, "the model is told the phone's reason"
            kinds = [(e["type"], e["data"].get("by")) for e in daemon.get("/events?after=%d" % after)["events"]
                     if e["type"] in ("run.started", "approval.requested", "approval.resolved", "run.finished")]
            assert kinds == [("run.started", None), ("approval.requested", None), ("approval.resolved", "remote"),
                             ("run.finished", None)], kinds
            left = wait_until("nothing left running in the folder", lambda: not in_folder(work), timeout=30)
            assert left, in_folder(work)

        # The turns are OpenCode's own: the session lists them.
        texts = wait_until("the runs' turns in the session", lambda: [
            m["text"] for m in (daemon.session(sid) or {}).get("recentMessages", [])
            if m["text"] in ("make run-deny", "finished run-deny")], timeout=60)
        assert "make run-deny" in texts, texts
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
