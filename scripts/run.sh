#!/usr/bin/env bash
# Set up, build (Release) and start the daemon with its data in ~/.kestrin.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMOSSWELL_TESTS=OFF
cmake --build build -j"$(nproc)"
exec ./build/mosswell-daemon
