#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The simulated camera of this source tree in the background, for trying a rule provider
# of one's own: builds into build/ with scripts/setup.sh when bringing it up (the first
# run installs the Debian packages), then runs build/sim/wsa-sim-camera. The installed
# sim set has the same program as wsa-sim-camera.
#
#   eval "$(scripts/camera.sh up [--policies DIR]... [--reference] [--onvif [PORT]])"
#   scripts/camera.sh status | console [COMMAND]... | down | policy NAME INTERFACE
set -euo pipefail
# Paths given on the command line stay relative to where it was typed.
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = up ] || [ ! -x "$root/build/sim/wsa-sim-camera" ]; then
    echo "Building into build/ with scripts/setup.sh (the first run installs Debian packages)..." >&2
    "$root/scripts/setup.sh" build >/dev/null
fi
exec "$root/build/sim/wsa-sim-camera" "$@"
