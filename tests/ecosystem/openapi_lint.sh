#!/usr/bin/env bash
# Lints the API description with the Redocly CLI that scripts/setup.sh keeps in the user's cache.
set -euo pipefail
doc=${1:?usage: openapi_lint.sh docs/openapi.yaml}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/redocly-version.sh
. "$here/../../scripts/redocly-version.sh"
if [ ! -x "$redocly" ]; then
  echo "Redocly CLI $redocly_version not found at $redocly; run scripts/setup.sh" >&2
  exit 1
fi
# No telemetry or update check: the tests run without a network.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
cd "$(dirname "$doc")"
"$redocly" lint --format=stylish --config "$here/redocly.yaml" "$(basename "$doc")"
