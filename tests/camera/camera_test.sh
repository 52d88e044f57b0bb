#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# wsa-sim-camera as a provider author uses it: up in the background with a starter
# policy of its own making, status, consoles that attach and detach while the library
# keeps running, down; the ONVIF stand-in running the library, answering SOAP over HTTP
# and taking the consoles; then the same cameras from an installed sim set, and a host
# daemon of one's own (host_daemon.c, built from the installed files with CC and CFLAGS)
# in the host's place.
#
#   camera_test.sh SOURCE_DIR BUILD_DIR CC CFLAGS
set -uo pipefail
source="$1" build="$2" cc="$3" cflags="$4"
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
down() { # CAMERA: down stops every process up started and leaves no folder
    local before=() entry pid state start now_state now_start
    for pid in $(awk '{print $2}' "$WSA_SIM_CAMERA_DIR/pids"); do before+=("$pid $(started "$pid")"); done
    # lighttpd, which the ONVIF stand-in starts, ends with it.
    if [ -s "$WSA_SIM_CAMERA_DIR/lighttpd.pid" ]; then
        pid="$(cat "$WSA_SIM_CAMERA_DIR/lighttpd.pid")"
        before+=("$pid $(started "$pid")")
    fi
    "$1" down 2>/dev/null || fail "down failed"
    for entry in "${before[@]}"; do
        read -r pid state start <<<"$entry"
        read -r now_state now_start <<<"$(started "$pid")"
        # No start time: it had gone already when it was looked at.
        [ -n "${start:-}" ] && [ "$state" != Z ] && [ "${now_start:-}" = "$start" ] && [ "$now_state" != Z ] &&
            fail "process $pid runs after down"
    done
    [ ! -e "$WSA_SIM_CAMERA_DIR" ] || fail "down left $WSA_SIM_CAMERA_DIR"
    out="$("$1" status)" && fail "status after down succeeded"
    [ "$out" = "not up" ] || fail "status after down: $out"
}
down "$camera"

# ---- A provider run as the user its starter policy names -----------------------------------
# The camera runs as root, the provider as nobody under the policy that `policy` wrote for
# nobody: it owns its name and registers, the library fetches its rules and calls it.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
    mkdir "$tmp/nobody-policies"
    "$camera" policy com.example.Nobody1 com.example.Nobody1.Rules nobody \
        >"$tmp/nobody-policies/com.example.Nobody1.conf" || fail "policy for nobody failed"
    chmod 711 "$tmp"
    eval "$("$camera" up --policies "$tmp/nobody-policies" 2>"$tmp/up.err")" || fail "up failed: $(cat "$tmp/up.err")"
    setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups -- \
        "$build/sim/wsa-sim-provider" --bus-name com.example.Nobody1 --object /com/example/Nobody1 \
        --interface com.example.Nobody1.Rules --name-prefix nb --seed >"$tmp/nobody.log" 2>&1 &
    nobody_provider=$!
    rule='<tt:Rule Name="Gate" Type="nb:LineDetector"><tt:Parameters><tt:SimpleItem Name="Direction" Value="Any"/></tt:Parameters></tt:Rule>'
    out="$("$camera" console 'wait-types 2' "create nb:LineDetector 0 $rule" 'wait-rule Gate 0' | tail -n +2)"
    expected="2 rule types registered
