#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs host programs, one after the other, on a private bus like the device's whose only
# service policies are those of POLICY_DIR (the installed or packaged system.d), with
# the library from LIBRARY_DIR. Each program's output passes through; the first that
# fails ends the run with its name. The bus ends with the script.
#
#   hosts_on_device_bus.sh SOURCE_DIR POLICY_DIR LIBRARY_DIR PROGRAM...
set -euo pipefail
source="$1" policies="$2" library="$3"
shift 3

tmp="$(mktemp -d "${TMPDIR:-/tmp}/wsa-device-bus.XXXXXX")"
bus=""
cleanup() {
    if [ -n "$bus" ]; then kill "$bus" 2>/dev/null && wait "$bus" 2>/dev/null; fi
    rm -rf "$tmp"
}
trap cleanup EXIT

cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:dir=$tmp</listen>
  <include>$source/sim/dbus/device-policy.conf</include>
  <includedir>$policies</includedir>
</busconfig>
CONF
mkfifo "$tmp/address"
dbus-daemon --config-file="$tmp/bus.conf" --nofork --print-address=3 3>"$tmp/address" 2>/dev/null &
bus=$!
read -r address <"$tmp/address" || { echo "the private bus did not start" >&2; exit 1; }
for program in "$@"; do
    DBUS_SYSTEM_BUS_ADDRESS="$address" LD_LIBRARY_PATH="$library" "$program" ||
        { echo "$program did not start and stop the library" >&2; exit 1; }
done
