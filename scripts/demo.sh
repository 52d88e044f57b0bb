#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The simulated camera with the library loaded in the host console: a private system bus,
# the capture-mode and rotation services, the metadata server, the reference rule
# provider, and wsa-host. Runs a short scripted tour, or keeps the console open with
# --interactive. Stops everything at the end or on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat <<'EOF'
usage: scripts/demo.sh [--interactive] [--build DIR]

Starts the simulated two-source camera on a private system bus (nothing touches the
machine's own bus or /etc), then the host console wsa-host with libwsanalytics loaded
as the ONVIF web-services daemon loads it, and runs a short tour of what the library
serves: video sources, rule types, the rule cache, rule changes through the provider,
and analytics modules. Every process and file it made is gone when it ends.

  -i, --interactive  keep the console open on the terminal instead of running the
                     tour; type help for its commands, Ctrl-D or quit to leave
      --build DIR    use the programs of the build in DIR and skip scripts/setup.sh
  -h, --help         show this text
EOF
}

interactive=0
build=""
while (($#)); do
    case "$1" in
    -i | --interactive) interactive=1 ;;
    --build) build="${2:?--build needs a folder}"; shift ;;
    --build=*) build="${1#*=}" ;;
    -h | --help) usage; exit 0 ;;
    *) echo "demo.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
if [ -z "$build" ]; then
    echo "Building into build/ with scripts/setup.sh (the first run installs Debian packages)..."
    # The library and the stand-ins only: no tests, no benchmarks.
    scripts/setup.sh --for demo build -DBUILD_TESTING=OFF -DWSA_BUILD_BENCH=OFF -DWSA_BUILD_SIM=ON >/dev/null
    build=build
fi
sim="$build/sim"

