#!/usr/bin/env bash
# The snapshot routes beside nginx serving the same bytes as static files, both on loopback, wrk
# against each in alternating rounds in one run, medians compared as ratios:
#   /sessions (60 sessions), /sessions/:id (a session of 500 messages), /processes (~100
#   processes), /repos (20 repositories), /project-activity (50 projects).
#   bench/snapshots/run.sh [duration-seconds (10)] [rounds (3)]
# Needs: a Release build of the daemon (MOSSWELL_BUILD, default build/), nginx (nginx-light), wrk,
# curl, git, python3, and root for unshare (the daemon and nginx run in a private PID and network
# namespace, so the process list holds only this benchmark's ~100 processes).
set -euo pipefail
cd "$(dirname "$0")/../.."
duration="${1:-10}"
rounds="${2:-3}"
build="${MOSSWELL_BUILD:-build}"
daemon="$(pwd)/$build/mosswell-daemon"
[ -x "$daemon" ] || { echo "build the daemon first: cmake -S . -B $build && cmake --build $build"; exit 1; }
for tool in wrk nginx curl git python3 unshare; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done

if [ "${1:-}" != --inside ]; then
  data="${SNAPSHOT_BENCH_DATA:-$build/bench-snapshots}"
  echo "fixture in $data (made once)..."
  python3 bench/snapshots/fixture.py "$data" --repos 20
  export SNAPSHOT_HOME="$(cd "$data" && pwd)" DAEMON="$daemon"
  exec unshare -p -n -f --mount-proc "$0" --inside "$duration" "$rounds"
fi
shift
duration="$1"; rounds="$2"
ip link set lo up

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as nobody when started by root
pids=()
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# About 100 processes in this namespace.
for _ in $(seq 90); do sleep 100000 & pids+=($!); done

home="$work/home"
cp -a "$SNAPSHOT_HOME" "$home"
mkdir -p "$home/.kestrin" "$work/www/sessions"
echo "http://127.0.0.1:9" > "$home/.kestrin/relay-url"
dport=17474; nport=18080
HOME="$home" MOSSWELL_BIND_ADDR="127.0.0.1:$dport" NO_COLOR=1 "$DAEMON" > "$work/daemon.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -f "$home/.kestrin/pairing-token" ] && curl -s -o /dev/null "http://127.0.0.1:$dport/" && break; sleep 0.05; done
token=$(cat "$home/.kestrin/pairing-token")
auth="Authorization: Bearer $token"
get() { curl -s -H "$auth" "http://127.0.0.1:$dport$1"; }
for r in "$home"/repos/*; do
  curl -s -o /dev/null -H "$auth" -H 'Content-Type: application/json' -d "{\"path\":\"$r\"}" \
    "http://127.0.0.1:$dport/repos/watch"
done
get /project-activity > /dev/null
echo "waiting for every route to be filled..."
for _ in $(seq 600); do
  s=$(get /sessions | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["sessions"]))')
  r=$(get /repos | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["repos"]))')
  a=$(get /project-activity | python3 -c 'import json,sys; d=json.load(sys.stdin); print(0 if d["refreshing"] else len(d["projects"]))')
  [ "$s" -ge 60 ] && [ "$r" -ge 20 ] && [ "$a" -ge 45 ] && break
  sleep 0.5
done
echo "sessions $s, repos $r, projects $a, processes $(get /processes | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["processes"]))')"

cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nport; root $work/www; location = /sessions { try_files /sessions-list =404; } }
}
CONF
nginx -p "$work" -c "$work/nginx.conf"
sleep 0.3

# The same bytes for nginx, taken once nginx runs and the process monitor has seen it (wrk itself
# shows in /processes while it runs; that answer differs from the copy by that one entry).
sleep 4
get /sessions > "$work/www/sessions-list"
get /sessions/long-session > "$work/www/sessions/long-session"
get /repos > "$work/www/repos"
get /project-activity > "$work/www/project-activity"
get /processes > "$work/www/processes"
for route in /sessions-list /sessions/long-session /repos /project-activity /processes; do
  # a refused file would be a short error page, not the same bytes
  curl -sf "http://127.0.0.1:$nport$route" | cmp -s - "$work/www$route" || { echo "nginx does not serve $route"; exit 1; }
done

measure() {  # url -> "rps p99ms"
  local out rps p99
  out=$(wrk -t2 -c64 -d"${duration}s" --latency -H "$auth" "$1")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}')
  echo "$rps $p99"
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

printf "%-22s %8s %10s %8s %10s %8s %9s %9s\n" route bytes daemon_rps p99_ms nginx_rps p99_ms rps_ratio p99_ratio
for route in /sessions /sessions/long-session /processes /repos /project-activity; do
  file="$work/www$route"; [ "$route" = /sessions ] && file="$work/www/sessions-list"
  cmp -s "$file" <(get "$route") || echo "note: $route changed since it was copied for nginx"
  : > "$work/d.txt"; : > "$work/n.txt"
  for _ in $(seq "$rounds"); do
    measure "http://127.0.0.1:$dport$route" >> "$work/d.txt"
    measure "http://127.0.0.1:$nport$route" >> "$work/n.txt"
  done
  drps=$(cut -d' ' -f1 "$work/d.txt" | median); dp99=$(cut -d' ' -f2 "$work/d.txt" | median)
  nrps=$(cut -d' ' -f1 "$work/n.txt" | median); np99=$(cut -d' ' -f2 "$work/n.txt" | median)
  awk -v r="$route" -v n="$(wc -c < "$file")" -v a="$drps" -v b="$dp99" -v c="$nrps" -v d="$np99" \
    'BEGIN { printf "%-22s %8d %10.0f %8.2f %10.0f %8.2f %9.2f %9.2f\n", r, n, a, b, c, d, a/c, b/d }'
done
echo "(medians of $rounds alternating rounds of ${duration} s each; wrk -t2 -c64; load average $(cut -d' ' -f1-3 /proc/loadavg))"
