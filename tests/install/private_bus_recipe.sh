#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the README's "Your own host on a private bus" block from files installed under
# PREFIX (its /usr/ made PREFIX/, the installed programs first on PATH) with HOST as
# ./host: the host owns the name and releases it. Then again with the README's refusing
# policy in bus/policies/: the host hears that it does not own the name. As root, first
# the installed private bus's configuration alone, from where it lies: it lets root own
# the library's name.
#
#   private_bus_recipe.sh SOURCE_DIR PREFIX LIBRARY_DIR HOST
set -euo pipefail
source="$1" prefix="$2" library="$3" host="$4"
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp="$(mktemp -d "${TMPDIR:-/tmp}/wsa-private-bus.XXXXXX")"
cleanup() {
    # The block's last line stops what it started; a block cut short leaves its bus.
    for pid in "$tmp"/*/bus/pid "$tmp/alone/pid"; do
        if [ -f "$pid" ]; then kill "$(cat "$pid")" 2>/dev/null || true; fi
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

recipe="$(sed -n '/^## Your own host on a private bus$/,/^## /p' "$source/README.md" |
    sed -n '/^```sh$/,/^```$/p' | sed '1d;$d')"
[ -n "$recipe" ] || fail "the README has no private-bus block"
refusing="$(sed -n '/^- Learn from the bus whether the library got its name/,/^- /p' "$source/README.md" |
    sed -n '/^  ```xml$/,/^  ```$/p' | sed '1d;$d;s/^  //')"
[ -n "$refusing" ] || fail "the README shows no refusing policy"
recipe="${recipe//\/usr\//$prefix/}"
# The host's deadline for the refused name: its watch has heard nothing by then.
recipe="${recipe//.\/host /.\/host \$WSA_HOST_SECONDS }"

run() { # FOLDER SECONDS: the block in FOLDER, run to its end (its last line stops what it
         # started); the host's output on standard output
    mkdir -p "$tmp/$1"
    cp "$host" "$tmp/$1/host"
    (cd "$tmp/$1" && PATH="$prefix/bin:$PATH" LD_LIBRARY_PATH="$library" WSA_HOST_SECONDS="$2" \
        bash -u -c "$recipe" 2>"$tmp/$1.err") || true
}
if [ "$(id -u)" -eq 0 ]; then
    mkdir "$tmp/alone"
    dbus-daemon --config-file="$prefix/share/wsanalytics/sim/dbus/system-bus.conf" --fork \
        --print-address=3 --print-pid=4 3>"$tmp/alone/address" 4>"$tmp/alone/pid" ||
        fail "no bus from the installed system-bus.conf"
    granted="$(DBUS_SYSTEM_BUS_ADDRESS="$(cat "$tmp/alone/address")" gdbus call --system \
        --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.RequestName com.vorn.Onvif.Analytics1 0 2>&1)" || true
    kill "$(cat "$tmp/alone/pid")"
    [ "$granted" = "(uint32 1,)" ] || fail "the installed system-bus.conf does not let root own the name: $granted"
fi
out="$(run plain 20)"
[ "$out" = "com.vorn.Onvif.Analytics1: owned by this process, released at close" ] ||
    fail "the recipe's host: $out $(cat "$tmp/plain.err")"
mkdir -p "$tmp/refused/bus/policies"
printf '%s\n' "$refusing" >"$tmp/refused/bus/policies/refusing.conf"
out="$(run refused 3)"
[ "$out" = "com.vorn.Onvif.Analytics1: not owned, not released" ] ||
    fail "the host under the refusing policy: $out $(cat "$tmp/refused.err")"
echo "private_bus_recipe: the README's host on a private bus, and refused"
