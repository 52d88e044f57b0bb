#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Cross-builds the library for arm64 into build-arm64/ with Debian's cross toolchain
# (cmake/toolchains/aarch64-linux-gnu.cmake), checks that it is an AArch64 object, and
# runs the rule list and memory stream tests and one private-bus test under qemu-user;
# a native dbus-daemon serves the emulated test processes. Nothing built for the target
# runs during the build: ctest discovers the tests when it runs them. Then the Debian
# packages for arm64 (dpkg-buildpackage -a arm64, scripts/packages.sh --host-arch arm64),
# installed side by side with the build machine's of build-deb/ (scripts/packages.sh
# first), and the README's host program cross-built against them.
#
#   scripts/cross.sh [BUILD_DIR]    (scripts/setup.sh --for cross,package installs what it
#                                    needs)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-arm64}"
jobs="$(nproc)"

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DWSA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target wsanalytics memory_stream_test rule_list_test service_test

machine="$(readelf -h "$build/src/libwsanalytics.so.1" | sed -n 's/^ *Machine: *//p')"
echo "cross.sh: libwsanalytics.so.1 is built for $machine"
[ "$machine" = AArch64 ] || { echo "cross.sh: expected AArch64" >&2; exit 1; }

# Only these executables are built, so only their tests are selected; ctest notes the
# others as not built, which says nothing here.
(cd "$build" && ctest -j "$jobs" --timeout 300 --output-on-failure --no-tests=error \
    -R '^(MemoryStreams|RuleLists|RuleProviderInterface)\.|^Lifecycle\.OwnsTheNameAndExportsTheObject$' 2>&1 |
    grep -v '_NOT_BUILT' ; exit "${PIPESTATUS[0]}")

# The Debian packages for arm64, every one with the same files as the build machine's,
# and the Multi-Arch: same ones installable beside them.
scripts/packages.sh --host-arch arm64
