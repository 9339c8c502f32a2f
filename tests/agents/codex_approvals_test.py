#!/usr/bin/env python3
"""Codex's permission requests decided through the daemon, with the real CLI against the model
stand-in scripted to ask for one command that needs approval.

argv: the daemon's path.
- Runs: a follow-up with "approvals": "remote" goes through Codex's own server; its request waits
  in GET /approvals with the run's id; allow -> the file exists, deny -> it does not; the run ends
  and the session's own log holds the turn.
- Terminal sessions (the interactive CLI in tmux, which shares Codex's managed server): the request
  waits with source "terminal"; allow and deny as above, with the attention and turn events in
  order; answered at the keyboard first -> resolved by "terminal" and a late decision is 409; the
  daemon stopped -> the CLI asks at the keyboard as usual.
"""

import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)

import agents  # noqa: E402
from daemon_client import AgentSetup, running, wait_until  # noqa: E402

FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def asks_to_touch(name):
    # A command the sandbox would not let through on its own: Codex asks before running it.
    call = {"cmd": "touch " + name, "sandbox_permissions": "require_escalated", "justification": "make " + name}
    return {"turns": [{"tool": {"name": "exec_command", "input": call}, "then": {"text": "finished " + name}}],
            "default": {"text": "ok"}}


def set_script(case, script):
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", case.standin.port, timeout=10)
    c.request("POST", "/_standin/script", body=json.dumps(script), headers={"Content-Type": "application/json"})
    c.getresponse().read()
    c.close()


def events_after(daemon, after):
    return daemon.get("/events?after=%d" % after)["events"]


def pending(daemon, tui=None):
    try:
        return daemon.wait("a pending approval", "/approvals", lambda v: v["approvals"], timeout=120)["approvals"][0]
    except AssertionError:
        if tui:
            print(tui.screen(), file=sys.stderr)
        raise


def runs_case(case, daemon, sid):
    for decision in ("allow", "deny"):
        made = "run-" + decision
        set_script(case, asks_to_touch(made))
        status, started = daemon.request("POST", "/sessions/%s/messages" % sid,
                                         {"message": "make " + made, "approvals": "remote"})
        check(status == 202 and started.get("runId"), "remote run accepted: %s %s" % (status, started))
        if status != 202:
            return
        a = pending(daemon)
        check(a["runId"] == started["runId"] and a["sessionId"] == sid and a["source"] == "run",
              "the run's request names its run: %s" % a)
        check(a["agentType"] == "codex" and a["toolName"] == "commandExecution"
              and "touch " + made in a["toolInput"].get("command", ""), "it names the command: %s" % a)
        check(not os.path.exists(os.path.join(case.work, made)), "nothing ran before the decision")
        status, _ = daemon.request("POST", "/approvals/" + a["id"], {"decision": decision})
        check(status == 200, "decided: %s" % status)
        run = daemon.wait("the run's end", "/runs/" + started["runId"], lambda v: v["status"] not in
                          ("running", "waiting"), timeout=120)
        check(run["status"] == "finished", "the run ended: %s" % run)
        check(os.path.exists(os.path.join(case.work, made)) == (decision == "allow"),
              "%s: the file exists only when allowed" % decision)
    # The session's own log has the runs' turns.
    s = wait_until("the runs' turns in the session", lambda: [
        m for m in (daemon.session(sid) or {}).get("recentMessages", []) if m["text"] == "make run-deny"])
    check(bool(s), "the session lists the run's message")


class Tui:
    """The interactive CLI in a tmux session of its own."""

    def __init__(self, case, name):
        self.name = name
        env = dict(case.run.env, PWD=case.work, TERM="xterm-256color")
        argv = ["tmux", "new-session", "-d", "-s", name, "-x", "200", "-y", "50", "-c", case.work]
        for k, v in env.items():
            argv += ["-e", "%s=%s" % (k, v)]
        subprocess.run(argv + [agents.binary("codex")], check=True, env=env)

    def screen(self):
        return subprocess.run(["tmux", "capture-pane", "-t", self.name, "-p"], capture_output=True,
                              text=True).stdout

    def wait_for(self, text, timeout=90):
        return wait_until("%r on the screen" % text, lambda: text in self.screen(), timeout=timeout)

    def keys(self, *keys):
        subprocess.run(["tmux", "send-keys", "-t", self.name] + list(keys), check=True)

    def say(self, text):
        self.keys("-l", text)
        # Keys that come fast read as a paste, whose Enter is a new line: Enter again until sent.
        # Sent once the composer is empty again (its placeholder shows) or a question replaced it.
        for _ in range(5):
            time.sleep(1.5)
            self.keys("Enter")
            time.sleep(1.5)
            screen = self.screen()
            if "Ask Codex to do anything" in screen or "Would you like" in screen:
                return

    def close(self):
        subprocess.run(["tmux", "kill-session", "-t", self.name], capture_output=True)


