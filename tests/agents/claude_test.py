#!/usr/bin/env python3
"""Claude Code's real CLI against the model stand-in, read back through the daemon.

argv: the daemon's path. The CLI writes its log in a folder whose name holds "-", "_" and "."; the
daemon must report that session with its true directory, its messages in order and the usage the
CLI reported, and carry a follow-up whose text starts with "-" to the CLI unchanged. The first turn
answers with text and a tool call in one answer, which the CLI logs as two lines repeating the
answer's id and usage: that usage counts once.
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

FOLLOW_UP = '-p --help "quoted" and \'single\'  two  spaces'
# The tool call's answer, the answer after the tool's result, the follow-up's answer.
USAGE = [
    {"input_tokens": 12, "output_tokens": 7, "cache_read_input_tokens": 100, "cache_creation_input_tokens": 20},
    {"input_tokens": 25, "output_tokens": 4, "cache_read_input_tokens": 150, "cache_creation_input_tokens": 5},
    {"input_tokens": 30, "output_tokens": 5, "cache_read_input_tokens": 200, "cache_creation_input_tokens": 0},
]


def log_of(home, sid):
    for dirpath, _, files in os.walk(os.path.join(home, ".claude", "projects")):
        if sid + ".jsonl" in files:
            return os.path.join(dirpath, sid + ".jsonl")
    raise AssertionError("no log for " + sid)


def main():
    if not agents.binary("claude"):
        print("Claude Code is not installed (scripts/setup.sh installs it)", file=sys.stderr)
        return 1
    case = AgentSetup("claude", sys.argv[1], None, prefix="mosswell-claude-")
    notes = os.path.join(case.work, "notes.txt")
    with open(notes, "w", encoding="utf-8") as f:
        f.write("a note\n")
    case.script = {"turns": [{"text": "let me look", "tool": {"name": "Read", "input": {"file_path": notes}},
                              "usage": USAGE[0], "then": {"text": "first answer", "usage": USAGE[1]}},
                             {"text": "second answer", "usage": USAGE[2]}]}
    with case:
        run, home, work = case.run, case.home, case.work
        env = dict(run.env, PWD=work)
        done = subprocess.run(run.first("hello there"), env=env, cwd=work, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        result = json.loads(done.stdout)
        sid = result["session_id"]
        reported = result["usage"]
        # The CLI's own figures for its turn are what the stand-in answered, both answers once.
        for key in USAGE[0]:
            assert reported[key] == USAGE[0][key] + USAGE[1][key], (key, reported)
        with open(log_of(home, sid), encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        ids = [m["message"]["id"] for m in lines if m.get("type") == "assistant"]
        assert len(ids) == 3 and ids[0] == ids[1] != ids[2], ids

        daemon = case.start_daemon({"claude": agents.binary("claude")})
        s = wait_until("the session", lambda: daemon.session(sid))
        assert s["agentType"] == "claude", s
        assert s["cwd"] == work, s["cwd"]
        assert [(m["role"], m["text"]) for m in s["recentMessages"]] == [
            ("user", "hello there"), ("assistant", "let me look"), ("assistant", "first answer")], s["recentMessages"]

        # Usage as the CLI reported it for its turn; one message per user line and per answer.
        p = daemon.activity(work)
        assert p is not None, daemon.get("/project-activity")
        day = [d for d in p["days"] if d["messages"]][0]
        assert day["inputTokens"] == reported["input_tokens"], (day, reported)
        assert day["outputTokens"] == reported["output_tokens"], (day, reported)
        assert day["cacheTokens"] == (reported["cache_read_input_tokens"] +
                                      reported["cache_creation_input_tokens"]), (day, reported)
        assert p["totalMessages"] == 4, p

        # A follow-up through the daemon: the CLI gets the text unchanged, answers and ends.
        status, body = daemon.request("POST", "/sessions/%s/messages" % sid, {"message": FOLLOW_UP})
        assert status == 202, (status, body)
        s = wait_until("the answer to the follow-up", lambda: (lambda x: x if x and len(
            x["recentMessages"]) == 5 else None)(daemon.session(sid)), timeout=120)
        assert [(m["role"], m["text"]) for m in s["recentMessages"][3:]] == [
            ("user", FOLLOW_UP), ("assistant", "second answer")], s["recentMessages"]
        turns = [r for r in case.requests() if r["kind"] == "turn"]
        assert len(turns) == 2, turns
        last = turns[1]["body"]["messages"][-1]["content"]
        texts = [last] if isinstance(last, str) else [c.get("text") for c in last if c.get("type") == "text"]
        assert FOLLOW_UP in texts, texts
        wait_until("the CLI to end", lambda: not running(sid), timeout=60)

        # The same run counts the follow-up's turn as the CLI appends it: no restart, no refresh.
        def counted():
            answer = daemon.get("/project-activity")
            found = [p for p in answer["projects"] if p["projectPath"] == work]
            return found[0] if found and found[0]["totalMessages"] == 6 and not answer["refreshing"] else None
        live = wait_until("the follow-up counted", counted, timeout=30)

        # A new daemon run indexes only what was appended, and counts both turns once.
        daemon = case.start_daemon()
        p = daemon.activity(work)
        assert p["totalMessages"] == 6, p
        assert p == live, (p, live)
        day = [d for d in p["days"] if d["messages"]][0]
        assert day["inputTokens"] == sum(u["input_tokens"] for u in USAGE), day
        assert day["outputTokens"] == sum(u["output_tokens"] for u in USAGE), day
        assert day["cacheTokens"] == sum(u["cache_read_input_tokens"] + u["cache_creation_input_tokens"]
                                         for u in USAGE), day
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
