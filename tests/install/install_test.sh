#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the build into a temporary prefix, checks the install set, builds a small host
# program against the installed files as the README writes it (with pkg-config, with the
# CMake package) and runs both on a private system bus whose only policy is the installed
# one; builds the host template as C and as C++ with its media configuration hook, and
# a host with a resolution library in the documented link order (template_hosts.sh).
#
#   install_test.sh BUILD_DIR SOURCE_DIR CC CFLAGS LIBDIR INCLUDEDIR DATADIR BINDIR CXX
set -euo pipefail
build="$1" source="$2" cc="$3" cflags="$4" libdir="$5" includedir="$6" datadir="$7" bindir="$8" cxx="$9"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/wsa-install.XXXXXX")"
cleanup() {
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
         "$datadir/doc/wsanalytics-sim/README.md" \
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
"$source/tests/install/template_hosts.sh" "$source" "$tmp/template" "$cc" "$cxx" "$cflags" \
    "$prefix/$libdir/wsanalytics" || fail "the host template's hosts failed"
# A host's own prototypes of its functions beside the contract header: no conflict.
# shellcheck disable=SC2046,SC2086
$cc $cflags -Wall -Wextra -Werror -c -o "$tmp/host_prototypes.o" "$source/tests/install/host_prototypes.c" \
    $(pkg-config --cflags wsanalytics) || fail "wsanalytics.h conflicts with a host's own prototypes"
hosts=("$tmp/readme/sh/host" "$tmp/readme/cmake/build/host")
# The same host in C++ on gSOAP's C++ runtime, whose DOM functions have C++ names: the
# package's glue in C++ mode brings the C-named ones the library calls.
mkdir -p "$tmp/cxx"
cp "$source/tests/install/host_program.c" "$tmp/cxx/host.cpp"
cat >"$tmp/cxx/CMakeLists.txt" <<'EOF_CXX'
cmake_minimum_required(VERSION 3.22)
project(host C CXX)
find_package(wsanalytics REQUIRED)
add_executable(host host.cpp ${wsanalytics_HOST_TEMPLATE})
target_link_libraries(host PRIVATE wsanalytics::wsanalytics)
wsanalytics_add_gsoap_glue(host CXX)
set_target_properties(host PROPERTIES ENABLE_EXPORTS ON)
EOF_CXX
# The compilers and flags are the build's, so that a sanitizer build's hosts carry its runtime.
cmake_flags=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$cflags"
             -DCMAKE_CXX_FLAGS="$cflags")
{ cmake -S "$tmp/cxx" -B "$tmp/cxx/build" "${cmake_flags[@]}" >"$tmp/cxx.log" 2>&1 &&
    cmake --build "$tmp/cxx/build" >>"$tmp/cxx.log" 2>&1; } ||
    { cat "$tmp/cxx.log" >&2; fail "a C++ host on libgsoap++ did not build"; }
hosts+=("$tmp/cxx/build/host")
# The example gSOAP daemon as the documentation package installs it, built with the
# installed analytics kit as a camera maker builds one.
plugins="$(pkg-config --variable=prefix gsoap++)/share/gsoap/plugin"
if [ -e "$plugins/wsseapi.c" ] && pkg-config --exists libcrypto; then
    cp -r "$prefix/$datadir/doc/libwsanalytics-doc/examples/gsoap-daemon" "$tmp/daemon"
    { cmake -S "$tmp/daemon" -B "$tmp/daemon/build" "${cmake_flags[@]}" >"$tmp/daemon.log" 2>&1 &&
        cmake --build "$tmp/daemon/build" >>"$tmp/daemon.log" 2>&1; } ||
        { cat "$tmp/daemon.log" >&2; fail "the example daemon did not build with the installed kit"; }
    # A daemon whose interface declares ONVIF types of its own takes the installed kit as a
    # module: with the CMake function, and by hand with the script.
    module="$tmp/module"
    mkdir -p "$module"
    cp "$source"/tests/onvif/kit_module_daemon/module_daemon.cpp \
        "$source"/tests/onvif/kit_module_daemon/module_daemon_services.h \
        "$source"/examples/gsoap-daemon/plugin_openssl.h "$module/"
    cat >"$module/CMakeLists.txt" <<'EOF_MODULE'
