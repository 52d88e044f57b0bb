#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian 12 packages a purpose needs (only those missing), then configures
# and builds into the folder given with any further CMake options.
#
#   scripts/setup.sh [--for PURPOSE[,PURPOSE...]] [--no-build] [BUILD_DIR [CMAKE OPTIONS...]]
#
# Purposes:
#   demo     the library and the stand-ins (scripts/demo.sh): compiler, CMake, GLib, gSOAP,
#            dbus-daemon
#   camera   demo's, and GLib's Python bindings for the Python example (scripts/camera.sh)
#   test     demo's, and GoogleTest, Google Benchmark, clang with its sanitizer and fuzzer
#            runtime, valgrind, codespell, and doxygen, help2man and docutils for the API
#            reference, the manual pages and the D-Bus reference's HTML (the default, for
#            scripts/test.sh and by-hand builds)
#   package  debhelper, lintian, doxygen, help2man, docutils (scripts/packages.sh)
#   cross    arm64 as a foreign architecture, Debian's arm64 cross compiler, the arm64
#            development packages and qemu-user (scripts/cross.sh)
#   abi      libabigail's tools (scripts/abi.sh)
#
# --no-build installs and stops. BUILD_DIR defaults to build/. Everything it and the
# tools it runs print goes to standard error: a caller's standard output stays its own
# (scripts/camera.sh up prints only the line its caller evaluates).
set -euo pipefail
cd "$(dirname "$0")/.."
exec >&2

purposes="test"
build_it=1
while (($#)); do
    case "$1" in
    --for) purposes="${2:?--for needs a purpose}"; shift ;;
    --for=*) purposes="${1#*=}" ;;
    --no-build) build_it=0 ;;
    *) break ;;
    esac
    shift
done

# The ONVIF stand-in checks WS-Security digests with gSOAP's plugins over OpenSSL's libcrypto
# (libssl-dev); the demo calls it with curl and probes its discovery port with python3's
# socket module; its tests check answers against the service description with
# python3-xmlschema and speak to it as a client with python3-zeep. lighttpd serves its HTTP
# (it runs its own instance; Debian's package also starts a system one on port 80 where the
# system has an init that starts services).
demo=(g++ make cmake pkg-config libglib2.0-dev libglib2.0-dev-bin libglib2.0-bin libgsoap-dev gsoap
      dbus-daemon dbus-bin util-linux libreadline-dev libssl-dev curl python3 lighttpd)
packages=()
foreign=""
for purpose in ${purposes//,/ }; do
    case "$purpose" in
    demo) packages+=("${demo[@]}") ;;
    camera) packages+=("${demo[@]}" python3-gi) ;;
    test) packages+=("${demo[@]}" procps googletest libgtest-dev libgmock-dev libbenchmark-dev
                     clang-14 clang-format-14 libclang-rt-14-dev valgrind python3-gi
                     python3-xmlschema python3-zeep codespell doxygen help2man python3-docutils onvif-tools
                     iproute2) ;;
    package) packages+=("${demo[@]}" build-essential dpkg-dev debhelper lintian doxygen help2man
                        python3-docutils python3) ;;
    cross) foreign=arm64
           packages+=("${demo[@]}" g++-aarch64-linux-gnu qemu-user-static binutils
                      libglib2.0-dev:arm64 libgsoap-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
                      libreadline-dev:arm64 libssl-dev:arm64) ;;
    abi) packages+=("${demo[@]}" abigail-tools) ;;
    *) echo "setup.sh: unknown purpose $purpose (demo, camera, test, package, cross, abi)" >&2; exit 2 ;;
    esac
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
updated=0
if [ -n "$foreign" ] && ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
    echo "setup: adding the $foreign architecture"
    $sudo dpkg --add-architecture "$foreign"
    $sudo apt-get update -qq
    updated=1
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    # apt's own lines (debconf's notes among them) only when it fails.
    if ! out="$( { ((updated)) || $sudo apt-get update -qq; } 2>&1 &&
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" 2>&1)"; then
        printf '%s\n' "$out"
        echo "setup: installing ${missing[*]} failed"
        exit 1
    fi
fi
((build_it)) || exit 0

build="${1:-build}"
shift || true
jobs="$(nproc)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "$jobs"
