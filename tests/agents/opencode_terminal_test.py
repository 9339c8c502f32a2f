#!/usr/bin/env python3
"""OpenCode's real terminal program with the daemon's plugin installed, driven in tmux, offline
against the model stand-in.

argv: the daemon's path. `mosswell-daemon agents install opencode` puts the plugin into the test
HOME's config; OpenCode asks for a `bash` call at each prompt. One OpenCode (it takes a minute or
more to start here) goes through the cases in turn:
  phone allows  -> approval with source "terminal", the tool's file exists, a turn with its text
  phone denies  -> no file, the model is told the phone's reason
  keyboard first-> resolved by "terminal", a late phone decision is 409
  daemon stopped-> OpenCode asks at the keyboard as usual, and nothing of ours shows
Then uninstall gives the config back byte for byte.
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
from daemon_client import AgentSetup, wait_until  # noqa: E402


def tool_turn(name, text):
    return {"tool": {"name": "bash", "input": {"command": "touch " + name, "description": "Make " + name}},
            "then": {"text": text}}


class Tmux:
    """One tmux server of our own, with OpenCode in its only window."""

    def __init__(self, root):
        self.sock = os.path.join(root, "tmux.sock")

    def run(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.sock] + list(args), check=check, capture_output=True, text=True)

    def start(self, argv, env, cwd):
        env_args = sum((["-e", "%s=%s" % kv] for kv in env.items()), [])
        self.run("new-session", "-d", "-s", "oc", "-x", "200", "-y", "50", "-c", cwd, *env_args, *argv)

    def keys(self, *keys):
        self.run("send-keys", "-t", "oc", *keys)

    def screen(self):
        return self.run("capture-pane", "-p", "-t", "oc", check=False).stdout

    def stop(self):
        self.run("kill-server", check=False)


def main():
    if not agents.binary("opencode"):
        print("OpenCode is not installed (scripts/setup.sh installs it)", file=sys.stderr)
        return 77
    if not shutil.which("tmux"):
        print("tmux is not installed (scripts/setup.sh installs it)", file=sys.stderr)
        return 77
    daemon_path = sys.argv[1]
    if not has_agents_command(daemon_path):
        print("this daemon has no `agents` command", file=sys.stderr)
        return 77
    case = AgentSetup("opencode", daemon_path, {"turns": [], "default": {"text": "nothing to do"}},
                      prefix="oc-terminal-")  # no "mosswell" on screen but ours
    with case:
        tmux = Tmux(case.root)
        try:
            return run_cases(case, tmux, daemon_path)
        finally:
            tmux.stop()


def has_agents_command(daemon_path):
    """A daemon without the command takes its arguments for none and starts serving."""
    import tempfile
    from daemon_process import free_port
    home = tempfile.mkdtemp(prefix="mosswell-opencode-cli-")
    env = dict(os.environ, HOME=home, MOSSWELL_BIND_ADDR="127.0.0.1:%d" % free_port(),
               XDG_CONFIG_HOME=os.path.join(home, ".config"))
    proc = subprocess.Popen([daemon_path, "agents", "status"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        proc.wait(timeout=20)
        return True
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return False
    finally:
        shutil.rmtree(home, ignore_errors=True)


def set_script(case, turns):
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", case.standin.port, timeout=10)
    c.request("POST", "/_standin/script", body=json.dumps({"turns": turns, "default": {"text": "nothing to do"}}),
              headers={"Content-Type": "application/json"})
    c.getresponse().read()
    c.close()


def run_cases(case, tmux, daemon_path):
    env, work = dict(case.run.env, PWD=case.work, TERM="xterm-256color"), case.work
    config = os.path.join(env["XDG_CONFIG_HOME"], "opencode", "opencode.json")
    with open(config, encoding="utf-8") as f:
        settings = json.load(f)
    settings["permission"] = {"bash": "ask"}
    with open(config, "w", encoding="utf-8") as f:
        json.dump(settings, f, indent=2)
    with open(config, "rb") as f:
        before = f.read()

    daemon = case.start_daemon({"opencode": agents.binary("opencode")}, env)
    done = subprocess.run([daemon_path, "agents", "install", "opencode"], env=dict(env, HOME=case.home),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, (done.stdout, done.stderr)

    tmux.start([agents.binary("opencode")], env, work)
    wait_until("OpenCode's prompt", lambda: "Ask anything" in tmux.screen(), timeout=300, step=1)

    def prompt(text):
        tmux.keys("-l", text)
        tmux.keys("Enter")

    def pending():
        return daemon.request("GET", "/approvals")[1]["approvals"]

    def events_after(after):
        return daemon.request("GET", "/events?after=%d" % after)[1]["events"]

    def next_seq():
        return daemon.request("GET", "/events")[1]["next"]

    # 1. The phone allows: the approval is the terminal's, the tool runs, the turn ends with its text.
    set_script(case, [tool_turn("allowed-file", "made it")])
    after = next_seq()
    prompt("make the allowed file")
    a = wait_until("the terminal's approval", lambda: (pending() or [None])[0], timeout=240, step=0.5)
    assert a["source"] == "terminal" and a["runId"] is None, a
    assert a["agentType"] == "opencode" and a["toolName"] == "bash", a
    assert a["toolInput"].get("command") == "touch allowed-file", a
    assert os.path.realpath(a["cwd"]) == os.path.realpath(work), a
    sid = a["sessionId"]
    status, _ = daemon.request("POST", "/approvals/" + a["id"], {"decision": "allow"})
    assert status == 200, status
    wait_until("the allowed file", lambda: os.path.exists(os.path.join(work, "allowed-file")), timeout=120)
    turn = wait_until("the turn's end", lambda: [e for e in events_after(after) if e["type"] == "session.turn"],
                      timeout=120)[0]
    assert turn["data"] == {"sessionId": sid, "agentType": "opencode", "lastMessage": "made it"}, turn
    kinds = [(e["type"], e["data"].get("reason") or e["data"].get("by")) for e in events_after(after)
             if e["type"] in ("session.attention", "approval.requested", "approval.resolved", "session.turn")]
    assert kinds == [("session.attention", "permission"), ("approval.requested", None),
                     ("approval.resolved", "remote"), ("session.turn", None)], kinds

    # 2. The phone denies: nothing runs, and the model hears the reason.
    set_script(case, [tool_turn("denied-file", "understood")])
    prompt("make the denied file")
    a = wait_until("the second approval", lambda: (pending() or [None])[0], timeout=240, step=0.5)
    status, _ = daemon.request("POST", "/approvals/" + a["id"], {"decision": "deny", "message": "not from here"})
    assert status == 200, status
    wait_until("the model told of the denial", lambda: any(
        "not from here" in json.dumps(r["body"]) for r in case.requests() if r["kind"] == "tool-result"), timeout=120)
    assert not os.path.exists(os.path.join(work, "denied-file"))

    # 3. The keyboard answers first ("Allow once" is the dialog's first choice).
    set_script(case, [tool_turn("keyboard-file", "done at the desk")])
    after = next_seq()
    prompt("make the keyboard file")
    a = wait_until("the third approval", lambda: (pending() or [None])[0], timeout=240, step=0.5)
    wait_until("the dialog", lambda: "Allow once" in tmux.screen(), timeout=60)
    tmux.keys("Enter")
    wait_until("the keyboard's file", lambda: os.path.exists(os.path.join(work, "keyboard-file")), timeout=120)
    resolved = wait_until("the approval resolved", lambda: [e["data"] for e in events_after(after)
                                                            if e["type"] == "approval.resolved"], timeout=60)[0]
    assert resolved["id"] == a["id"] and resolved["by"] == "terminal", resolved
    assert not pending()
    status, _ = daemon.request("POST", "/approvals/" + a["id"], {"decision": "deny"})
    assert status == 409, status

    # 4. The daemon stopped: OpenCode asks at the keyboard as it would without us.
    daemon.stop()
    case.daemon = None
    set_script(case, [tool_turn("offline-file", "done offline")])
    prompt("make the offline file")
    wait_until("the dialog without the daemon", lambda: "Allow once" in tmux.screen(), timeout=240)
    tmux.keys("Enter")
    wait_until("the offline file", lambda: os.path.exists(os.path.join(work, "offline-file")), timeout=120)
    time.sleep(1)
    screen = tmux.screen()
    for word in ("mosswell", "agent-channel", "ECONNREFUSED", "Unable to connect", "fetch failed"):
        assert word.lower() not in screen.lower(), screen

    tmux.stop()
    done = subprocess.run([daemon_path, "agents", "uninstall", "opencode"], env=dict(env, HOME=case.home),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, (done.stdout, done.stderr)
    with open(config, "rb") as f:
        assert f.read() == before
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
