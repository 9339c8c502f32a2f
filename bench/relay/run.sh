#!/usr/bin/env bash
# Relayed against direct GET /status: builds the daemon and the benchmark (Release) and runs them
# in a private network namespace, so that nothing reaches beyond this machine.
#   bench/relay/run.sh [requests=10000] [in_flight=100]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target mosswell-daemon relay_bench >/dev/null
inner="ip link set lo up && build/relay_bench ${1:-10000} ${2:-100}"
if [ "$(id -u)" -eq 0 ]; then unshare -n sh -c "$inner"; else unshare -rn sh -c "$inner"; fi