# Everything the demo makes lives in one folder: the bus socket, the media configuration,
# the stand-ins' logs.
work="$(mktemp -d "${TMPDIR:-/tmp}/wsa-demo.XXXXXX")"
pids=()
running() { # not yet exited; an exited child stays a zombie until it is waited for
    local state
    state="$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null)" && [ -n "$state" ] && [ "$state" != Z ]
}
stop() { # SIGTERM, then SIGKILL after 5 s
    kill "$1" 2>/dev/null || return 0
    for _ in $(seq 100); do running "$1" || return 0; sleep 0.05; done
    kill -KILL "$1" 2>/dev/null || true
}
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        stop "${pids[i]}"
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "demo.sh: $*" >&2
    for log in "$work"/*.log; do [ -s "$log" ] && sed "s|^|  $(basename "$log" .log): |" "$log" >&2; done
    exit 1
}
wait_for_name() {
    gdbus wait --system --timeout 10 "$1" || fail "$1 did not appear on the bus"
}

# The bus and the stand-ins run in a session of their own (setsid), so that Ctrl-C reaches
# only this script and the console, and they are stopped in order, the console first.
# The private system bus, with the device's policies. Its socket is in the work folder.
# On the device the services run as root; run by another user, the demo lets that user
# own their names, register rule types and call the provider as well.
config="$PWD/sim/dbus/system-bus.conf"
if [ "$(id -u)" -ne 0 ]; then
    user="$(id -un)"
    cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>$config</include>
  <policy user="$user">
    <allow own="com.vorn.Onvif.Analytics1"/>
    <allow own="com.vorn.CaptureMode1"/>
    <allow own="com.vorn.Rotation1"/>
    <allow own="com.vorn.SimDevice1"/>
    <allow own="com.vorn.MetadataServer1"/>
    <allow own_prefix="com.vorn.Analytics.ReferenceProvider1"/>
    <allow send_destination="com.vorn.Onvif.Analytics1"
           send_interface="com.vorn.Onvif.Analytics1"/>
    <allow send_destination_prefix="com.vorn.Analytics.ReferenceProvider1"
           send_interface="com.vorn.Analytics.ReferenceProvider1.Rules"/>
  </policy>
</busconfig>
CONF
    config="$work/bus.conf"
fi
mkfifo "$work/address"
setsid dbus-daemon --config-file="$config" --nofork --address="unix:dir=$work" \
    --print-address=3 3>"$work/address" 2>"$work/dbus.log" &
pids+=($!)
read -r address <"$work/address" || fail "the private bus did not start"
export DBUS_SYSTEM_BUS_ADDRESS="$address"

# The device first: the capture-mode and rotation services, which also write the host
# daemon's media configuration. The resolution library and the console's media
# configuration functions read the same files through these two variables.
export WSA_SIM_DEVICE="$PWD/sim/devices/two-source-camera.ini"
export WSA_SIM_MEDIA_CONF="$work/media.conf"
setsid "$sim/wsa-sim-device" --description "$WSA_SIM_DEVICE" --media-conf "$WSA_SIM_MEDIA_CONF" \
    >"$work/device.log" 2>&1 &
pids+=($!)
wait_for_name com.vorn.SimDevice1

# The metadata server with two analytics module types.
setsid "$sim/wsa-sim-metadata" --description "$WSA_SIM_DEVICE" >"$work/metadata.log" 2>&1 &
pids+=($!)
wait_for_name com.vorn.MetadataServer1

# The reference rule provider with two rule types and an example rule of each per video
# source; it registers them as soon as the library's bus name appears.
setsid "$sim/wsa-sim-provider" --types line,field --seed >"$work/provider.log" 2>&1 &
pids+=($!)
wait_for_name com.vorn.Analytics.ReferenceProvider1

if ((interactive)); then
    echo "The simulated camera runs on $DBUS_SYSTEM_BUS_ADDRESS."
    # An explicit redirection keeps the terminal as the console's input in the background.
    "$sim/wsa-host" 0<&0 &
    pids+=($!)
    wait "${pids[-1]}"
    exit $?
fi

cat >"$work/tour" <<'TOUR'
echo == The reference provider sees the library's bus name appear and registers two rule types; the library fetches their rules for both video sources
wait-types 2
wait-rules 4
echo
echo == The service: its bus name, its Analytics object and its client of the metadata server
status
echo
echo == Video sources: resolution from the capture-mode service and the resolution library; rotation from media.conf (source 0: 180) or, for "auto", the rotation service (source 1)
sources
echo
echo == Rule types: each registered Name with its provider (unique name, object, interface), parameter name and options type
types
echo
echo == The rule cache: every rule of every video source, keyed Name_channel
rules
echo
echo == One cached rule in full
rule "Entrance line" 0
echo
echo == CreateRules through the type's provider; the provider signals RulesChanged(0) and the cache follows
create tt:LineDetector 0 <tt:Rule Name="Gate" Type="tt:LineDetector"><tt:Parameters><tt:SimpleItem Name="Direction" Value="Any"/><tt:ElementItem Name="Segments"><tt:Polyline><tt:Point x="-0.9" y="-0.5"/><tt:Point x="-0.9" y="0.5"/></tt:Polyline></tt:ElementItem></tt:Parameters></tt:Rule>
wait-rules 5
rules 0
echo
echo == ModifyRules moves the gate; the cache follows
modify tt:LineDetector 0 <tt:Rule Name="Gate" Type="tt:LineDetector"><tt:Parameters><tt:SimpleItem Name="Direction" Value="Any"/><tt:ElementItem Name="Segments"><tt:Polyline><tt:Point x="-0.7" y="-0.5"/><tt:Point x="-0.7" y="0.5"/></tt:Polyline></tt:ElementItem></tt:Parameters></tt:Rule>
wait-rule Gate 0 'x="-0.7"'
rule Gate 0
echo
echo == A refused change: the provider answers with a D-Bus error, the library logs it at level 256 and returns 0
create tt:LineDetector 0 <tt:Rule Name="Gate" Type="tt:LineDetector"><tt:Parameters><tt:SimpleItem Name="Direction" Value="Any"/></tt:Parameters></tt:Rule>
echo
echo == DeleteRules; the cache follows
delete tt:LineDetector 0 Gate
wait-rules 4
rules 0
echo
echo == Analytics module types published by the metadata server, and one sample frame in full
module-types
sample-frame ObjectDetector
echo
echo == Module instances of every video source: all of them, then the enabled ones only
modules
modules enabled
echo
echo == An ObjectDetector instance created on source 1, confirmed, then deleted
module-create ObjectDetector 1 ObjectDetector_2
wait-module 1 ObjectDetector_2
modules 1
module-confirm ObjectDetector 1 ObjectDetector_2
module-delete 1 ObjectDetector_2
wait-module 1 ObjectDetector_2 gone
modules 1
echo
echo == Confirming the deleted instance fails; the library logs why at level 256
module-confirm ObjectDetector 1 ObjectDetector_2
echo
echo == End of the tour: the end of the input stops the library. scripts/demo.sh --interactive keeps the console open.
TOUR

"$sim/wsa-host" --echo <"$work/tour" &
pids+=($!)
wait "${pids[-1]}" || exit $?

# An ONVIF client's view: the host daemon's analytics part as a SOAP server on loopback.
# The console has stopped the library; wsa-sim-onvif takes the bus name over and the
# provider registers with it again.
if [ ! -x "$sim/onvif/wsa-sim-onvif" ]; then
    echo "(wsa-sim-onvif is not in this build)"
    exit 0
fi
echo
echo "== An ONVIF client over HTTP: wsa-sim-onvif serves the analytics service (SOAP 1.2)"
"$sim/onvif/wsa-sim-onvif" --port-file "$work/onvif.port" >"$work/onvif.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/onvif.port" ] && break; sleep 0.05; done
[ -s "$work/onvif.port" ] || fail "wsa-sim-onvif did not start"
url="http://127.0.0.1:$(cat "$work/onvif.port")/onvif/analytics"
echo "$url"
call() { # $1: the body's operation element, as a client writes it (its own prefixes)
    curl -sS -X POST -H 'Content-Type: application/soap+xml; charset=utf-8' --data-binary \
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>$1</s:Body></s:Envelope>" \
        "$url"
}
ns='xmlns:ns0="http://www.onvif.org/ver20/analytics/wsdl" xmlns:ns1="http://www.onvif.org/ver10/schema"'
rules() { call "<ns0:GetRules $ns><ns0:ConfigurationToken>0</ns0:ConfigurationToken></ns0:GetRules>"; }
for _ in $(seq 200); do rules | grep -q 'Entrance line' && break; sleep 0.05; done
echo "== GetRules of configuration 0: the provider's rules from the library's cache"
rules | grep -o '<tan:Rule Name="[^"]*" Type="[^"]*"'
echo "== CreateRules of a line detector named with the client's prefixes (ns0, ns1)"
call "<ns0:CreateRules $ns><ns0:ConfigurationToken>0</ns0:ConfigurationToken><ns0:Rule Name=\"Doorway\" Type=\"ns1:LineDetector\"><ns1:Parameters><ns1:SimpleItem Name=\"Direction\" Value=\"Left\"/><ns1:ElementItem Name=\"Segments\"><ns1:Polyline><ns1:Point x=\"-0.3\" y=\"0.2\"/><ns1:Point x=\"0.3\" y=\"0.2\"/></ns1:Polyline></ns1:ElementItem></ns1:Parameters></ns0:Rule></ns0:CreateRules>" |
    grep -o '<tan:CreateRulesResponse></tan:CreateRulesResponse>'
echo "== The next GetRules shows it: the answer waited until the cache had it"
rules | grep -o '<tan:Rule Name="[^"]*" Type="[^"]*"'
echo "== CreateRules of the same name again: the standard fault"
call "<ns0:CreateRules $ns><ns0:ConfigurationToken>0</ns0:ConfigurationToken><ns0:Rule Name=\"Doorway\" Type=\"ns1:LineDetector\"/></ns0:CreateRules>" |
    grep -o '<SOAP-ENV:Value>[^<]*</SOAP-ENV:Value>'
