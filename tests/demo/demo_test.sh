#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs scripts/demo.sh on a build as a newcomer would: the tour must end with status 0,
# show every capability's key output and leave no process and no file behind. A second
# run, kept open with --interactive, is interrupted as Ctrl-C does and must clean up the
# same way.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source="$1" build="$2"

# The demo's temporary folder lies in this one, so every process it starts carries the
# marker in its environment (the bus address, the media configuration).
marker="$(mktemp -d "${TMPDIR:-/tmp}/wsa-demo-test.XXXXXX")"
out="$(mktemp "${TMPDIR:-/tmp}/wsa-demo-test-out.XXXXXX")"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Processes whose command line or environment names the marker.
leftovers() {
    pgrep -f "$marker" || true
    for dir in /proc/[0-9]*; do
        [ "${dir#/proc/}" = "$$" ] && continue
        grep -qsF "$marker" "$dir/environ" && echo "${dir#/proc/}"
    done
}
check_clean() {
    local left
    left="$(leftovers | sort -u)"
    if [ -n "$left" ]; then
        fail "$1 left processes behind: $(for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null; echo; done)"
        for p in $left; do kill -KILL "$p" 2>/dev/null; done
    fi
    if [ -n "$(ls -A "$marker")" ]; then
        fail "$1 left files behind: $(ls -A "$marker")"
        rm -rf "${marker:?}"/*
    fi
}
trap 'for p in $(leftovers); do kill -KILL "$p" 2>/dev/null; done; rm -rf "$marker" "$out"' EXIT

# ---- The tour ---------------------------------------------------------------------------
TMPDIR="$marker" "$source/scripts/demo.sh" --build "$build" </dev/null >"$out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the tour ended with status $status"
check_clean "the tour"

# Each capability's key output, as lines of the console's aligned tables.
expect() {
    grep -Eq -- "$1" "$out" || fail "the tour does not show: $2"
}
expect '^2 rule types registered$' "the provider's two rule types"
expect '^service +com\.vorn\.Onvif\.Analytics1: owned by this process \(:1\.[0-9]+\)$' "the bus name"
expect '^object +/com/vorn/Onvif/Analytics1: exported$' "the exported object"
expect '^metadata +com\.vorn\.MetadataServer1: client connected, served by :1\.[0-9]+, 2 producer objects$' "the metadata client"
expect '^2 video sources \(get_number_of_video_sources\(\) = 1\)$' "the number of video sources"
expect '^0 +2688x1520 +180$' "source 0's resolution and fixed rotation"
expect '^1 +1920x1080 +90$' "source 1's resolution and its rotation from the rotation service"
expect '^tt:LineDetector +:1\.[0-9]+ +/com/vorn/Analytics/ReferenceProvider1 +com\.vorn\.Analytics\.ReferenceProvider1\.Rules +Direction +tt:RuleOptions$' "a rule type with its provider"
expect '^tt:FieldDetector +:1\.[0-9]+ +.* +Field +tt:RuleOptions$' "the second rule type"
expect '^Lobby_1 +1 +Lobby +tt:FieldDetector +<tt:ElementItem Name="Field">' "a cached rule of source 1"
expect '^parameters +<tt:SimpleItem Name="Direction" Value="Any"/><tt:ElementItem Name="Segments"><tt:Polyline><tt:Point x="-0\.5" y="0\.0"/>' "a rule in full"
expect '^wsanalytics_dbus_create_rules\(tt:LineDetector, 0, [0-9]+ bytes\) = 1$' "a created rule"
expect '^Gate_0 +0 +Gate +tt:LineDetector' "the created rule in the cache"
expect '^wsanalytics_dbus_modify_rules\(tt:LineDetector, 0, [0-9]+ bytes\) = 1$' "a modified rule"
expect '^parameters +.*<tt:Point x="-0\.7" y="-0\.5"/>' "the modified rule in the cache"
expect '^\[log 256 user\] com\.vorn\.Analytics\.ReferenceProvider1\.Rules\.CreateRules: org\.freedesktop\.DBus\.Error\.InvalidArgs$' "the library's message for a refused change"
expect '^wsanalytics_dbus_create_rules\(tt:LineDetector, 0, [0-9]+ bytes\) = 0$' "the refused change's result"
expect '^wsanalytics_dbus_delete_rules\(tt:LineDetector, 0, \[Gate\]\) = 1$' "a deleted rule"
expect '^ObjectDetector +<tt:Frame UtcTime=' "a module type with its sample frame"
expect '^CellMotionEngine +<tt:Frame UtcTime=' "the second module type"
expect '^        <tt:Type Likelihood="0\.93">Human</tt:Type>$' "a sample frame in full"
expect '^1 +2 +CellMotionEngine +MotionEngine_2 +no$' "a disabled module instance"
expect '^1 +2 +ObjectDetector +ObjectDetector_2 +yes$' "a created module instance"
expect '^wsanalytics_dbus_modify_modules\(ObjectDetector, ObjectDetector_2, 1\) = 1$' "a confirmed module instance"
expect '^wsanalytics_dbus_delete_module\(ObjectDetector_2, 1\) = 1$' "a deleted module instance"
expect '^\[log 256 user\] ModifyAnalyticsModules: Module name does not exist$' "the message for a missing instance"
expect '^wsa-sim-camera: down$' "the camera brought down at the end"
# The ONVIF part: a client's CreateRules reaches the provider and its next GetRules sees it
# (in builds that have the ONVIF stand-in).
if [ -x "$build/sim/onvif/wsa-sim-onvif" ]; then
    expect '^<tan:CreateRulesResponse></tan:CreateRulesResponse>$' "an ONVIF client's CreateRules"
    expect '^<tan:Rule Name="Doorway" Type="tt:LineDetector"$' "the created rule in the client's next GetRules"
    expect '^<SOAP-ENV:Value>ter:RuleAlreadyExistent</SOAP-ENV:Value>$' "the fault for a name that exists"
    # A directed probe to the discovery port finds the device service of the same camera
    # that serves the analytics service.
    expect '^udp://127\.0\.0\.1:[0-9]+$' "the camera's discovery port"
    expect '^XAddrs http://127\.0\.0\.1:[0-9]+/onvif/device_service$' "the XAddrs of a ProbeMatch"
    served="$(grep -Eo '^http://127\.0\.0\.1:[0-9]+/' "$out" | head -n 1)"
    found="$(grep -Eo '^XAddrs http://127\.0\.0\.1:[0-9]+/' "$out" | head -n 1)"
    [ -n "$served" ] && [ "$found" = "XAddrs $served" ] ||
        fail "the probe found '$found', not the camera's '$served'"
fi
# What was created is gone from the listings after its deletion.
after() { awk -v at="$1" 'index($0, at) == 1 { found = 1 } found' "$out"; }
grep -q '^Gate_0 ' <<<"$(after 'wsanalytics_dbus_delete_rules')" &&
    fail "Gate_0 is still listed after its deletion"
grep -Eq '^1 +2 +ObjectDetector +ObjectDetector_2 ' <<<"$(after 'wsanalytics_dbus_delete_module')" &&
    fail "ObjectDetector_2 is still listed after its deletion"
if grep -E '^(error:|\[log (4|8|16) )' "$out"; then
    fail "the tour shows errors, criticals or warnings"
fi
[ "$failures" -eq 0 ] || { echo "--- the tour's output:"; cat "$out"; }

# ---- Ctrl-C in the interactive console --------------------------------------------------
# The demo leads a process group of its own, as a shell's foreground job does, and the
# console reads from a pipe that stays open. A job started with & would ignore SIGINT for
# good; a terminal's foreground job takes it as it comes.
fifo="$(mktemp -u "${TMPDIR:-/tmp}/wsa-demo-test-in.XXXXXX")"
mkfifo "$fifo"
TMPDIR="$marker" env --default-signal=INT setsid "$source/scripts/demo.sh" --build "$build" --interactive <"$fifo" >"$out" 2>&1 &
demo=$!
exec 3>"$fifo"
rm -f "$fifo"
deadline=$((SECONDS + 60))
until grep -q 'attached to analytics' "$out" || ((SECONDS > deadline)); do sleep 0.05; done
echo "wait-rules 4" >&3
until grep -q '^4 rules cached$' "$out" || ((SECONDS > deadline)); do sleep 0.05; done
grep -q '^4 rules cached$' "$out" || fail "the interactive console did not come up: $(cat "$out")"
kill -INT -- "-$demo" # Ctrl-C reaches the terminal's foreground process group
until ! kill -0 "$demo" 2>/dev/null || ((SECONDS > deadline)); do sleep 0.05; done
if kill -0 "$demo" 2>/dev/null; then
    fail "the demo did not end on Ctrl-C"
    kill -KILL -- "-$demo" 2>/dev/null
fi
wait "$demo"
status=$?
exec 3>&-
[ "$status" -eq 130 ] || fail "Ctrl-C ended the demo with status $status, not 130"
grep -q '^wsa-sim-camera: down$' "$out" || fail "the demo did not bring the camera down on Ctrl-C: $(cat "$out")"
check_clean "Ctrl-C"

exit $((failures > 0))
