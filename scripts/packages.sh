#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian packages from a copy of the tree under build-deb/ and checks them:
# lintian (errors and warnings fail; there are no overrides), each package's file list
# against tests/packages/PACKAGE.files, the library's SONAME and shlibs, the simulated
# camera's dependencies, the installed documents' links, and a host program built as the
# README writes it (with pkg-config and with the CMake package) against the packages'
# files extracted into a temporary folder, run on a private system bus whose only policy
# is the package's; then the simulated camera from the extracted packages.
#
#   scripts/packages.sh                  build and check
#   scripts/packages.sh --update         build, then rewrite tests/packages/*.files
#   scripts/packages.sh --host-arch ARCH cross-build for ARCH into build-deb-ARCH/ and check
#                                        what the build machine can: lintian, the file
#                                        lists, the SONAME and the objects' machine
set -euo pipefail
cd "$(dirname "$0")/.."
source="$PWD"
update=0
host_arch=""
case "${1:-}" in
"") ;;
--update) update=1 ;;
--host-arch) host_arch="${2:?--host-arch needs an architecture}" ;;
*) echo "usage: scripts/packages.sh [--update | --host-arch ARCH]" >&2; exit 2 ;;
esac
# The architecture the packages are for: the build machine's, or a cross build's.
build_arch="$(dpkg-architecture -q DEB_BUILD_ARCH)"
arch="${host_arch:-$build_arch}"
query() { dpkg-architecture -a "$arch" -q "$1" 2>/dev/null; }

out="$source/build-deb"
[ -z "$host_arch" ] || out="$source/build-deb-$host_arch"
tmp=""
camera=""
cleanup() {
    if [ -n "$camera" ]; then "$camera" down >/dev/null 2>&1 || true; fi
    if [ -n "$tmp" ]; then rm -rf "$tmp"; fi
}
trap cleanup EXIT
fail() { echo "packages.sh: $*" >&2; exit 1; }

# dpkg-buildpackage writes the packages beside the source folder: a copy of the tree (its
# files, not its build folders) keeps them inside build-deb/.
rm -rf "$out"
mkdir -p "$out/src"
git ls-files -z --cached --others --exclude-standard | tar -cf - --null -T - | tar -xf - -C "$out/src"
# What the packages were built from, so that a cross build installs its packages beside
# the build machine's of the same tree only.
tree="$(cd "$out/src" && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)"
echo "$tree" >"$out/tree.sha256"
version="$(cd "$out/src" && dpkg-parsechangelog -S Version)"
triplet="$(query DEB_HOST_MULTIARCH)"
cross=()
[ "$arch" = "$build_arch" ] || cross=(-a "$arch")
echo "packages.sh: dpkg-buildpackage ${cross[*]} -us -uc -b (log: ${out#"$source/"}/build.log)"
(cd "$out/src" && dpkg-buildpackage "${cross[@]}" -us -uc -b -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}") \
    >"$out/build.log" 2>&1 || { tail -n 40 "$out/build.log"; fail "dpkg-buildpackage failed"; }
# The library and the stand-ins build with none of the test packages: the package build
# never looked for them.
cache="$out/src/obj-$(query DEB_HOST_GNU_TYPE)/CMakeCache.txt"
if grep -E '^(GTest|benchmark)_DIR:' "$cache"; then fail "the package build looked for a test package"; fi
changes="$out/libwsanalytics_${version}_${arch}.changes"
packages=(libwsanalytics1 libwsanalytics-dev wsanalytics-sim libwsanalytics-doc)
deb() { # PACKAGE: its file; the documents are for every architecture
    if [ "$1" = libwsanalytics-doc ]; then echo "$out/${1}_${version}_all.deb"; else echo "$out/${1}_${version}_${arch}.deb"; fi
}