def start_tui(case, name):
    tui = Tui(case, name)
    # The first start in a folder asks whether to trust it.
    wait_until("the prompt", lambda: "Trust this folder" in tui.screen() or "Ask Codex" in tui.screen())
    if "Trust this folder" in tui.screen():
        tui.keys("Enter")
    tui.wait_for("Ask Codex")
    return tui


def terminal_case(case, daemon):
    # The shared server as a user's earlier session left it running (the CLI starts it on first
    # use, for the sessions after that one); the daemon, already running, connects when it appears.
    started = subprocess.run([agents.binary("codex"), "app-server", "daemon", "start"], env=case.run.env,
                             capture_output=True, text=True, timeout=300)
    check(started.returncode == 0, "the shared server started: %s" % started.stderr[-500:])
    wait_until("the daemon to follow the shared server", lambda: "following Codex's shared server" in daemon.log())
    tui = start_tui(case, "mosswell-codex-%d" % os.getpid())
    try:
        for decision in ("allow", "deny"):
            made = "tui-" + decision
            set_script(case, asks_to_touch(made))
            after = daemon.get("/events")["next"]
            tui.say("make " + made)
            a = pending(daemon, tui)
            check(a["source"] == "terminal" and a["runId"] is None and a["agentType"] == "codex",
                  "a terminal session's request: %s" % a)
            check("touch " + made in a["toolInput"].get("command", ""), "it names the command: %s" % a)
            check("Would you like to run" in tui.screen(), "the keyboard is asked at the same time")
            status, _ = daemon.request("POST", "/approvals/" + a["id"], {"decision": decision})
            check(status == 200, "decided: %s" % status)
            tui.wait_for("finished " + made)
            turned = wait_until("the turn's end", lambda: [e for e in events_after(daemon, after)
                                                           if e["type"] == "session.turn"])
            kinds = [e["type"] for e in events_after(daemon, after)
                     if e["type"] in ("session.attention", "approval.requested", "approval.resolved",
                                      "session.turn")]
            check(kinds == ["session.attention", "approval.requested", "approval.resolved", "session.turn"],
                  "%s: events in order: %s" % (decision, kinds))
            check(turned[0]["data"]["lastMessage"] == "finished " + made, "the turn's last message: %s" % turned)
            check(os.path.exists(os.path.join(case.work, made)) == (decision == "allow"),
                  "%s: the file exists only when allowed" % decision)

        # The keyboard answers first: the approval ends by "terminal", a late decision is 409.
        made = "tui-keyboard"
        set_script(case, asks_to_touch(made))
        after = daemon.get("/events")["next"]
        tui.say("make " + made)
        a = pending(daemon, tui)
        tui.wait_for("Would you like to run")
        tui.keys("y")
        resolved = wait_until("the keyboard's answer", lambda: [
            e for e in events_after(daemon, after) if e["type"] == "approval.resolved"])
        check(resolved[0]["data"]["by"] == "terminal", "resolved by the terminal: %s" % resolved)
        status, _ = daemon.request("POST", "/approvals/" + a["id"], {"decision": "deny"})
        check(status == 409, "a late decision is 409: %s" % status)
        tui.wait_for("finished " + made)
        check(os.path.exists(os.path.join(case.work, made)), "the keyboard's yes ran the command")

        # The daemon stopped: the CLI asks at the keyboard as it always does.
        case.daemon.stop()
        case.daemon = None
        made = "tui-alone"
        set_script(case, asks_to_touch(made))
        tui.say("make " + made)
        tui.wait_for("Would you like to run")
        tui.keys("y")
        tui.wait_for("finished " + made)
        # (The scratch folder's name holds the word; nothing else may.)
        check("mosswell" not in tui.screen().replace(case.root, "").lower(), "nothing of ours on the screen")
    finally:
        tui.close()
        subprocess.run([agents.binary("codex"), "app-server", "daemon", "stop"], env=case.run.env,
                       capture_output=True)
        # Its updater outlives the stop: every process of this scratch home goes.
        for pid in running(case.home):
            try:
                os.kill(pid, 9)
            except OSError:
                pass


def main():
    if not agents.binary("codex") or not shutil.which("tmux"):
        print("Codex or tmux is not installed (scripts/setup.sh installs them)", file=sys.stderr)
        return 77
    with AgentSetup("codex", sys.argv[1], {"turns": [{"text": "hello back"}], "default": {"text": "ok"}},
                    prefix="mosswell-codex-approvals-", git=True) as case:
        first = subprocess.run(case.run.first("hello"), env=dict(case.run.env, PWD=case.work), cwd=case.work,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
        assert first.returncode == 0, first.stderr
        sid = [json.loads(l)["thread_id"] for l in first.stdout.splitlines() if '"thread.started"' in l][0]
        daemon = case.start_daemon({"codex": agents.binary("codex")})
        wait_until("the session", lambda: daemon.session(sid))
        runs_case(case, daemon, sid)
        terminal_case(case, daemon)
        if FAILURES:
            raise AssertionError("%d failures" % len(FAILURES))
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