cmake_minimum_required(VERSION 3.22)
project(module-daemon C CXX)
find_package(wsanalytics REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_get_variable(gsoap_prefix gsoap++ prefix)
set(plugin_dir ${gsoap_prefix}/share/gsoap/plugin)
set(plugins ${plugin_dir}/wsseapi.c ${plugin_dir}/smdevp.c ${plugin_dir}/mecevp.c
            ${plugin_dir}/../custom/struct_timeval.c)
set_source_files_properties(${plugins} PROPERTIES LANGUAGE CXX
  COMPILE_OPTIONS "-w;-include;${CMAKE_CURRENT_SOURCE_DIR}/plugin_openssl.h")
add_executable(daemon module_daemon.cpp ${plugins} ${wsanalytics_HOST_TEMPLATE})
target_include_directories(daemon PRIVATE ${plugin_dir} ${plugin_dir}/..)
wsanalytics_add_analytics_kit(daemon MODULE INTERFACE module_daemon_services.h SOAPCPP2_FLAGS -2 -L -x -w -S)
target_link_libraries(daemon PRIVATE PkgConfig::CRYPTO)
set_target_properties(daemon PROPERTIES ENABLE_EXPORTS ON)
EOF_MODULE
    { cmake -S "$module" -B "$module/build" >"$tmp/module.log" 2>&1 &&
        cmake --build "$module/build" >>"$tmp/module.log" 2>&1; } ||
        { cat "$tmp/module.log" >&2; fail "a daemon did not build with the installed kit as a module"; }
    kit_script="$(pkg-config --variable=kitdir wsanalytics)/wsanalytics-kit.sh"
    # shellcheck disable=SC2046 # the script prints a list of arguments
    (cd "$module" && "$cxx" -w -o daemon-sh -include plugin_openssl.h -I"$plugins" -I"$plugins/.." \
        module_daemon.cpp "$plugins/wsseapi.c" "$plugins/smdevp.c" "$plugins/mecevp.c" \
        "$plugins/../custom/struct_timeval.c" "$prefix/$datadir/wsanalytics/wsanalytics-host-template.c" \
        $(sh "$kit_script" c++-module module_daemon_services.h gen) -lcrypto -rdynamic) >"$tmp/module-sh.log" 2>&1 ||
        { cat "$tmp/module-sh.log" >&2; fail "a daemon did not build by hand with the kit script's c++-module mode"; }
fi
for host in "${hosts[@]}"; do
    libraries="$(LD_LIBRARY_PATH="$pc_libdir" ldd "$host")"
    [[ "$libraries" == *"$prefix/"*"libwsanalytics.so.1 "* ]] || fail "$host does not use the installed library: $libraries"
done
[ "$("$tmp/readme/cmake/build/version")" = "1.0.0 1.0.0" ] || fail "the version header says $("$tmp/readme/cmake/build/version")"

# The provider interface description says how to rename it: done so, the copy describes
# the interface under the new name.
description="$prefix/$datadir/dbus-1/interfaces/com.vorn.Onvif.RuleProvider1.xml"
rename="$(sed -n "/^ *sed 's/,/>com\.example/p" "$description" |
    sed "s|/usr/share/dbus-1/interfaces/|$prefix/$datadir/dbus-1/interfaces/|")"
[ -n "$rename" ] || fail "the provider interface description does not say how to rename it"
(cd "$tmp" && sh -c "$rename") || fail "its renaming line failed: $rename"
grep -q '<interface name="com.example.MyProvider1.Rules">' "$tmp/com.example.MyProvider1.Rules.xml" &&
    ! grep -q 'com\.vorn\.Onvif\.RuleProvider1' "$tmp/com.example.MyProvider1.Rules.xml" ||
    fail "the renamed copy does not take the new name"

# The README's own host on a private bus, with the installed stand-ins.
"$source/tests/install/private_bus_recipe.sh" "$source" "$prefix" "$pc_libdir" "$tmp/readme/sh/host" ||
    fail "the README's private-bus recipe did not run from the installed files"

# The documents, when this build made them: the guides and both references, whose links
# work where they are installed, and a manual page for every installed program.
if [ -e "$build/docs/api/index.html" ]; then
    docs="$prefix/$datadir/doc/libwsanalytics-doc"
    for f in README.md rule-providers.md architecture.md api/index.html \
             dbus/dbus-com.vorn.Onvif.Analytics1.html dbus/dbus-com.vorn.Onvif.RuleProvider1.html; do
        [ -e "$docs/$f" ] || fail "the documents lack $f"
    done
    "$source/tests/install/doc_links.sh" "$docs" || fail "an installed document links to nothing"
    # The reference lists the header's sections in the header's order.
    sections="$(sed -n 's|^/\* ---- \(.*[^ -]\) -*$|\1|p' "$source/include/wsanalytics.h")"
    listed="$(grep -o 'href="group__[^<]*' "$docs/api/modules.html" | sed 's/.*>//')"
    [ -n "$sections" ] && [ "$listed" = "$sections" ] ||
        fail "the reference's sections: $(echo $listed), not the header's: $(echo $sections)"
    "$source/tests/install/man_pages.sh" "$prefix/$includedir/wsanalytics/wsanalytics.h" "$prefix/$datadir/man" ||
        fail "a function of the library has no manual page"
    for program in "$prefix/$bindir"/*; do
        page="$prefix/$datadir/man/man1/$(basename "$program").1"
        [ -e "$page" ] || fail "$(basename "$program") has no manual page"
        grep -q 'generated by help2man' "$page" || fail "$page is not written from the program's --help"
    done
    # A usage line that goes on over the next is one SYNOPSIS line.
    synopsis="$(sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p' "$prefix/$datadir/man/man1/wsa-sim-camera.1" | tr -d '\\')"
    grep -q -- '--onvif-credentials FILE.* \[.*--onvif-discovery-group.*--dir DIR' <<<"$synopsis" ||
        fail "wsa-sim-camera's SYNOPSIS breaks the usage of up: $synopsis"
else
    echo "note: this build has no API reference (no doxygen); the documents were not checked"
fi

# A system bus like the device's: nothing may be owned or called but what the installed
# policy allows, which lets root own the service name, as the host daemon runs on a device.
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the service name may be owned by root only"
    exit 77
fi
on_device_bus() { "$source/tests/install/hosts_on_device_bus.sh" "$source" "$prefix/$datadir/dbus-1/system.d" "$pc_libdir" "$@"; }
on_device_bus "${hosts[@]}" || fail "the hosts did not run on the device's bus"

# The installed console loads the installed library.
console="$(on_device_bus "$prefix/$bindir/wsa-host" </dev/null)" || fail "the installed console failed: $console"
started="${console%%$'\n'*}"
[ "$started" = "wsa-host: analytics started from $prefix/$libdir/libwsanalytics.so.1" ] ||
    fail "the installed console: $started"
