#!/usr/bin/env bash
# Set up, then build and run the whole test suite twice: plain (Release) and under
# AddressSanitizer + UndefinedBehaviorSanitizer. The tests run in a private network namespace,
# so nothing they start can reach beyond this machine and port 7474 is free for them.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs="$(nproc)"

in_private_network() {
  local inner="ip link set lo up && $*"
  if [ "$(id -u)" -eq 0 ]; then
    unshare -n sh -c "$inner"
  elif unshare -rn true 2>/dev/null; then
    unshare -rn sh -c "$inner"
  else
    echo "warning: cannot create a private network namespace; running tests in the host network" >&2
    sh -c "$*"
  fi
}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMOSSWELL_TESTS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build -j"$jobs"
in_private_network "ctest --test-dir build --output-on-failure -j$jobs"
./scripts/check-macos.sh  # compile everything for both Mac architectures, link the platform layer

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMOSSWELL_SANITIZE=ON -DMOSSWELL_TESTS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build-asan -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
in_private_network "ctest --test-dir build-asan --output-on-failure -j$jobs"
# Each libFuzzer target from its seeds (ASan + UBSan): a fixed seed and count, so that a run is
# repeatable; the long random runs are done by hand (see the README).
FUZZ_SEED=1 FUZZ_RUNS=60000 ./scripts/fuzz.sh 30
