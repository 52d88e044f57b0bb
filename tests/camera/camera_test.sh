#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# wsa-sim-camera as a provider author uses it: up in the background with a starter
# policy of its own making, status, consoles that attach and detach while the library
# keeps running, down; then the same camera from an installed sim set.
#
#   camera_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source="$1" build="$2"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/wsa-camera-test.XXXXXX")"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
cameras=()
cleanup() {
    for c in "${cameras[@]}"; do "$c" down 2>/dev/null; done
    rm -rf "$tmp"
}
trap cleanup EXIT
export WSA_SIM_CAMERA_DIR="$tmp/camera"

camera="$build/sim/wsa-sim-camera"
cameras+=("$camera")

# ---- A starter policy for a provider of one's own -----------------------------------------
mkdir "$tmp/policies"
"$camera" policy com.example.Starter1 com.example.Starter1.Rules >"$tmp/policies/com.example.Starter1.conf" ||
    fail "policy failed"
out="$("$camera" policy 'bad name' com.example.Starter1.Rules 2>&1)" && fail "policy took a bad bus name"
[ "$out" = "wsa-sim-camera: not a well-known bus name: bad name" ] || fail "policy's refusal: $out"

# ---- up, status ----------------------------------------------------------------------------
up="$("$camera" up --reference --policies "$tmp/policies" 2>"$tmp/up.err")" || fail "up failed: $(cat "$tmp/up.err")"
[[ "$up" == "DBUS_SYSTEM_BUS_ADDRESS='unix:path=$WSA_SIM_CAMERA_DIR/bus,guid="*"'; export DBUS_SYSTEM_BUS_ADDRESS;" ]] ||
    fail "up printed: $up"
eval "$up"
out="$("$camera" up 2>&1)" && fail "a second up succeeded"
[ "$out" = "wsa-sim-camera: the camera is up already in $WSA_SIM_CAMERA_DIR; wsa-sim-camera down first" ] ||
    fail "a second up: $out"
status="$("$camera" status)" || fail "status failed: $status"
for name in dbus-daemon wsa-sim-device wsa-sim-metadata wsa-host wsa-sim-provider; do
    grep -Eq "^$name +[0-9]+ +running$" <<<"$status" || fail "status does not show $name running: $status"
done
grep -qxF "bus: ${DBUS_SYSTEM_BUS_ADDRESS}" <<<"$status" || fail "status shows another bus: $status"
grep -qxF "device: $source/sim/devices/two-source-camera.ini" <<<"$status" || fail "status: $status"

# A provider under a name of its own, allowed by the starter policy alone: it owns the
# name, registers, and the library may call it.
"$build/sim/wsa-sim-provider" --bus-name com.example.Starter1 --object /com/example/Starter1 \
    --interface com.example.Starter1.Rules --name-prefix st >"$tmp/starter.log" 2>&1 &
starter=$!
rule='<tt:Rule Name="Gate" Type="st:LineDetector"><tt:Parameters><tt:SimpleItem Name="Direction" Value="Any"/></tt:Parameters></tt:Rule>'
out="$("$camera" console 'wait-types 4' "create st:LineDetector 1 $rule" 'wait-rule Gate 1' 'rules 5')"
expected="wsa-host: attached to analytics from $build/src/libwsanalytics.so.1; the end of the input or quit detaches, the library goes on
4 rule types registered
wsanalytics_dbus_create_rules(st:LineDetector, 1, ${#rule} bytes) = 1
rule 'Gate_1' cached
note: the camera has no video source 5; its video sources are 0 to 1
no rules cached for channel 5"
[ "$out" = "$expected" ] || fail "the first console showed
$out"

# The library kept running after the first console detached: the second finds the rule,
# and the reference provider's.
out="$("$camera" console 'rule Gate 1' 'rule "Entrance line" 0' quit 'echo not run after quit' | grep -E '^(key|type) ')"
[ "$out" = "key         Gate_1
type        st:LineDetector
key         Entrance line_0
type        tt:LineDetector" ] || fail "the second console showed
$out"

# One console at a time: while one is attached, another is told so.
coproc first { "$camera" console; }
read -r -u "${first[0]}" greeting
[[ "$greeting" == "wsa-host: attached to analytics from "* ]] || fail "the first console: $greeting"
out="$("$camera" console status)"
[ "$out" = "wsa-host: another console is attached" ] || fail "a second console at once: $out"
echo "echo still here" >&"${first[1]}"
read -r -u "${first[0]}" line
[ "$line" = "still here" ] || fail "the attached console: $line"
exec {first[1]}>&-
wait "$first_PID" || fail "the first console did not detach cleanly"
kill "$starter" 2>/dev/null
wait "$starter" 2>/dev/null

# ---- down ----------------------------------------------------------------------------------
# A process is known by its pid and its start time, since pids are reused.
started() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $1, $20}'; }
before=()
for pid in $(awk '{print $2}' "$WSA_SIM_CAMERA_DIR/pids"); do before+=("$pid $(started "$pid")"); done
"$camera" down 2>/dev/null || fail "down failed"
for entry in "${before[@]}"; do
    read -r pid state start <<<"$entry"
    read -r now_state now_start <<<"$(started "$pid")"
    [ "$state" != Z ] && [ "${now_start:-}" = "$start" ] && [ "$now_state" != Z ] && fail "process $pid runs after down"
done
[ ! -e "$WSA_SIM_CAMERA_DIR" ] || fail "down left $WSA_SIM_CAMERA_DIR"
out="$("$camera" status)" && fail "status after down succeeded"
[ "$out" = "not up" ] || fail "status after down: $out"

# ---- The installed sim set, away from the source tree ---------------------------------------
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
installed="$(ls "$prefix"/*/wsa-sim-camera)"
cameras+=("$installed")
eval "$("$installed" up 2>"$tmp/up.err")" || fail "the installed camera did not come up: $(cat "$tmp/up.err")"
if grep -rqF "$source" "$WSA_SIM_CAMERA_DIR"/bus.conf "$WSA_SIM_CAMERA_DIR"/policies "$WSA_SIM_CAMERA_DIR"/device; then
    fail "the installed camera uses files of the source tree: $(grep -rlF "$source" "$WSA_SIM_CAMERA_DIR")"
fi
out="$("$installed" console sources 'wait-types 0')"
expected="wsa-host: attached to analytics from $(ls "$prefix"/*/libwsanalytics.so.1); the end of the input or quit detaches, the library goes on
2 video sources (get_number_of_video_sources() = 1)
SOURCE  RESOLUTION  ROTATION
0       2688x1520   180
1       1920x1080   90
0 rule types registered"
[ "$out" = "$expected" ] || fail "the installed camera's console showed
$out"
"$installed" down 2>/dev/null || fail "the installed camera did not go down"

[ "$failures" -eq 0 ] || exit 1
echo "the camera passed"
