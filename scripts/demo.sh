#!/usr/bin/env bash
# The simulated camera: a private system bus, the host harness with the library loaded,
# and a short look at what the library serves. Stops everything on exit or Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null || true; wait "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n== %s\n' "$*"; }

dbus-daemon --config-file=sim/dbus/system-bus.conf --nofork --print-address=3 3>"$work/address" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS="$(head -n1 "$work/address")"
say "private system bus at $DBUS_SYSTEM_BUS_ADDRESS"

build/sim/wsa-host &
pids+=($!)
for _ in $(seq 100); do
  gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner com.vorn.Onvif.Analytics1 2>/dev/null | grep -q true && break
  sleep 0.05
done

say "the library owns com.vorn.Onvif.Analytics1"
gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetNameOwner com.vorn.Onvif.Analytics1

say "its object, introspected"
gdbus introspect --system --dest com.vorn.Onvif.Analytics1 --object-path /com/vorn/Onvif/Analytics1 \
  | sed -n '/interface com.vorn.Onvif.Analytics1/,/};/p'

say "a RegisterRule call"
gdbus call --system --dest com.vorn.Onvif.Analytics1 --object-path /com/vorn/Onvif/Analytics1 \
  --method com.vorn.Onvif.Analytics1.RegisterRule \
  '<tt:RuleDescription Name="tt:LineDetector"><tt:Parameters><tt:SimpleItemDescription Name="Armed" Type="xs:boolean"/></tt:Parameters></tt:RuleDescription>' \
  '<tt:RuleOptions Name="Armed" RuleType="tt:LineDetector"/>' /com/example/LineProvider com.example.LineProvider1 2>&1 || true

say "the simulated device: its video sources as the library sees them"
# The capture-mode and rotation services from the example description; the device writes
# the host daemon's media configuration for it, and the resolution library reads it too.
export WSA_SIM_DEVICE="$PWD/sim/devices/two-source-camera.ini" WSA_SIM_MEDIA_CONF="$work/media.conf"
build/sim/wsa-sim-device --description "$WSA_SIM_DEVICE" --media-conf "$WSA_SIM_MEDIA_CONF" &
pids+=($!)
for _ in $(seq 100); do
  gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner com.vorn.SimDevice1 2>/dev/null | grep -q true && break
  sleep 0.05
done
build/sim/wsa-sim-show-video

say "source 1 is turned to 270 degrees; its rotation is \"auto\""
gdbus call --system --dest com.vorn.Rotation1 --object-path /com/vorn/Rotation1/Channel/2 \
  --method org.freedesktop.DBus.Properties.Set com.vorn.Rotation1.Channel CurrentRotation '<270>' >/dev/null
build/sim/wsa-sim-show-video
say "the metadata server's analytics modules, as the library sees them"
build/sim/wsa-sim-metadata --description sim/devices/two-source-camera.ini &
pids+=($!)
for _ in $(seq 100); do
  gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner com.vorn.MetadataServer1 2>/dev/null | grep -q true && break
  sleep 0.05
done
build/sim/wsa-sim-show-modules --sources 2 --create ObjectDetector:1:ObjectDetector_2
say "a provider's GetRules reply, parsed into the rule cache through the library"
build/sim/wsa-parse-rules 0 tests/data/rule-list.xml

say "stopping"
