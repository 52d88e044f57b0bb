#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Every example of examples/ against the simulated camera, as a provider author runs
# them: the camera comes up with the examples' bus policy, each provider registers, its
# rules reach the library's cache, and a CreateRules from the console reaches it.
#
#   examples_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source="$1" build="$2"
camera="$build/sim/wsa-sim-camera"
export WSA_SIM_CAMERA_DIR
WSA_SIM_CAMERA_DIR="$(mktemp -d "${TMPDIR:-/tmp}/wsa-examples.XXXXXX")/camera"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
provider=""
cleanup() {
    [ -n "$provider" ] && kill "$provider" 2>/dev/null && wait "$provider" 2>/dev/null
    "$camera" down 2>/dev/null
    rm -rf "$(dirname "$WSA_SIM_CAMERA_DIR")"
}
trap cleanup EXIT

# COMMANDS... run in the attached console; its output, without the greeting, must be
# the lines on standard input.
console_shows() {
    local what="$1"
    shift
    local expected actual
    expected="$(cat)"
    actual="$("$camera" console "$@" | tail -n +2)"
    [ "$actual" = "$expected" ] || fail "$what: the console showed
$actual
and not
$expected"
}

eval "$("$camera" up --policies "$source/examples/dbus")" || { echo "FAIL: the camera did not come up" >&2; exit 1; }
[ -n "${DBUS_SYSTEM_BUS_ADDRESS:-}" ] || fail "up printed no bus address"

# ---- The C provider ---------------------------------------------------------------------
"$build/examples/wsa-example-provider" >"$WSA_SIM_CAMERA_DIR/c-example.log" 2>&1 &
provider=$!
gate='<tt:Rule Name="Gate" Type="ex:Tripwire"><tt:Parameters><tt:SimpleItem Name="Direction" Value="Any"/></tt:Parameters></tt:Rule>'
console_shows "the C example" 'wait-types 1' 'wait-rules 1' rules \
    "create ex:Tripwire 1 $gate" 'wait-rule Gate 1' 'rules 1' \
    'create ex:Tripwire 1 <tt:Rule Name="Gate" Type="ex:Tripwire"/>' <<EOF_OUT
