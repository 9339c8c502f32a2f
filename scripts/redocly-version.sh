# The pinned Redocly CLI that lints docs/openapi.yaml, installed by setup.sh into the user's cache
# (not into the repository). Sourced by setup.sh and the lint test.
redocly_version=1.34.5
redocly_dir="${XDG_CACHE_HOME:-$HOME/.cache}/mosswell/redocly-cli-$redocly_version"
redocly="$redocly_dir/node_modules/.bin/redocly"
