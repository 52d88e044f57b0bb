#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Guards the library's ABI with libabigail. The recorded ABI, abi/libwsanalytics.so.1.abi,
# is an abidw dump of the library's exported functions and variables with every type of
# the public headers, reachable or not (so MemoryStream counts too).
#
#   scripts/abi.sh [--build DIR]              compare the built library with the record:
#                                             fails on a removed or changed function or
#                                             variable, or a changed record layout
#                                             (RuleConfig, RuleProvider, ModuleConfig,
#                                             MemoryStream, ...); added names pass
#   scripts/abi.sh [--build DIR] --update     rewrite the record from the built library
#   scripts/abi.sh --self-test                make deliberate incompatible changes in a
#                                             scratch copy and expect each to fail
#
# DIR defaults to build-abi/, configured here for the library alone when it has none;
# a RelWithDebInfo build with GCC (as scripts/setup.sh makes) is what the record is of.
set -euo pipefail
cd "$(dirname "$0")/.."
source="$PWD"
record="$source/abi/libwsanalytics.so.1.abi"
suppressions="$source/abi/wsanalytics.abignore"

build="build-abi"
mode=check
while (($#)); do
    case "$1" in
    --build) build="${2:?--build needs a folder}"; shift ;;
    --update) mode=update ;;
    --self-test) mode=self-test ;;
    *) echo "usage: scripts/abi.sh [--build DIR] [--update | --self-test]" >&2; exit 2 ;;
    esac
    shift
done

# The library of a build folder, built (configured for the library alone if new).
library_of() {
    local dir="$1" src="$2"
    mkdir -p "$dir"
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
            -DWSA_BUILD_BENCH=OFF -DWSA_BUILD_SIM=OFF >"$dir/abi-build.log" 2>&1 ||
            { cat "$dir/abi-build.log" >&2; return 1; }
    fi
    cmake --build "$dir" -j "$(nproc)" --target wsanalytics >"$dir/abi-build.log" 2>&1 ||
        { cat "$dir/abi-build.log" >&2; return 1; }
    echo "$dir/src/libwsanalytics.so.1"
}

# abidw of a library against the public headers of the tree it was built from. No paths
# of this machine go into the dump.
dump() {
    local library="$1" src="$2" dir="$3" out="$4"
    abidw --no-corpus-path --no-comp-dir-path --no-show-locs --load-all-types \
        --drop-private-types --headers-dir "$src/include" \
        --header-file "$dir/src/binding/analytics-binding.h" --out-file "$out" "$library"
    # abidw keeps each translation unit's path, which abidiff does not compare: make it
    # relative to the tree and the build folder.
    sed -i -e "s|path='$(cd "$dir" && pwd)/|path='BUILD/|g" -e "s|path='$src/|path='|g" "$out"
}

# abidiff's exit status: 0 the same, bit 4 a change, bit 8 an incompatible change, bits 1
# and 2 an error of the tool. Added functions and variables are compatible.
compare() {
    local current="$1" report="$2"
    local status=0
    abidiff --no-added-syms --non-reachable-types --suppressions "$suppressions" \
        "$record" "$current" >"$report" 2>&1 || status=$?
    return "$status"
}

case "$mode" in
update)
    library="$(library_of "$build" "$source")"
    dump "$library" "$source" "$build" "$record"
    echo "abi.sh: recorded the ABI of $library in abi/$(basename "$record")"
    ;;
check)
    library="$(library_of "$build" "$source")"
    dump "$library" "$source" "$build" "$build/libwsanalytics.so.1.abi"
    if ! compare "$build/libwsanalytics.so.1.abi" "$build/abidiff.txt"; then
        cat "$build/abidiff.txt"
        echo "abi.sh: the ABI differs from abi/$(basename "$record") (an intended change: bump the" \
            "SONAME or add a version node, then scripts/abi.sh --update)" >&2
        exit 1
    fi
    echo "abi.sh: the ABI matches abi/$(basename "$record")"
    ;;
self-test)
    # One scratch copy of the tree, changed case by case and built incrementally.
    scratch="$source/build-abi-selftest"
    rm -rf "$scratch"
    mkdir -p "$scratch/src"
    git ls-files -z --cached --others --exclude-standard | tar -cf - --null -T - | tar -xf - -C "$scratch/src"
    # name | file | sed expression | a word the report must name
    cases=(
        "a field added inside RuleConfig|include/wsanalytics.h|0,/^    gint32 channel; /s//    gint32 channel; gint32 added; /|RuleConfig"
        "a field of MemoryStream narrowed|include/wsanalytics.h|s/^    guint64 size; /    guint32 size; /|MemoryStream"
        "two fields of ModuleConfig swapped|include/wsanalytics.h|s/^\(    gchar \*name; \)\( \/\* the module type.*\)$/    gchar *token;\2/;s/^\(    gchar \*token; \)\(\/\* the instance.*\)$/    gchar *name; \2/|ModuleConfig"
        "an exported function removed|src/wsanalytics.map|s/ print_rule_config;//|print_rule_config"
    )
    failed=0
    for entry in "${cases[@]}"; do
        IFS='|' read -r name file expression word <<<"$entry"
        cp "$source/$file" "$scratch/src/$file"
        sed -i "$expression" "$scratch/src/$file"
        if cmp -s "$source/$file" "$scratch/src/$file"; then
            echo "abi.sh: self-test \"$name\": the change did not apply to $file" >&2
            failed=1
            continue
        fi
        library="$(library_of "$scratch/build" "$scratch/src")"
        dump "$library" "$scratch/src" "$scratch/build" "$scratch/current.abi"
        status=0
        compare "$scratch/current.abi" "$scratch/report.txt" || status=$?
        if ((status & 3)) || ((status == 0)) || ! grep -q "$word" "$scratch/report.txt"; then
            echo "abi.sh: self-test \"$name\": abidiff gave $status, expected a change naming $word" >&2
            cat "$scratch/report.txt" >&2
            failed=1
        else
            echo "abi.sh: self-test \"$name\": red, as it should be (abidiff $status)"
        fi
        cp "$source/$file" "$scratch/src/$file"
    done
    ((failed == 0)) || exit 1
    rm -rf "$scratch"
    ;;
esac
