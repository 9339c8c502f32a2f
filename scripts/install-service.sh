#!/usr/bin/env bash
# Makes mosswell-daemon a login service of the current user and starts it: a LaunchAgent on macOS,
# a systemd user unit on Linux. Running it again rewrites the file and restarts the service;
# --uninstall stops the service and removes the file (logs stay). Installed as
# mosswell-install-service by `cmake --install`.
set -euo pipefail

label=dev.mosswell.daemon
unit_name=mosswell-daemon.service

usage() {
  cat <<'EOF'
Usage: install-service.sh [--uninstall] [--no-load] [--daemon PATH] [--bind HOST:PORT]
                          [--platform macos|linux]
  --uninstall      stop the service and remove its file (the logs stay)
  --no-load        only write or remove the file; leave launchd or systemd alone
  --daemon PATH    the mosswell-daemon executable the service runs (default: the one beside this
                   script, else ~/.local/bin/mosswell-daemon, else the one on PATH)
  --bind HOST:PORT the service's MOSSWELL_BIND_ADDR, e.g. 127.0.0.1:7474 to serve this machine
                   only (default: the daemon's own, 0.0.0.0:7474, every interface)
  --platform NAME  write NAME's file instead of this machine's (never loaded then)
EOF
}

uninstall=0
load=1
daemon=""
bind=""
native=linux
[ "$(uname -s)" = Darwin ] && native=macos
platform=$native
while [ $# -gt 0 ]; do
  case "$1" in
    --uninstall) uninstall=1 ;;
    --no-load) load=0 ;;
    --daemon) [ $# -ge 2 ] || { usage >&2; exit 2; }; daemon=$2; shift ;;
    --bind) [ $# -ge 2 ] || { usage >&2; exit 2; }; bind=$2; shift ;;
    --platform) [ $# -ge 2 ] || { usage >&2; exit 2; }; platform=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "install-service.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
case "$platform" in
  macos|linux) ;;
  *) echo "install-service.sh: unknown platform: $platform (macos or linux)" >&2; exit 2 ;;
esac
[ "$platform" = "$native" ] || load=0
if [ -n "$bind" ] && ! [[ "$bind" =~ ^[][A-Za-z0-9.:-]+:[0-9]+$ ]]; then
  echo "install-service.sh: --bind wants HOST:PORT, got: $bind" >&2
  exit 2
fi
: "${HOME:?HOME must be set}"

# bash 5.2 would read "&" in a ${var//pattern/replacement} replacement as the match.
shopt -u patsub_replacement 2>/dev/null || true

script_dir=$(cd "$(dirname "$0")" && pwd)
nl=$'\n'

find_templates() {
  local d
  for d in "$script_dir/../share/mosswell-daemon" "$script_dir/../packaging"; do
    if [ -f "$d/mosswell-daemon.service.in" ] && [ -f "$d/$label.plist.in" ]; then
      (cd "$d" && pwd)
      return
    fi
  done
  echo "install-service.sh: service templates not found near $script_dir" >&2
  exit 1
}

find_daemon() {
  local d=$daemon
  if [ -z "$d" ]; then
    for candidate in "$script_dir/mosswell-daemon" "$HOME/.local/bin/mosswell-daemon" \
                     "$(command -v mosswell-daemon || true)"; do
      if [ -n "$candidate" ] && [ -f "$candidate" ] && [ -x "$candidate" ]; then
        d=$candidate
        break
      fi
    done
  fi
  if [ -z "$d" ] || [ ! -f "$d" ] || [ ! -x "$d" ]; then
    echo "install-service.sh: mosswell-daemon not found${d:+ at $d}; install it first" \
         "(cmake --install build --prefix ~/.local) or pass --daemon PATH" >&2
    exit 1
  fi
  echo "$(cd "$(dirname "$d")" && pwd)/$(basename "$d")"
}

