#!/usr/bin/env bash
# Page weight and time to first render of the web client in chromium. Usage: bench/web/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/playwright-version.sh
[ -x build/mosswell-daemon ] || { echo "build first: cmake --build build --target mosswell-daemon" >&2; exit 1; }
exec node bench/web/page_bench.mjs "$PWD/build/mosswell-daemon" "$playwright_module" "${1:-15}"
