# The pinned npm packages of the stand-in push service (tests/push/standin.mjs): http_ece opens
# the daemon's messages as a browser would, jose checks its VAPID token. Installed by
# scripts/setup.sh into the user's cache; sourced by setup.sh and tests/push/run.sh.
push_ece_version=1.2.1
push_jose_version=6.2.17
push_standin_dir="${XDG_CACHE_HOME:-$HOME/.cache}/mosswell/push-standin-$push_ece_version-$push_jose_version"
push_standin_modules="$push_standin_dir/node_modules"
