# The pinned axe-core that the browser tests run in the page, installed by scripts/setup.sh into
# the user's cache. Sourced by setup.sh and tests/web/run.sh.
axe_version=4.14.1
axe_dir="${XDG_CACHE_HOME:-$HOME/.cache}/mosswell/axe-core-$axe_version"
axe_script="$axe_dir/node_modules/axe-core/axe.min.js"
