#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs (only those missing), then
# configures and builds into the folder given as $1 with any further CMake options.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ make cmake pkg-config libglib2.0-dev libglib2.0-bin libgsoap-dev gsoap
          dbus-daemon dbus-bin procps googletest libgtest-dev libgmock-dev libbenchmark-dev
          clang-14 clang-format-14 libclang-rt-14-dev valgrind util-linux libreadline-dev python3-gi)
# The ONVIF stand-in parses requests with libxml2; its tests check answers against the
# service description with python3-xmlschema, and the demo calls it with curl.
packages+=(libxml2-dev python3-xmlschema curl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build="${1:-build}"
shift || true
jobs="$(nproc)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "$jobs"
