#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The simulated camera (wsa-sim-camera up, with the reference rule provider) and the
# host console attached to it: a short scripted tour through wsa-sim-camera console, or
# the console kept open with --interactive; then wsa-sim-camera down. In builds with the
# ONVIF stand-in, the camera runs it and the tour ends with an ONVIF client's view.
# Stops everything at the end or on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat <<'EOF'
usage: scripts/demo.sh [--interactive] [--build DIR]

Brings the simulated two-source camera up with wsa-sim-camera on a private system bus
(nothing touches the machine's own bus or /etc), with libwsanalytics loaded as the ONVIF
web-services daemon loads it and the reference rule provider, attaches the host console
to it and runs a short tour of what the library serves: video sources, rule types, the
rule cache, rule changes through the provider, and analytics modules; with the ONVIF
stand-in in the build, an ONVIF client's view too. Then brings the camera down: every
process and file it made is gone when it ends.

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

# Everything the demo makes lives in one folder: the camera's (its bus socket, the media
# configuration, the stand-ins' logs) and the tour.
work="$(mktemp -d "${TMPDIR:-/tmp}/wsa-demo.XXXXXX")"
camera="$sim/wsa-sim-camera"
export WSA_SIM_CAMERA_DIR="$work/camera"
console=""
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    if [ -n "$console" ]; then kill "$console" 2>/dev/null && { wait "$console" 2>/dev/null || true; }; fi
    "$camera" down 2>&1 || true
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "demo.sh: $*" >&2
    for log in "$WSA_SIM_CAMERA_DIR"/*.log; do [ -s "$log" ] && sed "s|^|  $(basename "$log" .log): |" "$log" >&2; done
    exit 1
}

# The camera runs in the background in a session of its own, so that Ctrl-C reaches only
# this script and the console. It lets a user other than root do what the device's
# policies let root do. With the ONVIF stand-in it keeps the library running and serves
# ONVIF clients too, behind lighttpd (scripts/setup.sh --for demo installs it).
up=(--reference)
onvif=0
if [ -x "$sim/onvif/wsa-sim-onvif" ] && { command -v lighttpd >/dev/null || [ -x /usr/sbin/lighttpd ]; }; then
    up+=(--onvif --onvif-discovery)
    onvif=1
fi
env_line="$("$camera" up "${up[@]}" 2>"$work/up.log")" || { cat "$work/up.log" >&2; fail "wsa-sim-camera up failed"; }
eval "$env_line"

# The console attached to the running library; the script waits for it in the
# background, so that Ctrl-C ends the demo at once.
attach() { # [COMMAND-FILE]
    if (($#)); then
        "$camera" console <"$1" &
    else
        "$camera" console 0<&0 &
    fi
    console=$!
    local status=0
    wait "$console" || status=$?
    console=""
    return "$status"
}

if ((interactive)); then
    echo "The simulated camera runs on $DBUS_SYSTEM_BUS_ADDRESS."
    attach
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
echo == End of the tour: the end of the input detaches the console, and the camera keeps the library running. scripts/demo.sh --interactive keeps the console open.
TOUR

attach "$work/tour" || exit $?

# An ONVIF client's view: the host daemon's analytics part as a SOAP server on loopback,
# the camera's wsa-sim-onvif.
if ((!onvif)); then
    echo "(wsa-sim-onvif is not in this build, or lighttpd is not installed)"
    exit 0
fi
echo
echo "== WS-Discovery: a Probe sent straight to the camera's discovery port on loopback (never to the multicast group); the ProbeMatch names the device service"
discovery="$(cat "$WSA_SIM_CAMERA_DIR/discovery")"
echo "$discovery"
# A discovery client in a few lines: one datagram to the port, the XAddrs of the answer.
# Datagrams can be lost, so it probes again, a few times, as discovery clients do.
python3 - "${discovery#udp://}" <<'PROBE' || fail "no ProbeMatch from $discovery"
import re, socket, sys, uuid
host, port = sys.argv[1].rsplit(":", 1)
probe = ('<?xml version="1.0" encoding="utf-8"?>'
         '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
         'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
         'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
         'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><s:Header>'
         '<a:Action s:mustUnderstand="1">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>'
         '<a:MessageID>urn:uuid:%s</a:MessageID>'
         '<a:ReplyTo><a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>'
         '<a:To s:mustUnderstand="1">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>'
         '</s:Header><s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>'
         '</s:Body></s:Envelope>') % uuid.uuid4()
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    s.settimeout(1)
    for _ in range(5):
        s.sendto(probe.encode(), (host, int(port)))
        try:
            answer = s.recv(65536).decode()
        except socket.timeout:
            continue
        for xaddrs in re.findall(r"<[\w:]*XAddrs>([^<]*)</", answer):
            print("XAddrs", xaddrs)
        sys.exit(0)
sys.exit(1)
PROBE
echo
echo "== An ONVIF client over HTTP: wsa-sim-onvif serves the analytics service (SOAP 1.2) behind lighttpd"
url="$(cat "$WSA_SIM_CAMERA_DIR/onvif")"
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
