# The pinned playwright-core that drives Debian's chromium in the browser tests, installed by
# setup.sh into the user's cache (it never downloads a browser of its own). Sourced by setup.sh,
# the browser tests and the page benchmark.
playwright_version=1.66.0
playwright_dir="${XDG_CACHE_HOME:-$HOME/.cache}/mosswell/playwright-core-$playwright_version"
playwright_module="$playwright_dir/node_modules/playwright-core"