wsanalytics_dbus_create_rules(nb:LineDetector, 0, ${#rule} bytes) = 1
rule 'Gate_0' cached"
    [ "$out" = "$expected" ] || fail "the provider run as nobody: the console showed
$out
(its log: $(cat "$tmp/nobody.log"))"
    owner="$(gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.GetConnectionUnixUser com.example.Nobody1)"
    [ "$owner" = "(uint32 $(id -u nobody),)" ] || fail "com.example.Nobody1 is owned by user $owner"
    kill "$nobody_provider" 2>/dev/null
    wait "$nobody_provider" 2>/dev/null
    down "$camera"
    chmod 700 "$tmp"
else
    echo "note: not root or no setpriv; the provider was not run as its policy's user"
fi

# ---- The ONVIF stand-in runs the library ---------------------------------------------------
# The service's address as up says it.
onvif_url() { sed -n 's|^wsa-sim-camera: ONVIF analytics service on \(http://127\.0\.0\.1:[0-9]*/onvif/analytics\)$|\1|p' "$1"; }
get_rules() { # URL TOKEN: the answer's body, then its HTTP status on a line of its own
    curl -sS --max-time 20 -w '\n%{http_code}\n' -H 'Content-Type: application/soap+xml; charset=utf-8' \
        --data-binary @- "$1" <<XML
<?xml version='1.0' encoding='utf-8'?>
<soap-env:Envelope xmlns:soap-env="http://www.w3.org/2003/05/soap-envelope"><soap-env:Body><ns0:GetRules xmlns:ns0="http://www.onvif.org/ver20/analytics/wsdl"><ns0:ConfigurationToken>$2</ns0:ConfigurationToken></ns0:GetRules></soap-env:Body></soap-env:Envelope>
XML
}
out="$("$camera" up --onvif 65536 2>&1)" && fail "up took port 65536"
[ "$out" = "wsa-sim-camera: --onvif takes a port from 0 to 65535, not 65536" ] || fail "up --onvif 65536: $out"
out="$("$camera" up --onvif-discovery 70000 2>&1)" && fail "up took discovery port 70000"
[ "$out" = "wsa-sim-camera: --onvif-discovery takes a port from 0 to 65535, not 70000" ] ||
    fail "up --onvif-discovery 70000: $out"
up="$("$camera" up --onvif --reference --onvif-discovery 2>"$tmp/up.err")" || fail "up --onvif failed: $(cat "$tmp/up.err")"
eval "$up"
url="$(onvif_url "$tmp/up.err")"
[ -n "$url" ] || fail "up --onvif did not say the service's address: $(cat "$tmp/up.err")"
status="$("$camera" status)" || fail "status failed: $status"
grep -Eq "^wsa-sim-onvif +[0-9]+ +running$" <<<"$status" || fail "status does not show wsa-sim-onvif running: $status"
grep -q "^wsa-host " <<<"$status" && fail "wsa-host runs beside wsa-sim-onvif: $status"
grep -qxF "onvif: $url" <<<"$status" || fail "status does not show the service's address $url: $status"
# lighttpd serves the HTTP: status names it and its log, and the answers do not name it.
lighttpd_line="$(grep "^lighttpd: " <<<"$status")" || fail "status does not name lighttpd: $status"
lighttpd_pid="$(sed -n 's/^lighttpd: \([0-9]*\) running, serving the ONVIF HTTP (its log: \(.*\))$/\1/p' <<<"$lighttpd_line")"
[ -n "$lighttpd_pid" ] && [ "$lighttpd_line" = "lighttpd: $lighttpd_pid running, serving the ONVIF HTTP (its log: $WSA_SIM_CAMERA_DIR/lighttpd.log)" ] ||
    fail "status's lighttpd line: $lighttpd_line"
[ "$(cat "/proc/$lighttpd_pid/comm")" = lighttpd ] || fail "process $lighttpd_pid is no lighttpd"
grep -q "server started" "$WSA_SIM_CAMERA_DIR/lighttpd.log" || fail "lighttpd's log: $(cat "$WSA_SIM_CAMERA_DIR/lighttpd.log")"
# Discovery on a free loopback port, as up and status say.
discovery="$(sed -n 's|^wsa-sim-camera: WS-Discovery probes answered on \(udp://127\.0\.0\.1:[0-9]*\)$|\1|p' "$tmp/up.err")"
[ -n "$discovery" ] && [ "$discovery" != "udp://127.0.0.1:0" ] ||
    fail "up --onvif-discovery did not say the discovery port: $(cat "$tmp/up.err")"
grep -qxF "discovery: $discovery" <<<"$status" || fail "status does not show $discovery: $status"

# A second camera asking for the port in use fails at once, with the stand-in's word, and
# leaves none of its processes running.
port="${url#http://127.0.0.1:}"
port="${port%%/*}"
out="$(WSA_SIM_CAMERA_DIR="$tmp/second" "$camera" up --onvif "$port" 2>&1)" && fail "a second camera took port $port"
[[ "$out" == "wsa-sim-camera: wsa-sim-onvif ended"$'\n'*"  wsa-sim-onvif: cannot listen on 127.0.0.1:$port"* ]] ||
    fail "a second camera on port $port: $out"
# A program that ended before the camera looked at it has no start time in the list (its
# shell had reaped it already): it runs no more.
while read -r name pid start; do
    read -r now_state now_start <<<"$(started "$pid")"
    [ -n "${start:-}" ] && [ "${now_start:-}" = "$start" ] && [ "$now_state" != Z ] &&
        fail "$name ($pid) of the failed camera runs"
done <"$tmp/second/pids"

# The reference provider registers after the service is up: its example rules show once
# the library has fetched them.
deadline=$((SECONDS + 20))
answer=""
until [[ "$answer" == *'Name="Entrance line"'* ]] || ((SECONDS > deadline)); do
    answer="$(get_rules "$url" 0)"
    [[ "$answer" == *'Name="Entrance line"'* ]] || sleep 0.1
done
[[ "$answer" == *'Name="Entrance line"'* && "$answer" == *$'\n200' ]] ||
    fail "GetRules did not show the example rules within 20 s: $answer"

# A console drives the library that the service answers from.
rule='<tt:Rule Name="Gate" Type="tt:LineDetector"><tt:Parameters><tt:SimpleItem Name="Direction" Value="Any"/></tt:Parameters></tt:Rule>'
out="$("$camera" console 'wait-types 2' "create tt:LineDetector 0 $rule" 'wait-rule Gate 0')"
expected="wsa-sim-onvif: attached to analytics from $build/src/libwsanalytics.so.1; the end of the input or quit detaches, the library goes on
2 rule types registered
wsanalytics_dbus_create_rules(tt:LineDetector, 0, ${#rule} bytes) = 1
rule 'Gate_0' cached"
[ "$out" = "$expected" ] || fail "the console on the ONVIF camera showed
$out"
answer="$(get_rules "$url" 0)"
[[ "$answer" == *'Name="Gate"'* ]] || fail "GetRules does not show the console's rule: $answer"
down "$camera"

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

# Installed, the ONVIF stand-in lies beside the camera; with credentials it asks every
# client for a token.
printf '# the test client\nviewer:%s\n' "$(head -c 12 /dev/urandom | base64)" >"$tmp/credentials"
eval "$("$installed" up --onvif-credentials "$tmp/credentials" 2>"$tmp/up.err")" ||
    fail "the installed ONVIF camera did not come up: $(cat "$tmp/up.err")"
url="$(onvif_url "$tmp/up.err")"
answer="$(get_rules "$url" 0)"
[[ "$answer" == *"<SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value>"* && "$answer" == *$'\n400' ]] ||
    fail "a GetRules without a token got: $answer"
out="$("$installed" console 'wait-types 0')"
expected="wsa-sim-onvif: attached to analytics from $(ls "$prefix"/*/libwsanalytics.so.1); the end of the input or quit detaches, the library goes on
0 rule types registered"
[ "$out" = "$expected" ] || fail "the installed ONVIF camera's console showed
$out"
down "$installed"

# ---- A host daemon of one's own in the host's place -------------------------------------------
# Built from the installed files as an integrator builds one: the host template with its
# media configuration hook set to the camera's file, the resolution stand-in after
# -lwsanalytics. On the camera it owns the service name, reads the device, sees the
# reference provider's rules and goes on down; the consoles are not there.
libdir="$(dirname "$(ls "$prefix"/*/libwsanalytics.so.1)")"
mkdir "$tmp/daemon"
# shellcheck disable=SC2046,SC2086 # lists of words
(cd "$tmp/daemon" && export PKG_CONFIG_PATH="$libdir/pkgconfig" &&
    $cc $cflags -Wall -Wextra -Werror -DWSA_HOST_HAS_RESOLUTION_LIBRARY \
        '-DWSA_HOST_MEDIA_CONF=g_getenv("WSA_SIM_MEDIA_CONF")' -o host-daemon \
        "$source/tests/camera/host_daemon.c" "$(pkg-config --variable=hosttemplate wsanalytics)" \
        $(sh "$(pkg-config --variable=gsoapglue wsanalytics)" glue) $(pkg-config --cflags --libs wsanalytics) \
        -L"$libdir/wsanalytics" -lwsa-sim-resolution -Wl,-rpath,"$libdir:$libdir/wsanalytics") ||
    fail "the host daemon did not build"
daemon="$tmp/daemon/host-daemon"
out="$("$installed" up --onvif --host-command "$daemon" 2>&1)" && fail "up took --onvif with --host-command"
[ "$out" = "wsa-sim-camera: --host-command runs a host of your own; the ONVIF stand-in is another: leave out --onvif and its options" ] ||
    fail "up --onvif --host-command: $out"
# A host that ends at once fails up without waiting for the name, and leaves nothing.
out="$("$installed" up --host-command false 2>&1)" && fail "up succeeded with a host that ended"
[[ "$out" == "wsa-sim-camera: the host command ended: false"* ]] || fail "up with a host that ended: $out"
while read -r name pid start; do
    read -r now_state now_start <<<"$(started "$pid")"
    [ -n "${start:-}" ] && [ "${now_start:-}" = "$start" ] && [ "$now_state" != Z ] &&
        fail "$name ($pid) of the failed up runs"
done <"$WSA_SIM_CAMERA_DIR/pids"

up="$("$installed" up --reference --host-command "$daemon" 2>"$tmp/up.err")" ||
    fail "the camera did not come up with the host daemon: $(cat "$tmp/up.err")"
eval "$up"
grep -qxF "wsa-sim-camera: up in $WSA_SIM_CAMERA_DIR; the host: $daemon" "$tmp/up.err" || fail "up said: $(cat "$tmp/up.err")"
status="$("$installed" status)" || fail "status failed: $status"
daemon_pid="$(sed -n 's/^host-daemon \{1,\}\([0-9]\{1,\}\) \{1,\}running$/\1/p' <<<"$status")"
[ -n "$daemon_pid" ] || fail "status does not show host-daemon running: $status"
grep -q "^wsa-host " <<<"$status" && fail "wsa-host runs beside the host daemon: $status"
grep -qxF "host command: $daemon" <<<"$status" || fail "status does not show the host command: $status"
owner="$(gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID com.vorn.Onvif.Analytics1)"
[ "$owner" = "(uint32 $daemon_pid,)" ] || fail "com.vorn.Onvif.Analytics1 is owned by $owner, not the daemon ($daemon_pid)"
log="$WSA_SIM_CAMERA_DIR/host-daemon.log"
[ "$(head -n 1 "$log")" = "source 0: resolution 2688x1520, rotation 180" ] ||
    fail "the host daemon read of the device: $(head -n 1 "$log")"
# The reference provider's example rules, two on each source, as the daemon sees them.
expected="rule cached: Entrance line_0
rule cached: Entrance line_1
rule cached: Lobby_0
rule cached: Lobby_1"
deadline=$((SECONDS + 20))
until [ "$(grep '^rule cached: ' "$log" | sort)" = "$expected" ] || ((SECONDS > deadline)); do sleep 0.1; done
[ "$(grep '^rule cached: ' "$log" | sort)" = "$expected" ] ||
    fail "the host daemon did not see the reference provider's rules within 20 s: $(cat "$log")"
out="$("$installed" console status 2>&1)" && fail "a console attached to the host daemon"
[ "$out" = "wsa-sim-camera: the console is not available: the host is $daemon (--host-command), not the host console" ] ||
    fail "the console with the host daemon: $out"
down "$installed"

[ "$failures" -eq 0 ] || exit 1
echo "the camera passed"
