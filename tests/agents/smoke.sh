#!/usr/bin/env bash
# One turn of each agent CLI against the model stand-in, offline: checks that setup.sh installed
# them and that they still talk to the stand-in. Usage: tests/agents/smoke.sh [claude codex opencode]
# As root it runs itself in a private network namespace, so that only loopback is reachable.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "$(id -u)" -eq 0 ] && [ -z "${SMOKE_IN_NETNS:-}" ] && command -v unshare >/dev/null; then
  exec unshare -n env SMOKE_IN_NETNS=1 sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
exec python3 - "$here/../support" "$@" <<'PY'
import json, os, shutil, subprocess, sys, tempfile, time
sys.path.insert(0, sys.argv[1])
import agents

wanted = sys.argv[2:] or ["claude", "codex", "opencode"]
failed = []
root = tempfile.mkdtemp(prefix="agents-smoke-")
try:
    for agent in wanted:
        if not agents.binary(agent):
            print("%s: not installed (run scripts/setup.sh)" % agent)
            failed.append(agent)
            continue
        work = os.path.join(root, agent, "my-app_v2.0")
        os.makedirs(work)
        record = os.path.join(root, agent, "requests.jsonl")
        answer = "smoke answer from the stand-in"
        with agents.Standin.start({"turns": [{"text": answer, "usage": {"input_tokens": 3, "output_tokens": 2}}]},
                                  record) as standin:
            run = agents.prepare(agent, os.path.join(root, agent, "home"), standin.url)
            start = time.time()
            try:
                r = subprocess.run(run.first("-smoke test"), env=dict(run.env, PWD=work), cwd=work,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240)
                ok = r.returncode == 0 and answer in r.stdout
                detail = "exit %d" % r.returncode
            except subprocess.TimeoutExpired:
                ok, detail, r = False, "timed out", None
            turns = [q for q in agents.requests(record) if q["kind"] == "turn"]
            ok = ok and len(turns) == 1 and "-smoke test" in json.dumps(turns[0]["body"])
            print("%s: %s (%s, %.1f s, %d requests)" % (agent, "ok" if ok else "FAILED", detail,
                                                         time.time() - start, len(agents.requests(record))))
            if not ok:
                failed.append(agent)
                if r is not None:
                    sys.stdout.write(r.stdout[-2000:] + r.stderr[-2000:] + "\n")
finally:
    shutil.rmtree(root, ignore_errors=True)
sys.exit(1 if failed else 0)
PY
