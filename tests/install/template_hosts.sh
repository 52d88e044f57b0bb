#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The installed host template as hosts build it: compiled as C and as C++ (warnings made
# errors), with its media configuration hook set to a fixed file and to one named at run
# time, beside a program (media_conf_host.c, in the same language) that prints what the
# library reads through it. Then the link order with a resolution library (the installed
# stand-in) under --as-needed: after -lwsanalytics it stays and binds; before, the link
# fails. The installed library is the one that PKG_CONFIG_PATH finds.
#
#   template_hosts.sh SOURCE_DIR WORK CC CXX CFLAGS RESOLUTION_DIR
set -euo pipefail
source="$1" work="$2" cc="$3" cxx="$4" cflags="$5" resolution="$6"
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$work"
cd "$work"

template="$(pkg-config --variable=hosttemplate wsanalytics)"
library_dir="$(pkg-config --variable=libdir wsanalytics)"
# shellcheck disable=SC2207 # the glue's arguments are words
glue=($(sh "$(pkg-config --variable=gsoapglue wsanalytics)" glue))
# shellcheck disable=SC2207
package=($(pkg-config --cflags --libs wsanalytics))
# shellcheck disable=SC2207
package_cflags=($(pkg-config --cflags wsanalytics))
strict=(-Wall -Wextra -Werror)
# The glue's C sources, compiled once as C: a C++ host keeps gSOAP's C runtime.
objects=() glue_cflags=() glue_libs=()
for arg in "${glue[@]}"; do
    case "$arg" in
    *.c) objects+=("$(basename "$arg" .c).o") ;;
    -I* | -D*) glue_cflags+=("$arg") ;;
    *) glue_libs+=("$arg") ;;
    esac
done
for arg in "${glue[@]}"; do
    [[ "$arg" != *.c ]] && continue
    # shellcheck disable=SC2086 # generated code, compiled with the generator's defaults
    $cc $cflags -w "${glue_cflags[@]}" -c -o "$(basename "$arg" .c).o" "$arg" || fail "the glue did not compile"
done

cat >media.conf <<'CONF'
[WS.ONVIF.Media.VideoAnalytics 0]
Token=camera
[WS.ONVIF.Media.VideoSource camera]
Rotation=270
[WS.ONVIF.Media.VideoAnalytics 1]
Token=side
[WS.ONVIF.Media.VideoSource side]
Rotation=90
CONF
# Another file of the host's, read as it is: only the library's path is redirected.
printf '[WS.ONVIF.Media.VideoSource camera]\nRotation=0\n' >other.conf

build() { # NAME LANGUAGE TEMPLATE_FLAGS...: the template and the program, both in LANGUAGE
    local name="$1" language="$2" compiler="$cc"
    shift 2
    [ "$language" = c++ ] && compiler="$cxx"
    # shellcheck disable=SC2086
    $compiler $cflags "${strict[@]}" -x "$language" -c -o "$name-template.o" "$@" "$template" \
        "${package_cflags[@]}" || fail "the template did not compile as $language ($*)"
    # shellcheck disable=SC2086
    $compiler $cflags "${strict[@]}" -x "$language" -c -o "$name.o" "$source/tests/install/media_conf_host.c" \
        "${package_cflags[@]}" || fail "the program did not compile as $language"
    # shellcheck disable=SC2086
    $compiler $cflags -o "$name" "$name.o" "$name-template.o" "${objects[@]}" "${glue_libs[@]}" "${package[@]}" || fail "$name did not link"
}
expect() { # WHAT EXPECTED COMMAND...
    local out
    out="$("${@:3}")" || fail "$1 failed"
    [ "$out" = "$2" ] || fail "$1 printed '$out', not '$2'"
}

for language in c c++; do
    build "fixed-$language" "$language" "-DWSA_HOST_MEDIA_CONF=\"$work/media.conf\""
    expect "the $language template with a fixed file" "270 90 yes" env LD_LIBRARY_PATH="$library_dir" "./fixed-$language" other.conf
    build "env-$language" "$language" '-DWSA_HOST_MEDIA_CONF=g_getenv("HOST_MEDIA_CONF")'
    expect "the $language template with the file from the environment" "270 90 yes" \
        env HOST_MEDIA_CONF="$work/media.conf" LD_LIBRARY_PATH="$library_dir" "./env-$language" other.conf
    expect "the $language template with no file named" "-1 -1 yes" env LD_LIBRARY_PATH="$library_dir" "./env-$language" other.conf
done

# The resolution library after -lwsanalytics: kept, and every name binds at start.
link() { # NAME LIBRARIES...
    # shellcheck disable=SC2086
    $cc $cflags "${strict[@]}" -Wl,--as-needed -DWSA_HOST_HAS_RESOLUTION_LIBRARY \
        "-DWSA_HOST_MEDIA_CONF=\"$work/media.conf\"" -o "$1" "$source/tests/install/media_conf_host.c" \
        "$template" "${objects[@]}" "${glue_libs[@]}" "${@:2}" 2>"$1.log"
}
link ordered "${package[@]}" -L"$resolution" -lwsa-sim-resolution || { cat ordered.log >&2; fail "the documented order did not link"; }
readelf -d ordered | grep -qF '(NEEDED)             Shared library: [libwsa-sim-resolution.so]' ||
    fail "the resolution library was dropped: $(readelf -d ordered | grep NEEDED)"
expect "the host linked in order" "270 90" env LD_BIND_NOW=1 LD_LIBRARY_PATH="$library_dir:$resolution" ./ordered
# Before it, the library's references to it have nothing to bind to.
link reversed -L"$resolution" -lwsa-sim-resolution "${package[@]}" && fail "the resolution library before -lwsanalytics linked"
grep -qF "undefined reference to \`libs_resolution_init'" reversed.log ||
    fail "the reversed link failed otherwise: $(cat reversed.log)"
exit 0