1 rule types registered
1 rules cached
KEY                 CHANNEL  NAME              TYPE         PARAMETERS
Example tripwire_0  0        Example tripwire  ex:Tripwire  <tt:SimpleItem Name="Direction" Value="Any"/>
wsanalytics_dbus_create_rules(ex:Tripwire, 1, ${#gate} bytes) = 1
rule 'Gate_1' cached
KEY     CHANNEL  NAME  TYPE         PARAMETERS
Gate_1  1        Gate  ex:Tripwire  <tt:SimpleItem Name="Direction" Value="Any"/>
[log 256 user] com.vorn.Analytics.Example1.Rules.CreateRules: org.freedesktop.DBus.Error.InvalidArgs
wsanalytics_dbus_create_rules(ex:Tripwire, 1, 41 bytes) = 0
EOF_OUT

# ---- The gdbus lines, with the C provider still there to answer GetRules ----------------
byhand="$(sh "$source/examples/gdbus/by-hand.sh" 2>&1)" || fail "by-hand.sh failed: $byhand"
grep -qx '()' <<<"$byhand" || fail "the RegisterRule by hand was not answered with success: $byhand"
grep -qF 'RegisterRule(in  s type,' <<<"$byhand" || fail "the introspection does not show RegisterRule: $byhand"
grep -qF "Gate\" Type=\"ex:Tripwire\"" <<<"$byhand" && fail "GetRules of channel 0 shows channel 1's rule"
grep -qF "('<tt:RuleList xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:ex=\"urn:example\"><tt:Rule Name=\"Example tripwire\"" <<<"$byhand" ||
    fail "the GetRules by hand does not show the C provider's rule: $byhand"
if command -v busctl >/dev/null; then
    out="$(busctl --system call com.vorn.Analytics.Example1 /com/vorn/Analytics/Example1 \
        com.vorn.Analytics.Example1.Rules GetRules iiii 0 0 0 0 2>&1)"
    [[ "$out" == 's "<tt:RuleList '*'Example tripwire'* ]] || fail "busctl's GetRules: $out"
fi

# Its GetRules answer declares every prefix it uses.
out="$(/usr/bin/python3 "$source/tests/examples/check_namespaces.py" com.vorn.Analytics.Example1 \
    /com/vorn/Analytics/Example1 com.vorn.Analytics.Example1.Rules 2>&1)" || fail "the C example: $out"

# The provider leaves; its type and rules go with it. The registration by hand is gone
# as well, since the gdbus that made it has left the bus.
kill "$provider"
wait "$provider" 2>/dev/null
provider=""
console_shows "the C example gone" 'wait-types 0' 'wait-rules 0' <<EOF_OUT
0 rule types registered
0 rules cached
EOF_OUT

# ---- The Python provider ----------------------------------------------------------------
if /usr/bin/python3 -c 'import gi' 2>/dev/null; then
    /usr/bin/python3 "$source/examples/python/minimal_provider.py" >"$WSA_SIM_CAMERA_DIR/python-example.log" 2>&1 &
    provider=$!
    dock='<tt:Rule Name="Dock" Type="ex:Zone"><tt:Parameters><tt:ElementItem Name="Field"><tt:Polygon/></tt:ElementItem></tt:Parameters></tt:Rule>'
    console_shows "the Python example" 'wait-types 1' 'wait-rules 1' 'rule "Example zone" 0' \
        "create ex:Zone 0 $dock" 'wait-rule Dock 0' 'delete ex:Zone 0 "Example zone"' 'wait-rules 1' rules <<EOF_OUT
1 rule types registered
1 rules cached
key         Example zone_0
channel     0
name        Example zone
type        ex:Zone
parameters  <tt:ElementItem Name="Field"><tt:Polygon/></tt:ElementItem>
wsanalytics_dbus_create_rules(ex:Zone, 0, ${#dock} bytes) = 1
rule 'Dock_0' cached
wsanalytics_dbus_delete_rules(ex:Zone, 0, [Example zone]) = 1
1 rules cached
KEY     CHANNEL  NAME  TYPE     PARAMETERS
Dock_0  0        Dock  ex:Zone  <tt:ElementItem Name="Field"><tt:Polygon/></tt:E...
EOF_OUT
    out="$(/usr/bin/python3 "$source/tests/examples/check_namespaces.py" com.vorn.Analytics.Example1.Python \
        /com/vorn/Analytics/Example1/Python com.vorn.Analytics.Example1.Rules 2>&1)" || fail "the Python example: $out"
    kill "$provider"
    wait "$provider" 2>/dev/null
    provider=""
else
    fail "Debian's python3-gi is not installed (scripts/setup.sh installs it)"
fi

# ---- The systemd unit: valid, with the example's program in it -------------------------
if command -v systemd-analyze >/dev/null; then
    unit="$(dirname "$WSA_SIM_CAMERA_DIR")/wsa-example-provider.service"
    sed "s|^ExecStart=.*|ExecStart=$build/examples/wsa-example-provider|" \
        "$source/examples/systemd/wsa-example-provider.service" >"$unit"
    out="$(systemd-analyze verify "$unit" 2>&1)" || fail "systemd-analyze verify: $out"
    grep -qx 'BusName=com.vorn.Analytics.Example1' "$unit" || fail "the unit waits for another bus name"
else
    echo "note: systemd-analyze is not installed; the unit was not verified"
fi

# ---- The three commands of docs/rule-providers.md, on this build -------------------------
"$camera" down 2>/dev/null
commands="$(sed -n '/^## Try it on the simulated camera/,/^## /p' "$source/docs/rule-providers.md" |
    sed -n '/^```sh$/,/^```$/p' | sed '1d;$d')"
[ "$(wc -l <<<"$commands")" -eq 3 ] || fail "the docs give other than three commands: $commands"
# Into a file: the provider started in the background keeps its output open.
work="$(dirname "$WSA_SIM_CAMERA_DIR")"
(cd "$source" && bash -c "set -e; ${commands//scripts\/camera.sh/$camera}
echo \$! >'$work/doc-provider.pid'") >"$work/doc.out" 2>&1 || fail "the docs' commands failed: $(cat "$work/doc.out")"
provider="$(cat "$work/doc-provider.pid" 2>/dev/null)"
out="$(cat "$work/doc.out")"
grep -Eq '^Example zone_0 +0 +Example zone +ex:Zone ' <<<"$out" ||
    fail "the docs' commands do not show the Python example's rule: $out"

[ "$failures" -eq 0 ] || exit 1
echo "all examples passed"