echo "packages.sh: lintian"
lintian --fail-on error,warning --info "$changes" 2>&1 | grep -v '^running with root privileges' ||
    [ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian reports errors or warnings"

# File lists, with the multiarch triplet written as @TRIPLET@ so one list fits every
# architecture, and Doxygen's page of the headers' folder as dir_@HASH@.html (Doxygen
# names it by a hash of the folder's path in the build tree).
for package in "${packages[@]}"; do
    list="tests/packages/$package.files"
    actual="$(dpkg-deb --fsys-tarfile "$(deb "$package")" | tar -t | sed -e 's|^\./|/|' -e "s|$triplet|@TRIPLET@|g" \
        -e 's|/api/dir_[0-9a-f]*\.html$|/api/dir_@HASH@.html|' |
        grep -v '/$' | sort)"
    if ((update)); then
        printf '%s\n' "$actual" >"$list"
        echo "packages.sh: wrote $list"
    elif ! diff -u "$list" <(printf '%s\n' "$actual"); then
        fail "$package's files differ from $list (scripts/packages.sh --update rewrites it)"
    fi
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/wsa-packages.XXXXXX")"
root="$tmp/root"
for package in "${packages[@]}"; do
    dpkg-deb -x "$(deb "$package")" "$root"
done
lib="$root/usr/lib/$triplet"

# No installed file names a folder of the build machine (the tree's copy, its build
# folder): the packages are the same from whatever folder they are built.
if grep -rlaF -e "$source/" -e "$out/" "$root"; then fail "these installed files name the build's folders"; fi

# The SONAME, and the shlibs entry that makes a program's package depend on this one.
objdump -p "$lib/libwsanalytics.so.1" | grep -Eq 'SONAME +libwsanalytics\.so\.1$' ||
    fail "the SONAME is not libwsanalytics.so.1"
if [ "$arch" != "$build_arch" ]; then
    machine="$(readelf -h "$lib/libwsanalytics.so.1" | sed -n 's/^ *Machine: *//p')"
    for program in "$root"/usr/bin/*; do
        [ "$(head -c 4 "$program")" = $'\x7fELF' ] || continue
        [ "$(readelf -h "$program" | sed -n 's/^ *Machine: *//p')" = "$machine" ] ||
            fail "$(basename "$program") is not built for $machine"
    done
    # The Multi-Arch: same packages install beside the build machine's, as an integrator
    # who cross-builds has them: every file both install is the same. Then the README's
    # host program cross-builds against the pair.
    native="$source/build-deb"
    [ "$(cat "$native/tree.sha256" 2>/dev/null)" = "$tree" ] ||
        fail "build-deb/ holds no $build_arch packages of this tree to install beside: scripts/packages.sh first"
    dpkg_root="$tmp/dpkg-root"
    mkdir -p "$dpkg_root/var/lib/dpkg/updates" "$dpkg_root/var/lib/dpkg/info"
    touch "$dpkg_root/var/lib/dpkg/status"
    dpkg_in_root() { dpkg --root="$dpkg_root" --force-not-root --force-script-chrootless --force-depends "$@"; }
    dpkg_in_root --add-architecture "$arch"
    dpkg_in_root -i "$native/libwsanalytics1_${version}_${build_arch}.deb" "$(deb libwsanalytics1)" \
        "$native/libwsanalytics-dev_${version}_${build_arch}.deb" "$(deb libwsanalytics-dev)" \
        >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "the $arch packages do not install beside the $build_arch ones"; }
    echo "packages.sh: libwsanalytics1 and libwsanalytics-dev for $build_arch and $arch install side by side"
    cross_cc="$(query DEB_HOST_GNU_TYPE)-gcc"
    if command -v "$cross_cc" >/dev/null; then
        PKG_CONFIG_PATH="$dpkg_root/usr/lib/$triplet/pkgconfig" \
            PKG_CONFIG_LIBDIR="/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig" \
            CMAKE_PREFIX_PATH="$dpkg_root/usr" \
            tests/install/readme_host.sh "$source" "$tmp/readme" "$cross_cc" "" ||
            fail "the README's host did not cross-build against the side-by-side packages"
        for host in "$tmp/readme/sh/host" "$tmp/readme/cmake/build/host"; do
            [ "$(readelf -h "$host" | sed -n 's/^ *Machine: *//p')" = "$machine" ] ||
                fail "$host is not built for $machine"
        done
        echo "packages.sh: the README's host cross-builds for $machine against them"
    fi
    echo "packages.sh: the $arch packages check out (built for $machine; the build machine runs none of it)"
    exit 0
