#!/usr/bin/env python3
"""Codex's real CLI against the model stand-in, read back through the daemon.

argv: the daemon's path. Two turns of the CLI in a folder whose name holds "-", "_" and "."; the
daemon must report the session with its directory and its four messages in order (not the
harness's developer text and environment context, not the events that repeat each message), usage
that matches the CLI's own "tokens used" (not the running totals added up), and carry a follow-up
starting with "-" to the CLI unchanged.
"""

import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)

import agents  # noqa: E402
from daemon_client import AgentSetup, running, wait_until  # noqa: E402

FOLLOW_UP = '--version "quoted" and \'single\'  two  spaces'
USAGE = [
    {"input_tokens": 12, "output_tokens": 7, "cache_read_input_tokens": 2},
    {"input_tokens": 20, "output_tokens": 5, "cache_read_input_tokens": 10},
    {"input_tokens": 31, "output_tokens": 3, "cache_read_input_tokens": 0},
]


def turn(argv, env, cwd):
    """Runs one CLI turn; returns the thread id and the CLI's closing "tokens used" figure."""
    done = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=180)
    assert done.returncode == 0, done.stderr
    thread = [json.loads(l)["thread_id"] for l in done.stdout.splitlines() if '"thread.started"' in l]
    used = re.findall(r"tokens used\s+([\d,]+)", done.stderr)
    return (thread[0] if thread else None), (int(used[-1].replace(",", "")) if used else None), done


def main():
    if not agents.binary("codex"):
        print("Codex is not installed (scripts/setup.sh installs it)", file=sys.stderr)
        return 1
    # A follow-up resumes without --skip-git-repo-check, as a user's would: the folder is a repository.
    script = {"turns": [{"text": "answer %d" % i, "usage": u} for i, u in enumerate(USAGE)]}
    with AgentSetup("codex", sys.argv[1], script, prefix="mosswell-codex-", git=True) as case:
        run, home, work = case.run, case.home, case.work
        env = dict(run.env, PWD=work)
        # Without --json the CLI closes with "tokens used": one turn without, one with.
        plain = [a for a in run.first("hello there") if a != "--json"]
        _, _, first = turn(plain, env, work)
        used = re.findall(r"tokens used\s+([\d,]+)", first.stderr)
        assert used, first.stderr
        rollouts = []
        for dirpath, _, files in os.walk(os.path.join(home, ".codex", "sessions")):
            rollouts += [os.path.join(dirpath, f) for f in files if f.endswith(".jsonl")]
        assert len(rollouts) == 1, rollouts
        with open(rollouts[0], encoding="utf-8") as f:
            sid = json.loads(f.readline())["payload"]["session_id"]
        resumed = [a for a in run.resume(sid, "and then") if a != "--json"]
        _, tokens_used, _ = turn(resumed, env, work)
        assert tokens_used is not None

        daemon = case.start_daemon({"codex": agents.binary("codex")})
        s = wait_until("the session", lambda: daemon.session(sid))
        assert s["agentType"] == "codex", s
        assert s["cwd"] == work, s["cwd"]
        assert [(m["role"], m["text"]) for m in s["recentMessages"]] == [
            ("user", "hello there"), ("assistant", "answer 0"), ("user", "and then"), ("assistant", "answer 1")
        ], s["recentMessages"]

        # Each turn's own figures, input without its cached part: the CLI's "tokens used" of the
        # session is input + output, the cached input counted as cache.
        p = daemon.activity(work)
        assert p is not None, daemon.get("/project-activity")
        assert p["totalMessages"] == 4, p
        day = [d for d in p["days"] if d["messages"]][0]
        assert day["inputTokens"] + day["outputTokens"] == tokens_used, (day, tokens_used)
        assert day["inputTokens"] == sum(u["input_tokens"] - u["cache_read_input_tokens"] for u in USAGE[:2]), day
        assert day["cacheTokens"] == sum(u["cache_read_input_tokens"] for u in USAGE[:2]), day

        # A follow-up through the daemon: the CLI gets the text unchanged, answers and ends.
        status, body = daemon.request("POST", "/sessions/%s/messages" % sid, {"message": FOLLOW_UP})
        assert status == 202, (status, body)
        s = wait_until("the answer to the follow-up", lambda: (lambda x: x if x and len(
            x["recentMessages"]) == 6 else None)(daemon.session(sid)), timeout=180)
        assert [(m["role"], m["text"]) for m in s["recentMessages"][4:]] == [
            ("user", FOLLOW_UP), ("assistant", "answer 2")], s["recentMessages"]
        turns = [r for r in case.requests() if r["kind"] == "turn"]
        assert len(turns) == 3, [r["kind"] for r in case.requests()]
        sent = [c.get("text") for item in turns[2]["body"]["input"] if item.get("role") == "user"
                for c in (item.get("content") or []) if isinstance(c, dict)]
        assert FOLLOW_UP in sent, sent
        assert not any("<stdin>" in (t or "") for t in sent), sent
        wait_until("the CLI to end", lambda: not running(sid), timeout=60)

        # A new daemon run reads on from the stored offset and totals: the third turn once.
        daemon = case.start_daemon()
        p = daemon.activity(work)
        assert p["totalMessages"] == 6, p
        day = [d for d in p["days"] if d["messages"]][0]
        assert day["inputTokens"] == sum(u["input_tokens"] - u["cache_read_input_tokens"] for u in USAGE), day
        assert day["outputTokens"] == sum(u["output_tokens"] for u in USAGE), day
        assert day["cacheTokens"] == sum(u["cache_read_input_tokens"] for u in USAGE), day
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