xml_escape() {
  local s=$1
  s=${s//&/&amp;}
  s=${s//</&lt;}
  s=${s//>/&gt;}
  printf '%s' "$s"
}

# A path as one word of a unit file: quoted, with systemd's specifier and escape characters doubled.
unit_word() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//%/%%}
  printf '"%s"' "$s"
}

# Writes through a temporary file beside the target, so a reader never sees half a file.
write_file() {
  local target=$1 content=$2
  mkdir -p "$(dirname "$target")"
  printf '%s' "$content" > "$target.tmp.$$"
  chmod 644 "$target.tmp.$$"
  mv -f "$target.tmp.$$" "$target"
}

systemd_reachable() {
  command -v systemctl >/dev/null 2>&1 && systemctl --user show-environment >/dev/null 2>&1
}

launchd_reachable() {
  command -v launchctl >/dev/null 2>&1
}

unit_path="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/$unit_name"
plist_path="$HOME/Library/LaunchAgents/$label.plist"
log_dir="$HOME/Library/Logs/mosswell-daemon"

install_linux() {
  local templates exe content
  templates=$(find_templates)
  exe=$(find_daemon)
  content=$(cat "$templates/mosswell-daemon.service.in"; echo x)
  content=${content%x}
  content=${content//@MOSSWELL_DAEMON@/$(unit_word "$exe")}
  if [ -n "$bind" ]; then
    content=${content//@MOSSWELL_BIND_ENV@/Environment=MOSSWELL_BIND_ADDR=$bind}
  else
    content=${content//@MOSSWELL_BIND_ENV@$nl/}
  fi
  write_file "$unit_path" "$content"
  echo "wrote $unit_path (runs $exe)"
  [ "$load" -eq 1 ] || return 0
  if systemd_reachable; then
    systemctl --user daemon-reload
    systemctl --user enable "$unit_name"
    systemctl --user restart "$unit_name"
    echo "started $unit_name; logs: journalctl --user -u $unit_name"
  else
    echo "no systemd user manager is reachable; start the service later with:"
    echo "  systemctl --user daemon-reload && systemctl --user enable --now $unit_name"
  fi
}

uninstall_linux() {
  if [ "$load" -eq 1 ] && systemd_reachable; then
    systemctl --user disable --now "$unit_name" 2>/dev/null || true
  fi
  rm -f "$unit_path"
  if [ "$load" -eq 1 ] && systemd_reachable; then
    systemctl --user daemon-reload
  fi
  echo "removed $unit_path"
}

install_macos() {
  local templates exe content
  templates=$(find_templates)
  exe=$(find_daemon)
  content=$(cat "$templates/$label.plist.in"; echo x)
  content=${content%x}
  content=${content//@MOSSWELL_DAEMON@/$(xml_escape "$exe")}
  content=${content//@HOME@/$(xml_escape "$HOME")}
  if [ -n "$bind" ]; then
    content=${content//@MOSSWELL_BIND_ENV@/    <key>MOSSWELL_BIND_ADDR</key>$nl    <string>$bind</string>}
  else
    content=${content//@MOSSWELL_BIND_ENV@$nl/}
  fi
  mkdir -p "$log_dir"
  write_file "$plist_path" "$content"
  echo "wrote $plist_path (runs $exe; logs in $log_dir)"
  [ "$load" -eq 1 ] || return 0
  if launchd_reachable; then
    local domain
    domain="gui/$(id -u)"
    launchctl bootout "$domain/$label" 2>/dev/null || true
    launchctl enable "$domain/$label" 2>/dev/null || true
    # bootout finishes in the background; bootstrap fails until it has.
    local tries=0
    until launchctl bootstrap "$domain" "$plist_path" 2>/dev/null; do
      tries=$((tries + 1))
      if [ "$tries" -ge 10 ]; then
        launchctl bootstrap "$domain" "$plist_path"
        break
      fi
      sleep 1
    done
    echo "started $label"
  else
    echo "launchctl not found; the agent starts at the next login"
  fi
}

uninstall_macos() {
  if [ "$load" -eq 1 ] && launchd_reachable; then
    launchctl bootout "gui/$(id -u)/$label" 2>/dev/null || true
  fi
  rm -f "$plist_path"
  echo "removed $plist_path"
}

if [ "$uninstall" -eq 1 ]; then
  "uninstall_$platform"
else
  "install_$platform"
fi
