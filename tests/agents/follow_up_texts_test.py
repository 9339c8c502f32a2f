#!/usr/bin/env python3
"""Follow-ups of every kind of text, through the daemon, to each agent's real CLI.

argv: the daemon's path. For Claude Code, Codex and OpenCode: one turn of the CLI makes a session;
then each text of the table is sent with POST /sessions/:id/messages and must reach the model
stand-in byte for byte as the turn's user message (texts longer than one argument may be, up to
the body limit or the CLI's own limit, and texts the CLIs would read as options). A text holding a NUL byte is refused
with 400 and starts nothing.
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)

import agents  # noqa: E402
from daemon_client import AgentSetup, running, wait_until  # noqa: E402


def lines(size):
    """Text of about `size` bytes in lines that end in no white space; some lines hold quotes, a
    tab, a backslash and text that is not ASCII (few, so that the JSON body stays near the size)."""
    out, n = [], 0
    while n < size:
        line = "line %d: $HOME `tick` --flag -x" % len(out)
        if len(out) % 50 == 0:
            line += " \"quoted\" 'single' \\ tab\there caf\u00e9 \u65e5\u672c"
        out.append(line)
        n += len(line.encode()) + 1
    return "\n".join(out) + "\nend."


TEXTS = [
    ("130 KiB, more than one argument may hold", lines(130 * 1024)),
    ("1.9 MiB, near the body limit", lines(int(1.9 * 1024 * 1024))),
    ("a lone dash", "-"),
    ("two dashes", "--"),
]
# Codex itself refuses a prompt over 1,048,576 characters ("input_too_large"): its longest text is
# just below that.
CODEX_LONGEST = ("1,000,000 bytes, below Codex's own limit", lines(1000 * 1000))
NUL = "before\u0000after"


def user_texts(agent, body):
    """The text blocks of the last user message of a model request."""
    if agent == "codex":
        items = [i for i in body.get("input", []) if isinstance(i, dict) and i.get("role") == "user"]
    else:
        items = [m for m in body.get("messages", []) if m.get("role") == "user"]
    if not items:
        return []
    content = items[-1].get("content")
    if isinstance(content, str):
        return [content]
    return [c.get("text") for c in content or [] if isinstance(c, dict)]


def session_of(agent, stdout):
    if agent == "claude":
        return json.loads(stdout)["session_id"]
    if agent == "codex":
        return [json.loads(l)["thread_id"] for l in stdout.splitlines() if '"thread.started"' in l][0]
    return [json.loads(l)["sessionID"] for l in stdout.splitlines() if '"sessionID"' in l][0]


def check(agent, daemon_path):
    with AgentSetup(agent, daemon_path, {"turns": []}, prefix="mosswell-texts-%s-" % agent, git=True) as case:
        env = dict(case.run.env, PWD=case.work)
        done = subprocess.run(case.run.first("hello"), env=env, cwd=case.work, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-2000:]
        sid = session_of(agent, done.stdout)
        daemon = case.start_daemon({agent: agents.binary(agent)})
        wait_until("the session listed", lambda: daemon.session(sid), timeout=60)

        status, body = daemon.request("POST", "/sessions/%s/messages" % sid, {"message": NUL})
        assert (status, body) == (400, {"error": "message must not contain a NUL byte"}), (status, body)

        texts = [CODEX_LONGEST if agent == "codex" and t is TEXTS[1] else t for t in TEXTS]
        for what, text in texts:
            before = len(case.requests())
            status, body = daemon.request("POST", "/sessions/%s/messages" % sid, {"message": text})
            assert status == 202, (agent, what, status, body)

            def sent():
                turns = [r for r in case.requests()[before:] if r["kind"] == "turn"]
                return turns or None
            turns = wait_until("%s: the turn of %s" % (agent, what), sent, timeout=300)
            got = user_texts(agent, turns[0]["body"])
            assert text in got, (agent, what, [(len(t or ""), (t or "")[:80]) for t in got])
            wait_until("%s: the CLI to end after %s" % (agent, what), lambda: not running(sid), timeout=120)
        assert not [r for r in case.requests() if NUL in json.dumps(r.get("body"))]
    print(agent, "ok")


def main():
    missing = [a for a in ("claude", "codex", "opencode") if not agents.binary(a)]
    if missing:
        print("not installed (scripts/setup.sh installs them): " + ", ".join(missing), file=sys.stderr)
        return 1
    for agent in ("claude", "codex", "opencode"):
        check(agent, sys.argv[1])
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
