#!/usr/bin/env bash
# Installs what is missing on Debian 12 to build, run and test the daemon.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git ca-certificates
  libboost1.81-dev libboost-url1.81-dev libssl-dev libsqlite3-dev libgit2-dev
  nlohmann-json3-dev libsimdjson-dev libfmt-dev libicu-dev libhowardhinnant-date-dev
  googletest libgtest-dev
  sqlite3 lsof ripgrep iproute2 util-linux openssl
  clang libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
