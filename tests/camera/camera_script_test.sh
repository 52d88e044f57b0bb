#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# scripts/camera.sh as a provider author meets it on a machine that lacks a package: in a
# scratch tree that holds the real camera.sh, setup.sh and the camera's template, with a
# `camera` target that talks as a code generator does and makes a camera that comes up,
# and a package manager that finds python3-gi missing and chats on standard output.
# Standard output of `up` is only the line to evaluate; the build's output goes to the log
# the terminal's one line names; a rebuild claims no install; the usage and `policy`
# answer without building.
#
#   camera_script_test.sh SOURCE_DIR
set -euo pipefail
source="$1"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/wsa-camera-script.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree="$tmp/tree"
mkdir -p "$tree/scripts" "$tree/sim/camera" "$tmp/bin"
cp "$source/scripts/camera.sh" "$source/scripts/setup.sh" "$tree/scripts/"
cp "$source/sim/camera/wsa-sim-camera.in" "$tree/sim/camera/"
cat >"$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.22)
project(scratch NONE)
add_custom_target(camera
  COMMAND sh ${CMAKE_SOURCE_DIR}/generator.sh
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/sim
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/camera-stand-in ${CMAKE_BINARY_DIR}/sim/wsa-sim-camera
  VERBATIM)
CMAKE
printf '%s\n' "echo \"NOISE: a generator's licence banner\"" "echo 'NOISE: Compilation successful' >&2" \
    >"$tree/generator.sh"
# A camera that is never up before `up` and prints what wsa-sim-camera up prints.
cat >"$tree/camera-stand-in" <<'CAMERA'
#!/bin/sh
[ "$1" = up ] || exit 1
echo "wsa-sim-camera: up in /nowhere; the console: wsa-sim-camera console" >&2
echo "DBUS_SYSTEM_BUS_ADDRESS='unix:path=/nowhere/bus'; export DBUS_SYSTEM_BUS_ADDRESS;"
CAMERA
chmod +x "$tree/camera-stand-in"
# The package manager: python3-gi is missing until apt-get has run; apt-get and sudo
# chat on standard output as theirs do.
cat >"$tmp/bin/dpkg-query" <<QUERY
#!/bin/sh
for last; do :; done
if [ "\$last" = python3-gi ] && [ ! -f "$tmp/installed" ]; then exit 1; fi
printf 'install ok installed'
QUERY
cat >"$tmp/bin/apt-get" <<APT
#!/bin/sh
echo "Reading package lists..."
echo "debconf: delaying package configuration, since apt-utils is not installed" >&2
case "\$*" in *install*) touch "$tmp/installed" ;; esac
APT
printf '#!/bin/sh\necho "sudo: chatter"\nexec "$@"\n' >"$tmp/bin/sudo"
chmod +x "$tmp/bin/"*
export PATH="$tmp/bin:$PATH"

run() { # NAME ARGS...: camera.sh's standard output in NAME.out, its standard error in NAME.err
    local name="$1"
    shift
    "$tree/scripts/camera.sh" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err"
}
line="DBUS_SYSTEM_BUS_ADDRESS='unix:path=/nowhere/bus'; export DBUS_SYSTEM_BUS_ADDRESS;"

# The usage and a policy, before anything is built.
set +e
run usage
status=$?
set -e
[ "$status" -eq 2 ] || fail "camera.sh with no arguments exits $status, not 2"
grep -q '^Usage: wsa-sim-camera up' "$tmp/usage.err" || fail "no usage: $(cat "$tmp/usage.err")"
run policy policy com.example.Provider1 com.example.Provider1.Rules ||
    fail "policy failed: $(cat "$tmp/policy.err")"
grep -q '<allow own="com.example.Provider1"/>' "$tmp/policy.out" || fail "no policy: $(cat "$tmp/policy.out")"
[ ! -s "$tmp/policy.err" ] || fail "policy wrote to the terminal: $(cat "$tmp/policy.err")"
[ ! -e "$tree/build" ] || fail "the usage or policy built something"

# The first up: the packages, then the build into its log.
run first up || fail "the first up failed: $(cat "$tmp/first.err")"
[ "$(cat "$tmp/first.out")" = "$line" ] || fail "the first up's standard output: $(cat "$tmp/first.out")"
log="$tree/build/camera-build.log"
[ "$(cat "$tmp/first.err")" = "camera.sh: building the camera into build/ (its output: $log)
setup: installing python3-gi
wsa-sim-camera: up in /nowhere; the console: wsa-sim-camera console" ] ||
    fail "the first up's terminal: $(cat "$tmp/first.err")"
grep -q "NOISE: a generator's licence banner" "$log" && grep -q "NOISE: Compilation successful" "$log" ||
    fail "the build's output is not in its log"

# A rebuild after a change: one line, no packages claimed.
touch "$tree/CMakeLists.txt"
run again up || fail "the second up failed: $(cat "$tmp/again.err")"
[ "$(cat "$tmp/again.out")" = "$line" ] || fail "the second up's standard output: $(cat "$tmp/again.out")"
[ "$(cat "$tmp/again.err")" = "camera.sh: rebuilding the camera in build/ (its output: $log)
wsa-sim-camera: up in /nowhere; the console: wsa-sim-camera console" ] ||
    fail "the second up's terminal: $(cat "$tmp/again.err")"
echo "camera_script_test: passed"
