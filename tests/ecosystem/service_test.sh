#!/usr/bin/env bash
# Installs the build into a temporary prefix, writes the login service files for a temporary HOME
# with the source tree's and the installed install-service script, and checks what they wrote:
# the systemd unit with systemd-analyze verify, the LaunchAgent with plistlib.
set -uo pipefail
src=${1:?usage: service_test.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: service_test.sh SOURCE_DIR BUILD_DIR}
python=$(command -v /usr/bin/python3 || command -v python3)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passes=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass; else fail "$what"; fi
}

# Verifies a user unit as the user's manager would load it; any complaint counts as a failure
# (unknown keys are only warnings to systemd).
verify_unit() {
  local unit=$1 out rc
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    [ "$(uname -s)" = Darwin ] && return 0
    echo "systemd-analyze is missing (scripts/setup.sh installs systemd)" >&2
    return 1
  fi
  mkdir -p "$work/runtime" && chmod 700 "$work/runtime"
  out=$(HOME="$work/verify-home" XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify "$unit" 2>&1)
  rc=$?
  if [ $rc -ne 0 ] || [ -n "$out" ]; then
    echo "systemd-analyze verify $unit (status $rc):" >&2
    echo "$out" >&2
    return 1
  fi
}

unit_has() {  # unit_has FILE LINE
  grep -qxF -- "$2" "$1" || { echo "$1 lacks the line: $2" >&2; return 1; }
}

check_unit() {  # check_unit FILE DAEMON_PATH
  local unit=$1 exe=$2
  check "unit exists: $unit" test -f "$unit" || return
  check "unit passes systemd-analyze verify: $unit" verify_unit "$unit"
  check "unit runs $exe" unit_has "$unit" "ExecStart=\"$exe\""
  local line
  for line in Restart=on-failure Environment=NO_COLOR=1 StandardOutput=journal StandardError=journal \
              WantedBy=default.target; do
    check "unit has $line" unit_has "$unit" "$line"
  done
  check "no placeholder left in $unit" bash -c "! grep -q @ '$unit'"
}

check_plist() {  # check_plist FILE HOME DAEMON_PATH [BIND_ADDR]
  check "LaunchAgent holds the expected keys: $1" "$python" - "$1" "$2" "$3" "${4:-}" <<'EOF'
import plistlib, sys
path, home, exe, bind = sys.argv[1:]
with open(path, "rb") as f:
    p = plistlib.load(f)
problems = []
def expect(what, ok):
    if not ok:
        problems.append(what)
expect("Label", p.get("Label") == "dev.mosswell.daemon")
expect("ProgramArguments", p.get("ProgramArguments") == [exe])
expect("RunAtLoad", p.get("RunAtLoad") is True)
expect("KeepAlive", p.get("KeepAlive") is True)
logs = home + "/Library/Logs/mosswell-daemon/"
for key in ("StandardOutPath", "StandardErrorPath"):
    expect(key, isinstance(p.get(key), str) and p[key].startswith(logs) and p[key].endswith(".log"))
expect("distinct log files", p.get("StandardOutPath") != p.get("StandardErrorPath"))
env = p.get("EnvironmentVariables", {})
expect("NO_COLOR", env.get("NO_COLOR") == "1")
expect("MOSSWELL_BIND_ADDR", env.get("MOSSWELL_BIND_ADDR") == (bind or None))
path_dirs = env.get("PATH", "").split(":")
for d in ("/opt/homebrew/bin", "/usr/local/bin", home + "/.local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"):
    expect("PATH has " + d, d in path_dirs)
expect("Homebrew before the system folders", path_dirs.index("/opt/homebrew/bin") < path_dirs.index("/usr/bin")
       if "/opt/homebrew/bin" in path_dirs and "/usr/bin" in path_dirs else False)
expect("no placeholder", "@" not in open(path).read())
if problems:
    print(p, file=sys.stderr)
    sys.exit("wrong or missing: " + ", ".join(problems))
EOF
}

