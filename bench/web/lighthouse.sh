#!/usr/bin/env bash
# Lighthouse (mobile) on the page over HTTPS with the daemon's authority trusted. Installs the
# pinned Lighthouse into the user's cache on first use (it brings no browser: Debian's chromium).
# Usage: bench/web/lighthouse.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
version=11.7.1  # the last release with the installability audits
dir="${XDG_CACHE_HOME:-$HOME/.cache}/mosswell/lighthouse-$version"
if [ ! -x "$dir/node_modules/.bin/lighthouse" ]; then
  mkdir -p "$dir"
  npm install --prefix "$dir" --no-audit --no-fund --ignore-scripts "lighthouse@$version" >/dev/null
fi
[ -x build/mosswell-daemon ] || { echo "build first: cmake --build build --target mosswell-daemon" >&2; exit 1; }
exec node bench/web/lighthouse.mjs "$PWD/build/mosswell-daemon" "$dir" "${1:-3}"
