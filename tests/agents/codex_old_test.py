#!/usr/bin/env python3
"""An older Codex (the second pinned version) against the model stand-in, read back through the daemon.

argv: the daemon's path. This version writes each turn's visible text as event_msg user_message /
agent_message strings besides the response items, where the current one writes item_completed
items. Two turns in a folder whose name holds "-", "_" and "."; the daemon must report the session
with its directory, its four messages in order with the right roles (each once), and usage that
matches the CLI's own "tokens used".
"""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)

import agents  # noqa: E402
from daemon_client import AgentSetup, wait_until  # noqa: E402

USAGE = [
    {"input_tokens": 15, "output_tokens": 6, "cache_read_input_tokens": 3},
    {"input_tokens": 40, "output_tokens": 9, "cache_read_input_tokens": 20},
]


def main():
    version = agents.versions()["codex_old"]
    exe = agents.binary("codex", version)
    if not exe:
        print("Codex %s is not installed (scripts/setup.sh installs it)" % version, file=sys.stderr)
        return 1
    script = {"turns": [{"text": "older answer %d" % i, "usage": u} for i, u in enumerate(USAGE)]}
    with AgentSetup("codex", sys.argv[1], script, prefix="mosswell-codex-old-", version=version, git=True) as case:
        run, home, work = case.run, case.home, case.work
        env = dict(run.env, PWD=work)
        used = []
        sid = None
        for text in ("hello from before", "and once more"):
            argv = run.resume(sid, text) if sid else run.first(text)
            done = subprocess.run([a for a in argv if a != "--json"], env=env, cwd=work,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
            assert done.returncode == 0, done.stderr
            assert ("OpenAI Codex v%s" % version) in done.stderr, done.stderr
            sid = sid or re.search(r"session id: (\S+)", done.stderr).group(1)
            used += [int(n.replace(",", "")) for n in re.findall(r"tokens used\s+([\d,]+)", done.stderr)[-1:]]
        assert len(used) == 2, used
        # The shapes this version writes, which the test stands for.
        logs = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(home, ".codex", "sessions"))
                for f in fs if f.endswith(".jsonl")]
        assert len(logs) == 1, logs
        with open(logs[0], encoding="utf-8") as f:
            log = f.read()
        assert '"type":"user_message","message":"hello from before"' in log, log[-3000:]
        assert '"type":"agent_message","message":"older answer 0"' in log, log[-3000:]
        assert '"item_completed"' not in log, log[-3000:]

        daemon = case.start_daemon()
        s = wait_until("the session", lambda: daemon.session(sid))
        assert s["agentType"] == "codex", s
        assert s["cwd"] == work, s["cwd"]
        assert [(m["role"], m["text"]) for m in s["recentMessages"]] == [
            ("user", "hello from before"), ("assistant", "older answer 0"),
            ("user", "and once more"), ("assistant", "older answer 1")], s["recentMessages"]

        # The CLI's "tokens used" of the resumed run is the session's: input (without its cached
        # part, which counts as cache) + output.
        p = daemon.activity(work)
        assert p is not None, daemon.get("/project-activity")
        assert p["totalMessages"] == 4, p
        day = [d for d in p["days"] if d["messages"]][0]
        assert day["inputTokens"] == sum(u["input_tokens"] - u["cache_read_input_tokens"] for u in USAGE), day
        assert day["outputTokens"] == sum(u["output_tokens"] for u in USAGE), day
        assert day["cacheTokens"] == sum(u["cache_read_input_tokens"] for u in USAGE), day
        assert day["inputTokens"] + day["outputTokens"] == used[-1], (day, used)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