fi
shlibs="$(dpkg-deb --info "$(deb libwsanalytics1)" shlibs)"
[ "$shlibs" = "libwsanalytics 1 libwsanalytics1 (>= $version)" ] || fail "unexpected shlibs: $shlibs"
depends="$(dpkg-deb -f "$(deb wsanalytics-sim)" Depends)"
[[ "$depends" == *"libwsanalytics1 (= $version)"* ]] || fail "wsanalytics-sim does not depend on this library: $depends"
# What the simulated camera runs comes from packages that wsanalytics-sim depends on (or
# that every system has).
for program in dbus-daemon gdbus setsid; do
    owner="$(dpkg -S "$(command -v "$program")" 2>/dev/null | cut -d: -f1 | head -n 1)"
    [ -n "$owner" ] || fail "no package holds $program"
    essential="$(dpkg-query -W -f='${Essential}' "$owner" 2>/dev/null || true)"
    [ "$essential" = yes ] || [[ ", $depends," == *", $owner"[\ ,]* ]] ||
        fail "wsa-sim-camera runs $program, from $owner, which wsanalytics-sim does not depend on: $depends"
done

# The documents' links work where they are installed, and man 3 finds the library's
# functions.
tests/install/doc_links.sh "$root/usr/share/doc/libwsanalytics-doc" || fail "an installed document links to nothing"
tests/install/man_pages.sh "$root/usr/include/wsanalytics/wsanalytics.h" "$root/usr/share/man" ||
    fail "a function of the library has no manual page"

# The small host program from the extracted files, exactly as the README writes it: with
# its command line (pkg-config) and with its CMake lines (which also build the version
# header's check).
echo "packages.sh: host programs against the extracted packages"
export PKG_CONFIG_PATH="$lib/pkgconfig"
export CMAKE_PREFIX_PATH="$root/usr"
tests/install/readme_host.sh "$source" "$tmp/readme" cc "" || fail "the README's host did not build"
hosts=("$tmp/readme/sh/host" "$tmp/readme/cmake/build/host")
for host in "${hosts[@]}"; do
    [[ "$(LD_LIBRARY_PATH="$lib" ldd "$host")" == *"$lib/libwsanalytics.so.1 "* ]] ||
        fail "$host does not use the extracted library"
done
[ "$("$tmp/readme/cmake/build/version")" = "$version ${version//./.}" ] ||
    fail "the version header says $("$tmp/readme/cmake/build/version")"

# The simulated camera from the extracted packages alone: up, a console, down.
camera="$root/usr/bin/wsa-sim-camera"
export WSA_SIM_CAMERA_DIR="$tmp/camera"
up="$("$camera" up --reference 2>"$tmp/camera-up.log")" || { cat "$tmp/camera-up.log"; fail "wsa-sim-camera up failed"; }
out="$(eval "$up" && "$camera" console 'wait-types 2' 2>&1)"
"$camera" down 2>/dev/null || fail "wsa-sim-camera down failed"
camera=""
[ "$out" = "wsa-host: attached to analytics from $lib/libwsanalytics.so.1; the end of the input or quit detaches, the library goes on
2 rule types registered" ] || fail "the packages' camera: $out"
# Run on a private system bus whose only policy is the package's: it lets root own the
# service name, as the host daemon runs on a device.
if [ "$(id -u)" -ne 0 ]; then
    echo "packages.sh: not root, the host program is built but not run"
    exit 0
fi
tests/install/hosts_on_device_bus.sh "$source" "$root/usr/share/dbus-1/system.d" "$lib" "${hosts[@]}" ||
    fail "the hosts did not run on the device's bus"
# The README's own host on a private bus, from the packages' files, and refused its name.
tests/install/private_bus_recipe.sh "$source" "$root/usr" "$lib" "$tmp/readme/sh/host" ||
    fail "the README's private-bus recipe did not run from the packages"
echo "packages.sh: the packages check out"
