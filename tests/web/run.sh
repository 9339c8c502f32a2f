#!/usr/bin/env bash
# Runs the browser flows with the pinned playwright-core and Debian's chromium.
# Usage: run.sh path/to/mosswell-daemon artifacts-dir [script, flows.mjs unless named]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../scripts/playwright-version.sh"
. "$here/axe-version.sh"
[ -d "$playwright_module" ] || { echo "run.sh: $playwright_module missing; run scripts/setup.sh" >&2; exit 1; }
[ -f "$axe_script" ] || { echo "run.sh: $axe_script missing; run scripts/setup.sh" >&2; exit 1; }
command -v "${CHROMIUM:-chromium}" >/dev/null || { echo "run.sh: chromium missing; run scripts/setup.sh" >&2; exit 1; }
if [ "${3:-flows.mjs}" = https.mjs ]; then
  . "$here/../push/standin-version.sh"
  [ -d "$push_standin_modules/http_ece" ] || { echo "run.sh: $push_standin_modules missing; run scripts/setup.sh" >&2; exit 1; }
  exec node "$here/https.mjs" "$1" "$playwright_module" "$push_standin_modules"
fi
exec node "$here/flows.mjs" "$1" "$playwright_module" "$2" "$axe_script"
