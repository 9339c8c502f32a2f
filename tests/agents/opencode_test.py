#!/usr/bin/env python3
"""OpenCode's real CLI against the model stand-in, read back through the daemon.

argv: the daemon's path. The CLI keeps its database under XDG_DATA_HOME (set apart from HOME's
default here); a first turn with an attached file in a folder whose name holds "-", "_" and ".";
the daemon must report the session with its directory and its messages in order (not the parts
OpenCode adds for the file), each assistant message's usage once in /project-activity, and carry
a follow-up that starts with "-", holds spaces and numbers, to the CLI unchanged; the CLI must end.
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

FIRST = "read the notes"
FOLLOW_UP = '-007 "third from the phone"  1e3\ttab'
USAGE = [
    {"input_tokens": 12, "output_tokens": 7, "cache_read_input_tokens": 3},
    {"input_tokens": 40, "output_tokens": 9, "cache_read_input_tokens": 0},
]


def main():
    if not agents.binary("opencode"):
        print("OpenCode is not installed (scripts/setup.sh installs it)", file=sys.stderr)
        return 1
    case = AgentSetup("opencode", sys.argv[1], None, prefix="mosswell-opencode-")
    with open(os.path.join(case.work, "notes.txt"), "w", encoding="utf-8") as f:
        f.write("the notes\n")
    case.script = {"turns": [{"text": "answer %d" % i, "usage": u} for i, u in enumerate(USAGE)]}
    with case:
        run, root, work = case.run, case.root, case.work
        env = dict(run.env, XDG_DATA_HOME=os.path.join(root, "data"))
        # The message on standard input, as the daemon gives it: as arguments OpenCode would
        # quote it for its spaces.
        argv = run.first(FIRST)[:-2] + ["-f", "notes.txt"]
        done = subprocess.run(argv, env=dict(env, PWD=work), cwd=work, input=FIRST,
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        assert os.path.exists(os.path.join(root, "data", "opencode", "opencode.db")), os.listdir(root)
        sids = {json.loads(l).get("sessionID") for l in done.stdout.splitlines() if l.startswith("{")}
        sids.discard(None)
        assert len(sids) == 1, done.stdout
        sid = sids.pop()

        daemon = case.start_daemon({"opencode": agents.binary("opencode")}, env)
        s = wait_until("the session", lambda: daemon.session(sid))
        assert s["agentType"] == "opencode", s
        assert s["cwd"] == work, s["cwd"]
        assert [(m["role"], m["text"]) for m in s["recentMessages"]] == [
            ("user", FIRST), ("assistant", "answer 0")], s["recentMessages"]

        # A follow-up through the daemon: the text reaches the model unchanged, and the CLI ends.
        status, body = daemon.request("POST", "/sessions/%s/messages" % sid, {"message": FOLLOW_UP})
        assert status == 202, (status, body)
        s = wait_until("the answer to the follow-up", lambda: (lambda x: x if x and len(
            x["recentMessages"]) == 4 else None)(daemon.session(sid)), timeout=300)
        assert [(m["role"], m["text"]) for m in s["recentMessages"][2:]] == [
            ("user", FOLLOW_UP), ("assistant", "answer 1")], s["recentMessages"]
        turns = [r for r in case.requests() if r["kind"] == "turn"]
        assert len(turns) == 2, [r["kind"] for r in case.requests()]
        sent = [m.get("content") for m in turns[1]["body"]["messages"] if m.get("role") == "user"]
        flat = [c if isinstance(c, str) else "".join(p.get("text", "") for p in c if isinstance(p, dict))
                for c in sent]
        assert FOLLOW_UP in flat, flat
        wait_until("the CLI to end", lambda: not running(sid), timeout=120)

        # Usage as OpenCode stored it for each assistant message, once (not again from the
        # step parts that repeat it).
        db = os.path.join(root, "data", "opencode", "opencode.db")
        rows = subprocess.run(["sqlite3", "-json", db, "SELECT data FROM message WHERE session_id = '%s'" % sid],
                              capture_output=True, text=True, check=True).stdout
        tokens = [json.loads(r["data"]).get("tokens") for r in json.loads(rows or "[]")]
        tokens = [t for t in tokens if t]
        assert len(tokens) == 2, tokens
        p = daemon.activity(work)
        assert p is not None, daemon.get("/project-activity")
        day = [d for d in p["days"] if d["messages"]][0]
        assert day["inputTokens"] == sum(t["input"] for t in tokens), (day, tokens)
        assert day["outputTokens"] == sum(t["output"] + t.get("reasoning", 0) for t in tokens), (day, tokens)
        assert day["cacheTokens"] == sum(t["cache"]["read"] + t["cache"]["write"] for t in tokens), (day, tokens)
        assert p["totalMessages"] == 4, p
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
