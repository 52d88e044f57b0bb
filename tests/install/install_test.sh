#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the build into a temporary prefix, checks the install set, builds a small host
# program against the installed files as the README writes it (with pkg-config, with the
# CMake package) and runs both on a private system bus whose only policy is the installed
# one.
#
#   install_test.sh BUILD_DIR SOURCE_DIR CC CFLAGS LIBDIR INCLUDEDIR DATADIR BINDIR
set -euo pipefail
build="$1" source="$2" cc="$3" cflags="$4" libdir="$5" includedir="$6" datadir="$7" bindir="$8"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/wsa-install.XXXXXX")"
bus=""
cleanup() {
    [ -n "$bus" ] && kill "$bus" 2>/dev/null && wait "$bus" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# The library with its SONAME and version links.
lib="$prefix/$libdir"
[ "$(readlink "$lib/libwsanalytics.so")" = libwsanalytics.so.1 ] || fail "libwsanalytics.so does not link to libwsanalytics.so.1"
[ "$(readlink "$lib/libwsanalytics.so.1")" = libwsanalytics.so.1.0.0 ] || fail "libwsanalytics.so.1 does not link to libwsanalytics.so.1.0.0"
headers="$(objdump -p "$lib/libwsanalytics.so.1.0.0")"
grep -Eq 'SONAME +libwsanalytics\.so\.1$' <<<"$headers" || fail "SONAME is not libwsanalytics.so.1"
for f in "$includedir/wsanalytics/wsanalytics.h" "$includedir/wsanalytics/wsanalytics-export.h" \
         "$includedir/wsanalytics/wsanalytics-host.h" "$datadir/wsanalytics/wsanalytics-host-template.c" \
         "$datadir/wsanalytics/wsanalytics-gsoap-glue.sh" "$libdir/cmake/wsanalytics/wsanalytics-gsoap-glue.cmake" \
         "$includedir/wsanalytics/analytics-binding.h" "$libdir/pkgconfig/wsanalytics.pc" \
         "$datadir/dbus-1/system.d/com.vorn.Onvif.Analytics1.conf" \
         "$datadir/dbus-1/interfaces/com.vorn.Onvif.Analytics1.xml" \
         "$datadir/dbus-1/interfaces/com.vorn.Onvif.RuleProvider1.xml" \
         "$bindir/wsa-host" "$bindir/wsa-sim-device" "$bindir/wsa-sim-metadata" \
         "$bindir/wsa-sim-provider" "$libdir/wsanalytics/libwsa-sim-resolution.so" \
         "$libdir/cmake/wsanalytics/wsanalytics-config.cmake" "$includedir/wsanalytics/wsanalytics-version.h"; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
done
[ ! -e "$prefix/$libdir/libwsa-sim-resolution.so" ] || fail "the resolution stand-in is in the public libdir"
# The run-time set is the library and its bus policy; the simulated camera is a component
# of its own.
cmake --install "$build" --prefix "$tmp/runtime-only" --component Runtime >/dev/null
[ -e "$tmp/runtime-only/$libdir/libwsanalytics.so.1" ] || fail "the Runtime component lacks the library"
[ ! -e "$tmp/runtime-only/$libdir/libwsanalytics.so" ] || fail "the Runtime component installs the link for linking"
[ ! -e "$tmp/runtime-only/$includedir" ] || fail "the Runtime component installs headers"
[ ! -e "$tmp/runtime-only/$bindir" ] || fail "the Runtime component installs programs"

# A host program built with nothing but the installed files, exactly as the README
# writes it: once with its command line (pkg-config), once with its CMake lines.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
export CMAKE_PREFIX_PATH="$prefix"
"$source/tests/install/readme_host.sh" "$source" "$tmp/readme" "$cc" "$cflags" || fail "the README's host did not build"
pc_libdir="$(pkg-config --variable=libdir wsanalytics)"
# A host's own prototypes of its functions beside the contract header: no conflict.
# shellcheck disable=SC2046,SC2086
$cc $cflags -Wall -Wextra -Werror -c -o "$tmp/host_prototypes.o" "$source/tests/install/host_prototypes.c" \
    $(pkg-config --cflags wsanalytics) || fail "wsanalytics.h conflicts with a host's own prototypes"
hosts=("$tmp/readme/sh/host" "$tmp/readme/cmake/build/host")
for host in "${hosts[@]}"; do
    libraries="$(LD_LIBRARY_PATH="$pc_libdir" ldd "$host")"
    [[ "$libraries" == *"$prefix/"*"libwsanalytics.so.1 "* ]] || fail "$host does not use the installed library: $libraries"
done
[ "$("$tmp/readme/cmake/build/version")" = "1.0.0 1.0.0" ] || fail "the version header says $("$tmp/readme/cmake/build/version")"

# A system bus like the device's: nothing may be owned or called but what the installed
# policy allows.
cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:dir=$tmp</listen>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
  </policy>
  <includedir>$prefix/$datadir/dbus-1/system.d</includedir>
</busconfig>
CONF
# The installed policy lets root own the service name, as the host daemon runs on a device.
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the service name may be owned by root only"
    exit 77
fi
mkfifo "$tmp/address"
dbus-daemon --config-file="$tmp/bus.conf" --nofork --print-address=3 3>"$tmp/address" 2>/dev/null &
bus=$!
read -r address <"$tmp/address" || fail "the private bus did not start"
for host in "${hosts[@]}"; do
    DBUS_SYSTEM_BUS_ADDRESS="$address" LD_LIBRARY_PATH="$pc_libdir" "$host" || fail "$host did not start and stop the library"
done

# The installed console loads the installed library.
console="$(DBUS_SYSTEM_BUS_ADDRESS="$address" "$prefix/$bindir/wsa-host" </dev/null)" ||
    fail "the installed console failed: $console"
started="${console%%$'\n'*}"
[ "$started" = "wsa-host: analytics started from $prefix/$libdir/libwsanalytics.so.1" ] ||
    fail "the installed console: $started"
