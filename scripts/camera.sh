#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The simulated camera of this source tree in the background, for trying a rule provider
# of one's own: runs build/sim/wsa-sim-camera, having first built what the camera runs
# (the library, the stand-ins, the example provider: the CMake target `camera`) when a
# file of the tree is newer than the last such build. A build installs the Debian packages
# the camera and the Python example need when some are missing (scripts/setup.sh --for
# camera) and, the first time, configures build/ without tests and benchmarks; a build/
# configured otherwise keeps its options. A build's output goes to build/camera-build.log:
# the terminal gets a line that names it, and standard output of `up` is only the line to
# evaluate. With --onvif the stand-in serves its HTTP behind lighttpd (a package of the
# camera's purpose), whose pid and log `status` names. The usage and `policy` need no camera: they answer from the camera's template
# in the tree before anything is built. The installed sim set has the same program as
# wsa-sim-camera.
#
#   eval "$(scripts/camera.sh up [--policies DIR]... [--reference] [--onvif [PORT]] [--host-command CMD [ARG]...])"
#   scripts/camera.sh status | console [COMMAND]... | down | policy NAME INTERFACE [USER]
set -euo pipefail
# Paths given on the command line stay relative to where it was typed.
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
camera="$build/sim/wsa-sim-camera"
stamp="$build/.camera-built"

# The camera's folder, as wsa-sim-camera takes it from the command line (a host
# command's own arguments are the host's).
dir_args=()
for ((i = 2; i <= $#; i++)); do
    case "${!i}" in
    --dir) j=$((i + 1)); dir_args=(--dir "${!j:-}") ;;
    --dir=*) dir_args=("${!i}") ;;
    --host-command) break ;;
    esac
done

# What needs no camera answers without a build.
case "${1:-}" in
"" | policy | help | -h | --help) exec bash "$root/sim/camera/wsa-sim-camera.in" "$@" ;;
esac

# A camera already up says so before anything is built.
if [ "${1:-}" = up ] && [ -x "$camera" ] && "$camera" status "${dir_args[@]}" >/dev/null 2>&1; then
    exec "$camera" "$@"
fi

up_to_date() {
    [ -x "$camera" ] && [ -f "$stamp" ] || return 1
    [ -z "$(find "$root" \( -path "$root/.git" -o -path "$root/build*" \) -prune -o \
        -type f -newer "$stamp" -print -quit)" ]
}
if { [ "${1:-}" = up ] || [ ! -x "$camera" ]; } && ! up_to_date; then
    log="$build/camera-build.log"
    if [ -f "$build/CMakeCache.txt" ]; then
        echo "camera.sh: rebuilding the camera in build/ (its output: $log)" >&2
    else
        echo "camera.sh: building the camera into build/ (its output: $log)" >&2
    fi
    # It says so itself when it installs packages.
    "$root/scripts/setup.sh" --for camera --no-build
    mkdir -p "$build"
    touch "$stamp.new"
    {
        if [ ! -f "$build/CMakeCache.txt" ]; then
            cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
                -DWSA_BUILD_BENCH=OFF
        fi
        cmake --build "$build" --target camera -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
    } >"$log" 2>&1 || {
        tail -n 20 "$log" >&2
        echo "camera.sh: the build failed; its whole output: $log" >&2
        exit 1
    }
    mv "$stamp.new" "$stamp"
fi
exec "$camera" "$@"
