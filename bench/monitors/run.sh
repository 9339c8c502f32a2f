#!/usr/bin/env bash
# CPU cost of the process and repository monitors, in one run:
#  1. one process-monitor cycle beside lsof alone, with about 300 extra processes running;
#  2. one repository cycle over 10 repositories (one with 50,000 files) beside `git status`;
#  3. the daemon's CPU over an idle period with those processes, without and with the repositories.
#   bench/monitors/run.sh [idle-seconds (60)] [cycles (20)]
# Needs: a Release build in build/, lsof, git, curl.
set -euo pipefail
cd "$(dirname "$0")/../.."
idle="${1:-60}"
cycles="${2:-20}"
cmake -S . -B build -DMOSSWELL_BENCH=ON > /dev/null
cmake --build build --target mosswell-daemon monitors_bench -j2 > /dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The repositories are kept between runs (making 50,000 files takes minutes on a busy machine).
data="${MONITORS_BENCH_DATA:-build/bench-monitors}"
echo "making repositories in $data (once)..."
bench/monitors/make_repos.sh "$data"
data=$(cd "$data" && pwd)
repos=("$data"/small-* "$data/large")

for _ in $(seq 300); do sleep 100000 & pids+=($!); done
echo "processes on the machine: $(ls -d /proc/[0-9]* | wc -l)"
echo

build/monitors_bench processes "$cycles"
echo
build/monitors_bench repos "$((cycles / 4 > 0 ? cycles / 4 : 1))" "${repos[@]}"
echo

# Daemon CPU (its own plus the lsof runs it waited for) from /proc/<pid>/stat, in clock ticks.
ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
idle_run() {
  local label="$1" with_repos="$2" home="$work/home-$1"
  mkdir -p "$home/.kestrin"
  echo "http://127.0.0.1:9" > "$home/.kestrin/relay-url"
  local port=$(( 20000 + RANDOM % 20000 ))
  HOME="$home" MOSSWELL_BIND_ADDR="127.0.0.1:$port" NO_COLOR=1 build/mosswell-daemon > "$work/$label.log" 2>&1 &
  local dpid=$!
  pids+=("$dpid")
  for _ in $(seq 100); do [ -f "$home/.kestrin/pairing-token" ] && curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
  if [ "$with_repos" = yes ]; then
    local token; token=$(cat "$home/.kestrin/pairing-token")
    for r in "${repos[@]}"; do
      curl -s -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
        -d "{\"path\":\"$r\"}" "http://127.0.0.1:$port/repos/watch"
    done
  fi
  sleep 2
  local before; before=$(ticks "$dpid")
  sleep "$idle"
  local after; after=$(ticks "$dpid")
  kill "$dpid"
  awk -v t=$((after - before)) -v hz="$hz" -v s="$idle" -v l="$label" \
    'BEGIN { printf "| %-30s | %8.2f | %8.2f%% |\n", l, t / hz, 100 * t / hz / s }'
}
echo "daemon CPU over ${idle}s idle (own + lsof children)"
echo
printf '| %-30s | %8s | %9s |\n' "run" "CPU s" "of a core"
printf '|%s|%s|%s|\n' "--------------------------------" "----------" "-----------"
idle_run "processes only" no
idle_run "processes + 10 repositories" yes
