#!/usr/bin/env bash
# The daemon alone in a PID namespace of its own, first quiet, then while short-lived processes
# come and go as on a developer's machine (2 a second, each living 1.5 s: prompts running git,
# builds starting compilers). Over each window: the daemon's CPU (its own and its children's) as a
# share of one core; the busy figure beside the quiet one, and the quiet one beside its goal.
#   bench/idle/churn.sh [window-seconds (120)]
# Needs: a Release build of the daemon (MOSSWELL_BUILD, default build/), curl, and root for unshare.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${MOSSWELL_BUILD:-build}"
daemon="$(pwd)/$build/mosswell-daemon"
[ -x "$daemon" ] || { echo "build the daemon first: cmake -S . -B $build && cmake --build $build"; exit 1; }
if [ "${1:-}" != --inside ]; then
  export DAEMON="$daemon"
  exec unshare -p -n -f --mount-proc "$0" --inside "${1:-120}"
fi
window="$2"
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/.kestrin"
echo "http://127.0.0.1:9" > "$work/home/.kestrin/relay-url"
port=17475
HOME="$work/home" MOSSWELL_BIND_ADDR="127.0.0.1:$port" NO_COLOR=1 "$DAEMON" > "$work/daemon.log" 2>&1 &
dpid=$!
pids+=("$dpid")
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
sleep 10  # start-up reads are over after a few cycles

own_ns() { cat /proc/"$dpid"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f", s }'; }
# Run time per thread name (the pools' threads taken together), "name ns" a line.
by_thread() {
  for t in /proc/"$dpid"/task/*; do
    printf '%s %s\n' "$(sed 's/-[0-9]*$//' "$t/comm")" "$(cut -d' ' -f1 "$t/schedstat")"
  done | awk '{ s[$1] += $2 } END { for (n in s) print n, s[n] }' | sort
}
child_ticks() { awk '{ print $16 + $17 }' "/proc/$dpid/stat"; }
hz=$(getconf CLK_TCK)
# Waits are read time-outs inside this shell: a sleep would itself be a new process.
mkfifo "$work/never"; exec 9<>"$work/never"
pause() { read -r -t "$1" -u 9 || true; }
measure() {  # sets own and kids: the shares of one core over the window "$@" takes
  local o0 c0 s0 o1 c1 s1
  by_thread > "$work/threads0"
  o0=$(own_ns); c0=$(child_ticks); s0=$(date +%s.%N)
  "$@"
  o1=$(own_ns); c1=$(child_ticks); s1=$(date +%s.%N)
  by_thread > "$work/threads1"
  threads=$(join "$work/threads0" "$work/threads1" | awk -v secs="$(awk -v a="$s0" -v b="$s1" 'BEGIN { print b - a }')" \
    '{ d = ($3 - $2) / 1e9 / secs * 100; if (d >= 0.0005) printf "%s %.4f%%, ", $1, d }')
  own=$(awk -v o="$((o1 - o0))" -v s0="$s0" -v s1="$s1" 'BEGIN { printf "%.4f", 100 * o / 1e9 / (s1 - s0) }')
  kids=$(awk -v c="$((c1 - c0))" -v hz="$hz" -v s0="$s0" -v s1="$s1" 'BEGIN { printf "%.4f", 100 * c / hz / (s1 - s0) }')
}
quiet_window() { pause "$window"; }
# Two processes a second, each living 1.5 s, for the whole window.
busy_window() {
  local end=$((SECONDS + window))
  while [ $SECONDS -lt "$end" ]; do
    sleep 1.5 & pause 0.5
  done
}
measure quiet_window
q_own=$own q_kids=$kids q_threads=$threads
measure busy_window
b_own=$own b_kids=$kids b_threads=$threads
awk -v qo="$q_own" -v qk="$q_kids" -v bo="$b_own" -v bk="$b_kids" -v w="$window" 'BEGIN {
  q = qo + qk; b = bo + bk
  printf "one daemon, nothing else; two windows of %d s: quiet, then 2 processes a second living 1.5 s\n", w
  printf "| %-44s | %9s | %9s | %8s | %7s |\n", "window", "own", "children", "total", "ratio"
  printf "|%s|%s|%s|%s|%s|\n", "----------------------------------------------", "-----------", "-----------", "----------", "---------"
  printf "| %-44s | %8.3f%% | %8.3f%% | %7.3f%% | %6.2f  |\n", "quiet (ratio: to the goal of 0.1 %)", qo, qk, q, q / 0.1
  printf "| %-44s | %8.3f%% | %8.3f%% | %7.3f%% | %6.2f  |\n", "busy (ratio: to the quiet window, goal 1.2)", bo, bk, b, (q > 0 ? b / q : 0)
}'
echo "by thread, quiet: ${q_threads%, }"
echo "by thread, busy:  ${b_threads%, }"
echo "(load average $(cut -d' ' -f1-3 /proc/loadavg); the machine's other work competes for the same cores)"
