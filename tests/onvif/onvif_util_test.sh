#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Debian's onvif-util, an ONVIF client nobody here wrote, against the simulated camera: it
# finds the camera by WS-Discovery, logs in with the credentials of the camera's file and
# shows the device information, the profiles and one profile. It sends its probe to the
# WS-Discovery multicast group whatever it is given, so it runs only in a network namespace
# of its own that has nothing but loopback, where the camera joins the group on loopback
# and nothing sent can leave.
#
#   onvif_util_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
build="$2"
skip() {
    echo "SKIP: $*"
    exit 77
}
command -v onvif-util >/dev/null || skip "onvif-util is missing (Debian's onvif-tools)"
command -v unshare >/dev/null || skip "unshare is missing (util-linux)"
command -v ip >/dev/null || skip "ip is missing (iproute2)"
if [ "${WSA_ISOLATED_NETWORK:-}" != 1 ]; then
    # A user namespace gives a user who is not root a namespace of its own too.
    for how in "-n" "-r -n"; do
        # shellcheck disable=SC2086
        if unshare $how true 2>/dev/null; then
            exec unshare $how env WSA_ISOLATED_NETWORK=1 "$0" "$@"
        fi
    done
    skip "unshare -n is not permitted here"
fi

# In the namespace: nothing but loopback, or nothing runs.
links="$(ip -o link | awk -F': ' '{print $2}')"
if [ "$links" != lo ]; then
    echo "FAIL: the network namespace has interfaces besides loopback: $links" >&2
    exit 1
fi
if ! { ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo src 127.0.0.1; }; then
    echo "FAIL: cannot give loopback multicast in the namespace" >&2
    exit 1
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/wsa-onvif-util-test.XXXXXX")"
camera="$build/sim/wsa-sim-camera"
export WSA_SIM_CAMERA_DIR="$tmp/camera"
cleanup() {
    "$camera" down >/dev/null 2>&1
    rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
printf 'admin:s3cret\n' >"$tmp/users"

# Port 80: onvif-util's Host header carries no port, and the addresses the device service
# gives out follow the Host header.
up() { # OPTIONS...: the camera with the reference provider's rules and discovery on
    "$camera" up --reference --onvif 80 --onvif-discovery-group "$@" >/dev/null 2>"$tmp/up.err" ||
        { fail "up $*: $(cat "$tmp/up.err")"; exit 1; }
}
session() { # USER PASSWORD COMMAND...: onvif-util's output for those commands, then quit
    local user="$1" password="$2"
    shift 2
    printf '%s\n' "$@" quit | timeout 60 onvif-util -u "$user" -p "$password" 127.0.0.1 2>&1
}
expect_lines() { # WHAT OUTPUT LINE...: each LINE is a whole line of OUTPUT
    local what="$1" out="$2"
    shift 2
    for line in "$@"; do
        grep -qxF -- "$line" <<<"$out" || fail "$what: no line '$line' in
$out"
    done
}
login=("  found host: 127.0.0.1" "  successfully connected to host"
    "    name:   Simulated_camera wsa-sim-onvif" "    serial: SIM-0001")

# With credentials: found by its probe answer, logged in with a digest token, the device
# information from GetDeviceInformation and the name from the scopes.
up --onvif-credentials "$tmp/users"
out="$(session admin s3cret)"
expect_lines "login with the camera's credentials" "$out" "${login[@]}"
out="$(session admin wrong)"
grep -qxF "  successfully connected to host" <<<"$out" && fail "a wrong password logged in: $out"
grep -q "NotAuthorized" <<<"$out" || fail "a wrong password was not refused as NotAuthorized: $out"
"$camera" down >/dev/null 2>&1

# The profiles, one per video source with the token the media service gives. onvif-util
# sends one nonce with every request and writes the creation time in milliseconds, so two
# of its requests within one millisecond carry the same token, which the camera refuses
# as a replay; the profiles are read from a camera that asks for no credentials.
up
out="$(session admin s3cret "get profiles" "get profile 1")"
expect_lines "get profiles" "$out" "${login[@]}" "  Token 0: Profile_0" "  Token 1: Profile_1" \
    "  Profile set to Profile_1"
grep -q "ERROR" <<<"$out" && fail "get profiles: an error: $out"
# The camera has no stream: GetStreamUri's fault says why, as ONVIF has it, and the client
# shows it.
out="$(session admin s3cret "get rtsp")"
expect_lines "get rtsp" "$out" "  ERROR: get stream uri - ter:Action"

((failures == 0)) || exit 1
echo "onvif-util: passed"
