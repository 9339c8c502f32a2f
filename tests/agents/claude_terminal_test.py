#!/usr/bin/env python3
"""Sessions started at the keyboard: the real Claude Code CLI, interactive in tmux (offline, against
the model stand-in scripted to ask for one Bash tool call), with the daemon's plugin installed by
`mosswell-daemon agents install claude`. Its permission request waits in GET /approvals with source
"terminal"; a decision on the phone answers it, an answer at the keyboard ends it by the terminal;
with the daemon stopped the session asks at the keyboard and shows nothing of ours. Then the
install table: each starting settings file, installed then uninstalled, comes back byte for byte.

Usage: claude_terminal_test.py path/to/mosswell-daemon
Skips (exit 77) when the pinned Claude Code CLI or tmux is missing.
"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
import agents  # noqa: E402
from daemon_process import Daemon, wait_until  # noqa: E402

FAILURES = []
MADE = "made-by-tool"
DIALOG = "Do you want to proceed?"


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


class Tmux:
    """One terminal on a tmux server of its own."""

    def __init__(self, argv, env, cwd):
        self.socket = "mosswell-test-%d-%d" % (os.getpid(), int(time.time() * 1000))
        line = "cd %s && exec env -i %s %s" % (shlex.quote(cwd), " ".join(
            "%s=%s" % (k, shlex.quote(v)) for k, v in env.items()), " ".join(shlex.quote(a) for a in argv))
        self.tmux("new-session", "-d", "-s", "t", "-x", "160", "-y", "50", line)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket] + list(args), capture_output=True, text=True)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-S", "-200", "-t", "t").stdout

    def keys(self, *keys):
        for k in keys:
            self.tmux("send-keys", "-t", "t", k)
            time.sleep(0.3)

    def wait_for(self, text, timeout=60):
        return wait_until("%r on the screen" % text, lambda: text in self.screen(), timeout=timeout)

    def close(self):
        self.tmux("kill-server")


class Case:
    """A HOME with Claude Code set up for the stand-in and the daemon's plugin installed; the daemon
    running unless told not to."""

    def __init__(self, daemon_path, settings=None):
        self.daemon_path = daemon_path
        self.home = tempfile.mkdtemp(prefix="mosswell_term_")
        self.work = tempfile.mkdtemp(prefix="mosswellwork")
        self.standin = agents.Standin.start(
            script={"turns": [{"tool": {"name": "Bash", "input": {"command": "touch " + MADE, "description": "make it"}},
                               "then": {"text": "all done"}}],
                    "default": {"text": "nothing more"}, "side": {"text": "title"}},
            record=os.path.join(self.home, "requests.jsonl"))
        self.run = agents.prepare("claude", self.home, self.standin.url)
        # A person who has used Claude Code here before: no first-start questions.
        with open(os.path.join(self.home, ".claude.json"), "w", encoding="utf-8") as f:
            json.dump({"hasCompletedOnboarding": True, "theme": "dark",
                       "customApiKeyResponses": {"approved": [self.run.env["ANTHROPIC_API_KEY"][-20:]], "rejected": []},
                       "projects": {self.work: {"hasTrustDialogAccepted": True, "allowedTools": []}}}, f)
        if settings is not None:
            os.makedirs(os.path.join(self.home, ".claude"), exist_ok=True)
            with open(os.path.join(self.home, ".claude", "settings.json"), "w", encoding="utf-8") as f:
                f.write(settings)
        done = self.cli("agents", "install", "claude")
        check(done.returncode == 0, "installed: %s %s" % (done.stdout, done.stderr))
        self.daemon = Daemon(daemon_path, self.home, self.run.env)
        self.term = Tmux([agents.binary("claude"), "--permission-mode", "default"],
                         dict(self.run.env, PWD=self.work, TERM="xterm-256color"), self.work)
        self.term.wait_for("❯")

    def cli(self, *args):
        return subprocess.run([self.daemon_path] + list(args), env=dict(self.run.env), capture_output=True,
                              text=True, timeout=30)

    def ask(self):
        self.term.keys("make the file")
        self.term.keys("Enter")
        self.term.wait_for(DIALOG)

    def pending(self):
        return self.daemon.wait("a terminal approval", "/approvals", lambda v: v["approvals"], timeout=60)["approvals"]

    def events(self, types):
        return [e for e in self.daemon.get("/events?after=0")["events"] if e["type"] in types]

    def made(self):
        return os.path.exists(os.path.join(self.work, MADE))

    def close(self):
        self.term.close()
        if self.daemon:
            self.daemon.stop()
        self.standin.stop()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.work, ignore_errors=True)


def decided_on_the_phone(daemon_path, decision):
    # The user's own hook stays in place and keeps running beside ours.
    mark = tempfile.mktemp(prefix="mosswell_userhook_")
    user = '{\n  "hooks": {\n    "PostToolUse": [\n      {"matcher": "Bash", "hooks": [{"type": "command", ' \
           '"command": "touch %s"}]}\n    ]\n  }\n}\n' % mark
    c = Case(daemon_path, settings=user)
    try:
        c.ask()
        listed = c.pending()
        check(len(listed) == 1, "one approval: %s" % listed)
        a = listed[0]
        check(a["source"] == "terminal" and a["runId"] is None and a["agentType"] == "claude",
              "a terminal approval: %s" % a)
        check(a["toolName"] == "Bash" and a["toolInput"].get("command") == "touch " + MADE, "names the call: %s" % a)
        check(os.path.realpath(a["cwd"]) == os.path.realpath(c.work), "names the folder: %s" % a)
        status, _ = c.daemon.request("POST", "/approvals/" + a["id"], {"decision": decision, "message": "not from the phone"})
        check(status == 200, "decided: %s" % status)
        c.term.wait_for("all done")
        wait_until("the turn's end", lambda: c.events({"session.turn"}), timeout=30)
        check(c.made() == (decision == "allow"), "%s: the file %s" % (decision, "exists" if c.made() else "is missing"))
        check(DIALOG not in c.term.screen().split("all done")[-1], "the dialog closed")
        if decision == "deny":
            transcript = "".join(open(os.path.join(dp, f), encoding="utf-8").read()
                                 for dp, _, fs in os.walk(os.path.join(c.home, ".claude", "projects"))
                                 for f in fs if f.endswith(".jsonl"))
            check("not from the phone" in transcript, "the agent was told why")
        else:
            check(os.path.exists(mark), "the user's own hook ran")
        turns = c.events({"session.turn"})
        check(turns and turns[-1]["data"]["lastMessage"] == "all done", "the turn's end: %s" % turns)
        status, live = c.daemon.request("GET", "/agents")
        check({"agentType": "claude", "installed": True, "live": True} in live["agents"], "live: %s" % live)
    finally:
        c.close()
        if os.path.exists(mark):
            os.remove(mark)


def answered_at_the_keyboard(daemon_path, keys, runs):
    c = Case(daemon_path)
    try:
        c.ask()
        a = c.pending()[0]
        # Long enough for Claude Code's own "needs your permission" notice.
        wait_until("the permission notice", lambda: c.events({"session.attention"}), timeout=30)
        c.term.keys(*keys)
        c.daemon.wait("the approval's end", "/approvals", lambda v: not v["approvals"], timeout=30)
        resolved = [e["data"] for e in c.events({"approval.resolved"})]
        check(resolved == [{"id": a["id"], "decision": "deny", "by": "terminal"}], "resolved by the terminal: %s" % resolved)
        status, _ = c.daemon.request("POST", "/approvals/" + a["id"], {"decision": "allow"})
        check(status == 409, "a late decision is refused: %s" % status)
        if runs:
            c.term.wait_for("all done")
            check(c.made(), "the keyboard's Yes ran the tool")
            wait_until("the turn's end", lambda: c.events({"session.turn"}), timeout=30)
            order = [(e["type"], e["data"].get("reason")) for e in c.events({"session.attention", "session.turn"})]
            check(order[:2] == [("session.attention", "permission"), ("session.turn", None)],
                  "attention then the turn's end: %s" % order)
        else:
            time.sleep(1)
            check(not c.made(), "the keyboard's No kept the tool from running")
    finally:
        c.close()


def daemon_stopped(daemon_path):
    # It ran (its address is still written) and is gone.
    c = Case(daemon_path)
    c.daemon.stop()
    c.daemon = None
    try:
        c.ask()
        time.sleep(8)  # past the permission notice, whose hook finds no daemon either
        screen = c.term.screen().replace(c.work, "<work>")  # its name says mosswell
        for word in ("hook", "mosswell", "ECONNREFUSED", "error", "Error"):
            check(word not in screen, "nothing of ours on the screen (%r): %s" % (word, screen[-1500:]))
        c.term.keys("1", "Enter")
        c.term.wait_for("all done")
        check(c.made(), "the keyboard's Yes ran the tool")
    finally:
        c.close()


# The starting settings files, each installed into and uninstalled from.
TABLE = [
    ("none", None),
    ("empty object", "{}"),
    ("the user's own hooks", '{\n    "hooks": {"PermissionRequest": [{"matcher": "*", "hooks": [{"type": "command", '
                             '"command": "true"}]}]},\n    "model": "x"\n}'),
    ("other plugins", '{\n  "extraKnownMarketplaces": {\n    "mine": {"source": {"source": "directory", "path": "/x"}}\n'
                      '  },\n  "enabledPlugins": {"tool@mine": true},\n  "permissions": {"allow": ["Bash(ls:*)"]}\n}\n'),
    ("empty plugin lists, tabs, CRLF", '{\r\n\t"enabledPlugins": {},\r\n\t"extraKnownMarketplaces": {}\r\n}'),
]
BROKEN = [("not JSON", '{"hooks": {'), ("not an object", '[1, 2]'), ("plugins not an object", '{"enabledPlugins": []}')]


def install_table(daemon_path):
    for name, start in TABLE + BROKEN:
        home = tempfile.mkdtemp(prefix="mosswell_table_")
        env = {"HOME": home, "PATH": "/usr/bin:/bin"}
        path = os.path.join(home, ".claude", "settings.json")
        try:
            if start is not None:
                os.makedirs(os.path.dirname(path))
                with open(path, "wb") as f:
                    f.write(start.encode())

            def cli(*args):
                return subprocess.run([daemon_path, "agents"] + list(args), env=env, capture_output=True, text=True)

            def now():
                return open(path, "rb").read() if os.path.exists(path) else None

            installed = cli("install", "claude")
            if (name, start) in BROKEN:
                check(installed.returncode != 0 and path in installed.stderr,
                      "%s: refused naming the file: %r" % (name, installed.stderr))
                check(now() == start.encode(), "%s: left as it was" % name)
                continue
            check(installed.returncode == 0, "%s: installed: %s" % (name, installed.stderr))
            settings = json.loads(now())
            check(settings["enabledPlugins"].get("mosswell@mosswell") is True, "%s: enabled" % name)
            if start:
                for key, value in json.loads(start).items():
                    if key not in ("enabledPlugins", "extraKnownMarketplaces"):
                        check(settings[key] == value, "%s: %s kept" % (name, key))
                    else:
                        check(all(settings[key][k] == v for k, v in value.items()), "%s: %s kept" % (name, key))
            once = now()
            check(cli("install", "claude").returncode == 0 and now() == once, "%s: installing again changes nothing" % name)
            check("claude: installed" in cli("status").stdout, "%s: status says installed" % name)
            check(cli("uninstall", "claude").returncode == 0, "%s: uninstalled" % name)
            check(now() == (start.encode() if start is not None else None), "%s: byte for byte: %r" % (name, now()))
            check("claude: not installed" in cli("status").stdout, "%s: status says not installed" % name)
            check(not os.path.exists(os.path.join(home, ".kestrin", "agents", "claude")), "%s: plugin removed" % name)
        finally:
            shutil.rmtree(home, ignore_errors=True)


def main():
    daemon_path = sys.argv[1]
    if not agents.binary("claude") or not shutil.which("tmux"):
        print("the pinned Claude Code CLI or tmux is missing (scripts/setup.sh)")
        sys.exit(77)
    cases = [
        ("install table", lambda: install_table(daemon_path)),
        ("allowed on the phone", lambda: decided_on_the_phone(daemon_path, "allow")),
        ("denied on the phone", lambda: decided_on_the_phone(daemon_path, "deny")),
        ("Yes at the keyboard", lambda: answered_at_the_keyboard(daemon_path, ["1", "Enter"], True)),
        ("No at the keyboard", lambda: answered_at_the_keyboard(daemon_path, ["4", "Enter"], False)),
        ("daemon stopped", lambda: daemon_stopped(daemon_path)),
    ]
    only = sys.argv[2:]
    for name, case in cases:
        if only and name not in only:
            continue
        print("case:", name, flush=True)
        try:
            case()
        except AssertionError as e:
            check(False, "%s: %s" % (name, e))
    print("%d problems" % len(FAILURES))
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
