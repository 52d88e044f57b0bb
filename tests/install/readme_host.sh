#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the small host program (host_program.c, as host.c) exactly as the README's "A
# first host program" writes it: its command line, run in WORK/sh/ with `cc` standing for
# CC with CFLAGS and the warnings made errors; and its CMake lines, as a project's own,
# in WORK/cmake/ (with the version header's check beside them). The installed library is
# the one that PKG_CONFIG_PATH and CMAKE_PREFIX_PATH find. Leaves WORK/sh/host,
# WORK/cmake/build/host and WORK/cmake/build/version.
#
#   readme_host.sh SOURCE_DIR WORK CC CFLAGS
set -euo pipefail
source="$1" work="$2" cc="$3" cflags="$4"
fail() { echo "FAIL: $*" >&2; exit 1; }

section="$(sed -n '/^## A first host program$/,/^## /p' "$source/README.md")"
block() { sed -n "/^\`\`\`$1\$/,/^\`\`\`\$/p" <<<"$section" | sed '1d;$d'; }
commands="$(block sh)"
cmake_lines="$(block cmake)"
[ -n "$commands" ] || fail "the README's host section has no sh block"
[ -n "$cmake_lines" ] || fail "the README's host section has no cmake block"

mkdir -p "$work/bin" "$work/sh" "$work/cmake"
# The compiler by its path, so that the `cc` of the wrapper is never the wrapper itself.
cc="$(command -v "$cc")" || fail "no compiler $3"
# shellcheck disable=SC2016 # expanded by the wrapper
printf '#!/bin/sh\nexec %s %s -Wall -Wextra -Werror "$@"\n' "$cc" "$cflags" >"$work/bin/cc"
chmod +x "$work/bin/cc"
cp "$source/tests/install/host_program.c" "$work/sh/host.c"
(cd "$work/sh" && PATH="$work/bin:$PATH" bash -euo pipefail -c "$commands") ||
    fail "the README's command line did not build the host"

cp "$source/tests/install/host_program.c" "$work/cmake/host.c"
cp "$source/tests/install/version.c" "$work/cmake/version.c"
{
    echo "cmake_minimum_required(VERSION 3.22)"
    echo "project(host C)"
    echo "$cmake_lines"
    # The version header alone: prints the version these headers are of.
    echo "add_executable(version version.c)"
    echo "target_include_directories(version PRIVATE"
    echo "  \$<TARGET_PROPERTY:wsanalytics::wsanalytics,INTERFACE_INCLUDE_DIRECTORIES>)"
} >"$work/cmake/CMakeLists.txt"
cmake -S "$work/cmake" -B "$work/cmake/build" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$cflags -Wall -Wextra -Werror" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "the README's CMake lines did not configure"; }
cmake --build "$work/cmake/build" >>"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "the README's CMake lines did not build the host"; }