# --- cmake --install into a temporary prefix ---------------------------------------------------
prefix="$work/prefix dir"
if ! cmake --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install"
fi
docdir=$(cd "$prefix" && ls -d share/doc/*/ 2>/dev/null | head -1)
expected=(bin/mosswell-daemon bin/mosswell-hook bin/mosswell-install-service
          share/mosswell-daemon/mosswell-daemon.service.in share/mosswell-daemon/dev.mosswell.daemon.plist.in
          "${docdir}openapi.yaml" "${docdir}README.md")
[ "$(uname -s)" = Darwin ] || expected+=(share/systemd/user/mosswell-daemon.service)
for f in "${expected[@]}"; do check "installed $f" test -f "$prefix/$f"; done
check "installed daemon is executable" test -x "$prefix/bin/mosswell-daemon"
check "installed hook program is executable" test -x "$prefix/bin/mosswell-hook"
check "installed service script is executable" test -x "$prefix/bin/mosswell-install-service"
check "installed API description is the source's" cmp -s "$src/docs/openapi.yaml" "$prefix/${docdir}openapi.yaml"
if [ "$(uname -s)" != Darwin ]; then
  check_unit "$prefix/share/systemd/user/mosswell-daemon.service" "$prefix/bin/mosswell-daemon"
fi

# The installed script finds the daemon beside itself and the templates under share/.
home="$work/home-installed"
mkdir -p "$home"
check "installed mosswell-install-service --no-load" \
  env HOME="$home" XDG_CONFIG_HOME= "$prefix/bin/mosswell-install-service" --no-load --platform linux
check_unit "$home/.config/systemd/user/mosswell-daemon.service" "$prefix/bin/mosswell-daemon"
check "installed mosswell-install-service --platform macos" \
  env HOME="$home" "$prefix/bin/mosswell-install-service" --no-load --platform macos
check_plist "$home/Library/LaunchAgents/dev.mosswell.daemon.plist" "$home" "$prefix/bin/mosswell-daemon"

# --- scripts/install-service.sh from the source tree, against a temporary HOME ----------------
script="$src/scripts/install-service.sh"
home="$work/home & co"  # characters that need escaping in both file formats
daemon="$work/bin 100%/mosswell-daemon"
mkdir -p "$home" "$(dirname "$daemon")"
cp "$build/mosswell-daemon" "$daemon"
run_script() { env HOME="$home" XDG_CONFIG_HOME= "$script" --daemon "$daemon" "$@" > "$work/script.log" 2>&1; }
unit="$home/.config/systemd/user/mosswell-daemon.service"
plist="$home/Library/LaunchAgents/dev.mosswell.daemon.plist"

check "linux install" run_script --no-load --platform linux
check_unit "$unit" "${daemon//%/%%}"
cp "$unit" "$work/unit.first"
check "linux install again" run_script --no-load --platform linux
check "a second install writes the same unit" cmp -s "$unit" "$work/unit.first"
check "one unit file" test "$(find "$home" -type f | wc -l)" -eq 1

check "macos install" run_script --no-load --platform macos
check_plist "$plist" "$home" "$daemon"
check "log folder made" test -d "$home/Library/Logs/mosswell-daemon"
cp "$plist" "$work/plist.first"
check "macos install again" run_script --no-load --platform macos
check "a second install writes the same plist" cmp -s "$plist" "$work/plist.first"

# --bind puts the listening address into the service's environment.
check "linux install with --bind" run_script --no-load --platform linux --bind 127.0.0.1:7474
check_unit "$unit" "${daemon//%/%%}"
check "unit sets the address" unit_has "$unit" "Environment=MOSSWELL_BIND_ADDR=127.0.0.1:7474"
check "macos install with --bind" run_script --no-load --platform macos --bind 127.0.0.1:7474
check_plist "$plist" "$home" "$daemon" 127.0.0.1:7474
check "a shell word is no address" bash -c "! HOME='$work/x' '$script' --no-load --daemon /bin/true --bind 'a;b' 2>/dev/null"
check "linux install without --bind again" run_script --no-load --platform linux
check "no address without --bind" cmp -s "$unit" "$work/unit.first"

check "linux uninstall" run_script --no-load --uninstall --platform linux
check "unit removed" test ! -e "$unit"
check "macos uninstall" run_script --no-load --uninstall --platform macos
check "plist removed" test ! -e "$plist"
check "uninstall twice" run_script --no-load --uninstall --platform macos

# Loading where no user service manager can be reached (a container, a root shell without a
# session): the file is written, the script says how to start it later and succeeds.
if [ "$(uname -s)" != Darwin ]; then
  mkdir -p "$work/empty-runtime" && chmod 700 "$work/empty-runtime"
  check "install without a reachable user manager" \
    env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work/empty-runtime" HOME="$home" XDG_CONFIG_HOME= \
      "$script" --daemon "$daemon"
  check "unit written without a reachable user manager" test -f "$unit"
  check "uninstall without a reachable user manager" \
    env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work/empty-runtime" HOME="$home" XDG_CONFIG_HOME= \
      "$script" --uninstall
  check "unit removed without a reachable user manager" test ! -e "$unit"
fi

# No daemon to point at: a clear error and nothing written.
lonely="$work/home-without-daemon"
mkdir -p "$lonely"
if env HOME="$lonely" PATH=/usr/bin:/bin "$script" --no-load --platform linux > "$work/missing.log" 2>&1; then
  fail "install without a daemon succeeded"
else
  pass
  check "missing daemon is named" grep -q "mosswell-daemon not found" "$work/missing.log"
  check "nothing written without a daemon" test -z "$(find "$lonely" -type f)"
fi
check "unknown option rejected" bash -c "! '$script' --bogus > /dev/null 2>&1"

# The verify step itself notices a broken unit.
sed 's|^ExecStart=.*|ExecStart=/nonexistent/mosswell-daemon|' "$work/unit.first" > "$work/broken.service"
if [ "$(uname -s)" != Darwin ]; then
  if verify_unit "$work/broken.service" 2>/dev/null; then fail "verify passed a unit whose program is missing"; else pass; fi
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
