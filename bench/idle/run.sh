#!/usr/bin/env bash
# The daemon left idle: 60 sessions (their logs watched for appended messages), ~100 processes,
# registered repositories of 20,000 files (5 unless told), one client waiting in a long poll,
# nothing changing. Over the window: the daemon's own CPU and its children's (lsof, where the ports
# cannot be read in-process), as a share of one core, and its VmRSS, each beside its goal as a
# ratio; then the share of each of its threads by name (the repositories' is "repos"). The default
# window of 300 s holds one of each 5-minute task (the look at what the repositories' watches cannot
# see, the port map's full read); a shorter one may miss them.
#   bench/idle/run.sh [window-seconds (300)] [repositories (0-5, 5)]
# IDLE_AGENTS_INSTALLED=1: with the daemon's pieces installed into every agent first (taken out
# again at the end), to compare the two figures.
# Needs: a Release build of the daemon (MOSSWELL_BUILD, default build/), lsof, git, curl, python3,
# and root for unshare (a private PID and network namespace holds the ~100 processes and sockets,
# so other programs on the machine do not change what the monitors see).
set -euo pipefail
cd "$(dirname "$0")/../.."
window="${1:-300}"
repos="${2:-5}"
build="${MOSSWELL_BUILD:-build}"
daemon="$(pwd)/$build/mosswell-daemon"
[ -x "$daemon" ] || { echo "build the daemon first: cmake -S . -B $build && cmake --build $build"; exit 1; }
for tool in lsof git curl python3 unshare; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done

if [ "${1:-}" != --inside ]; then
  data="${IDLE_BENCH_DATA:-$build/bench-idle}"
  echo "fixture in $data (made once; 100,000 files take a few minutes)..."
  python3 bench/snapshots/fixture.py "$data" --repos 5 --repo-files 20000
  export IDLE_HOME="$(cd "$data" && pwd)" DAEMON="$daemon"
  exec unshare -p -n -f --mount-proc "$0" --inside "$window" "$repos"
fi
window="$2"
repos="$3"
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 90); do sleep 100000 & pids+=($!); done

home="$IDLE_HOME"  # the repositories are registered by path; the store goes to a fresh .kestrin
rm -rf "$home/.kestrin"
mkdir -p "$home/.kestrin"
echo "http://127.0.0.1:9" > "$home/.kestrin/relay-url"
port=17474
if [ "${IDLE_AGENTS_INSTALLED:-}" = 1 ]; then
  HOME="$home" "$DAEMON" agents install > /dev/null
  trap 'HOME="$home" "$DAEMON" agents uninstall > /dev/null || true; cleanup' EXIT
fi
HOME="$home" MOSSWELL_BIND_ADDR="127.0.0.1:$port" NO_COLOR=1 "$DAEMON" > "$work/daemon.log" 2>&1 &
dpid=$!
pids+=("$dpid")
for _ in $(seq 200); do [ -f "$home/.kestrin/pairing-token" ] && curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
token=$(cat "$home/.kestrin/pairing-token")
get() { curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port$1"; }
for r in $(ls -d "$home"/repos/* | head -n "$repos"); do
  curl -s -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"path\":\"$r\"}" "http://127.0.0.1:$port/repos/watch"
done
for _ in $(seq 600); do
  [ "$(get /repos | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["repos"]))')" -ge "$repos" ] && break
  sleep 0.5
done
sessions=$(get /sessions | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["sessions"]))')
processes=$(get /processes | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["processes"]))')
# Start-up work (first reads, first watches) is over after a few cycles.
sleep 12
# A client waiting for news the whole time, as a phone does: long polls of 25 s, one after another,
# from one process (a new curl per poll would change the process set the monitor watches).
python3 - "$port" "$token" <<'PY' &
import json, sys, urllib.request
port, token = sys.argv[1], sys.argv[2]
def get(path):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers={"Authorization": f"Bearer {token}"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.load(r)
after = get("/events")["next"]
while True:
    after = get(f"/events?after={after}&wait=25")["next"]
PY
pids+=($!)

# The daemon's own CPU to the nanosecond (every thread's run time from schedstat); its children's
# (lsof) only in clock ticks, as the kernel adds them up when each child is reaped.
own_ns() { cat /proc/"$dpid"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f", s }'; }
child_ticks() { awk '{ print $16 + $17 }' "/proc/$dpid/stat"; }
# Run time per thread name (a pool's threads taken together), "name ns" a line.
by_thread() {
  for t in /proc/"$dpid"/task/*; do
    printf '%s %s\n' "$(sed 's/-[0-9]*$//' "$t/comm")" "$(cut -d' ' -f1 "$t/schedstat")"
  done | awk '{ s[$1] += $2 } END { for (n in s) print n, s[n] }' | sort
}
hz=$(getconf CLK_TCK)
# The window is waited out inside the shell: a sleep process would be a new process for the monitor.
mkfifo "$work/never"; exec 9<>"$work/never"
by_thread > "$work/threads0"
o0=$(own_ns); c0=$(child_ticks); s0=$(date +%s.%N)
read -r -t "$window" -u 9 || true
o1=$(own_ns); c1=$(child_ticks); s1=$(date +%s.%N)
by_thread > "$work/threads1"
rss=$(awk '/VmRSS/ {print $2}' "/proc/$dpid/status")
awk -v o0="$o0" -v o1="$o1" -v c="$((c1 - c0))" -v hz="$hz" -v s0="$s0" -v s1="$s1" -v rss="$rss" -v n="$sessions" -v p="$processes" -v r="$repos" 'BEGIN {
  secs = s1 - s0
  own = 100 * (o1 - o0) / 1e9 / secs
  kids = 100 * c / hz / secs
  printf "%d sessions, %d processes, %d repositories of 20,000 files, %.0f s idle\n", n, p, r, secs
  printf "| %-40s | %10s | %8s | %8s |\n", "measure", "value", "goal", "ratio"
  printf "|%s|%s|%s|%s|\n", "------------------------------------------", "------------", "----------", "----------"
  printf "| %-40s | %9.3f%% | %8s | %8s |\n", "CPU of one core, the daemon itself", own, "", ""
  printf "| %-40s | %9.3f%% | %8s | %8s |\n", "CPU of one core, its children (lsof)", kids, "", ""
  printf "| %-40s | %9.3f%% | %7.2f%% | %8.2f |\n", "CPU of one core, own + children", own + kids, 0.2, (own + kids) / 0.2
  printf "| %-40s | %7.1f MB | %5d MB | %8.2f |\n", "VmRSS", rss / 1024, 30, rss / 1024 / 30
}'
echo "by thread: $(join "$work/threads0" "$work/threads1" | awk -v secs="$(awk -v a="$s0" -v b="$s1" 'BEGIN { print b - a }')" \
  '{ d = ($3 - $2) / 1e9 / secs * 100; if (d >= 0.0005) printf "%s %.4f%%, ", $1, d }' | sed 's/, $//')"
echo "(children: $((c1 - c0)) ticks at $hz Hz; load average $(cut -d' ' -f1-3 /proc/loadavg))"
