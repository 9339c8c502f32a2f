#!/usr/bin/env bash
# Throughput and tail latency of the daemon's HTTP server beside nginx serving the same bytes as
# static files, both on loopback, measured with wrk in one run. The two servers are measured in
# turns, several rounds each, and the medians compared: on a shared machine the load changes from
# one second to the next, and alternating keeps it from favouring either side.
#   bench/http/run.sh [duration-seconds] [rounds]
# Needs: a Release build in build/, nginx-light and wrk (apt-get install nginx-light wrk).
set -euo pipefail
cd "$(dirname "$0")/../.."
duration="${1:-10}"
rounds="${2:-3}"
daemon=build/mosswell-daemon
[ -x "$daemon" ] || { echo "build the daemon first (cmake -S . -B build && cmake --build build)"; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx"; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as nobody when started by root
cleanup() {
  [ -n "${daemon_pid:-}" ] && kill "$daemon_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
dport=$(free_port); nport=$(free_port)

mkdir -p "$work/home/.kestrin" "$work/www"
# Sessions to list (HTTP_BENCH_SESSIONS, 40 unless told): Claude Code logs of a few messages each, so
# that /sessions answers a real list rather than an empty one.
python3 - "$work/home" "${HTTP_BENCH_SESSIONS:-40}" <<'PY'
import json, os, sys, uuid
home, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    cwd = "/Users/dev/src/project-%d" % (i % 8)
    folder = os.path.join(home, ".claude", "projects", cwd.replace("/", "-"))
    os.makedirs(folder, exist_ok=True)
    sid = str(uuid.UUID(int=i + 1))
    with open(os.path.join(folder, sid + ".jsonl"), "w") as f:
        for j in range(6):
            role = "user" if j % 2 == 0 else "assistant"
            f.write(json.dumps({"type": role, "sessionId": sid, "cwd": cwd, "uuid": str(uuid.UUID(int=1000 * i + j + 1)),
                                "timestamp": "2026-12-%02dT10:%02d:00.000Z" % (1 + i % 17, j),
                                "message": {"role": role, "content": "message %d of session %d: watering the beds" % (j, i)}}) + "\n")
PY
echo "http://127.0.0.1:9" > "$work/home/.kestrin/relay-url"
HOME="$work/home" MOSSWELL_BIND_ADDR="127.0.0.1:$dport" NO_COLOR=1 "$daemon" > "$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$dport/" && break; sleep 0.05; done
token=$(cat "$work/home/.kestrin/pairing-token")
auth="Authorization: Bearer $token"
for i in $(seq 100); do
  curl -s -o /dev/null -H "$auth" -H 'Content-Type: application/json' \
    -d "{\"title\":\"task $i\",\"description\":\"benchmark task number $i\",\"repoPath\":\"/Users/dev/src/project-$i\"}" \
    "http://127.0.0.1:$dport/tasks"
done
curl -s -H "$auth" "http://127.0.0.1:$dport/status" > "$work/www/status"
curl -s -H "$auth" "http://127.0.0.1:$dport/tasks" > "$work/www/tasks"
# The session list is built in the background at start: wait for it.
for _ in $(seq 100); do
  curl -s -H "$auth" "http://127.0.0.1:$dport/sessions" > "$work/www/sessions"
  [ "$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["sessions"]))' "$work/www/sessions")" -ge "${HTTP_BENCH_SESSIONS:-40}" ] && break
  sleep 0.1
done

cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nport; root $work/www; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf"
sleep 0.3
for f in status tasks sessions; do  # a refused file would be a short error page, not the same bytes
  curl -sf "http://127.0.0.1:$nport/$f" | cmp -s - "$work/www/$f" || { echo "nginx does not serve /$f"; exit 1; }
done

measure() {  # url -> "rps p99ms"
  local out
  out=$(wrk -t2 -c64 -d"${duration}s" --latency -H "$auth" "$1")
  local rps p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}')
  echo "$rps $p99"
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

printf "%-14s %12s %10s %12s %10s %9s %9s\n" route daemon_rps p99_ms nginx_rps p99_ms rps_ratio p99_ratio
for route in status tasks sessions; do
  : > "$work/d.txt"; : > "$work/n.txt"
  for _ in $(seq "$rounds"); do
    measure "http://127.0.0.1:$dport/$route" >> "$work/d.txt"
    measure "http://127.0.0.1:$nport/$route" >> "$work/n.txt"
  done
  drps=$(cut -d' ' -f1 "$work/d.txt" | median); dp99=$(cut -d' ' -f2 "$work/d.txt" | median)
  nrps=$(cut -d' ' -f1 "$work/n.txt" | median); np99=$(cut -d' ' -f2 "$work/n.txt" | median)
  awk -v r="/$route" -v a="$drps" -v b="$dp99" -v c="$nrps" -v d="$np99" \
    'BEGIN { printf "%-14s %12.0f %10.2f %12.0f %10.2f %9.2f %9.2f\n", r, a, b, c, d, a/c, b/d }'
done
echo "(medians of $rounds alternating rounds of ${duration} s; bytes per answer: status $(wc -c < "$work/www/status"), tasks $(wc -c < "$work/www/tasks"), sessions $(wc -c < "$work/www/sessions"))"
