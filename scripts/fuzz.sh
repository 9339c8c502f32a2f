#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (AddressSanitizer + UBSan) and runs each in
# turn for a bounded time from its seed corpus. Any crash, leak, time-out or failed expectation
# fails the run; the input that did it is kept under <build>/artifacts/.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Grown corpora stay in <build>/corpus/<target>/ (FUZZ_BUILD_DIR, default build-fuzz), never in
# the repository, so a later run carries on from them.
#
# FUZZ_SEED and FUZZ_RUNS make a run repeatable: with a fixed seed and a number of inputs, the
# same commit tries the same inputs on any machine (the seconds still bound a slow one).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-15}"
shift || true
build="${FUZZ_BUILD_DIR:-build-fuzz}"

# -O1 with line tables: quick to build, and the stacks of a crash still name their lines.
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DMOSSWELL_TESTS=OFF -DMOSSWELL_FUZZ=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" _fuzz.cpp)"); done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
mkdir -p "$build/artifacts" "$build/logs"
failed=()
for name in "${targets[@]}"; do
  mkdir -p "$build/corpus/$name"
  log="$build/logs/$name.log"
  if "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" ${FUZZ_SEED:+-seed="$FUZZ_SEED"} ${FUZZ_RUNS:+-runs="$FUZZ_RUNS"} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" "$build/corpus/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    cov="$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1)"
    echo "fuzz $name: ${runs:-?} runs (at most ${seconds}s${FUZZ_SEED:+, seed $FUZZ_SEED}), $cov, no crash"
  else
    echo "fuzz $name: FAILED (log: $log)" >&2
    tail -n 40 "$log" >&2
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
