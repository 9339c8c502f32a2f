#!/bin/sh
# Session watcher benchmark: 30 Claude Code and 30 Codex logs of 20 MB each plus an OpenCode
# database of 30 sessions x 500 parts.
#   1. reader cycles against the raw limit (reading the same 60 tails), in one process;
#   2. the whole daemon left idle for 60 s: CPU from /proc/<pid>/stat, resident memory.
# Usage: bench/sessions/run.sh [data-dir] [idle-seconds]   (MOSSWELL_BUILD: build directory)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:-/tmp/mosswell-bench-sessions}
idle=${2:-60}
build=${MOSSWELL_BUILD:-$root/build}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMOSSWELL_BENCH=ON >/dev/null
make -C "$build" -j2 mosswell-daemon cycle_bench >/dev/null

if [ ! -f "$data/.codex/session_index.jsonl" ]; then
    python3 "$root/bench/sessions/generate.py" "$data" 20
fi
mkdir -p "$data/.kestrin"
echo "http://127.0.0.1:9" > "$data/.kestrin/relay-url"

echo "== reader cycles (median of 9) =="
HOME=$data "$build/cycle_bench" 9

echo
echo "== daemon idle for ${idle} s =="
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
log=$(mktemp)
HOME=$data MOSSWELL_BIND_ADDR=127.0.0.1:$port MOSSWELL_LOG=mosswell_daemon::session_reader=debug NO_COLOR=1 \
    "$build/mosswell-daemon" >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -f "$log"' EXIT
# The first cycle reads everything; measure from the second one on.
until [ "$(grep -c 'agent sessions' "$log")" -ge 2 ]; do sleep 0.2; done
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks); s0=$(date +%s.%N)
sleep "$idle"
t1=$(ticks); s1=$(date +%s.%N)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
cycles=$(grep -c 'agent sessions' "$log")
sessions=$(grep 'agent sessions' "$log" | tail -1 | sed 's/.*Found \([0-9]*\).*/\1/')
awk -v t0="$t0" -v t1="$t1" -v s0="$s0" -v s1="$s1" -v hz="$hz" -v rss="$rss" -v hwm="$hwm" \
    -v cycles="$cycles" -v n="$sessions" 'BEGIN {
    cpu = (t1 - t0) / hz; wall = s1 - s0;
    printf "| %-34s | %12s | %8s |\n", "measure", "value", "goal";
    printf "|%s|%s|%s|\n", "------------------------------------", "--------------", "----------";
    printf "| %-34s | %12d |          |\n", "sessions listed", n;
    printf "| %-34s | %12d |          |\n", "cycles logged so far", cycles;
    printf "| %-34s | %10.2f s |          |\n", "CPU time while idle", cpu;
    printf "| %-34s | %10.3f %% | < 0.5 %% |\n", "CPU of one core while idle", 100 * cpu / wall;
    printf "| %-34s | %9.1f MB | < 30 MB  |\n", "resident memory (VmRSS)", rss / 1024;
    printf "| %-34s | %9.1f MB |          |\n", "peak resident memory (VmHWM)", hwm / 1024;
}'
