#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Puts each source, script and build file's SPDX line at its head, in the file's own
# comment form and after a shebang line, with the licence of the folder it lies in:
#
#   LGPL-2.1-or-later   the library: src/, include/, cmake/ (the install set, the
#                       pkg-config and CMake package templates), data/dbus/ (its bus
#                       policy and interface description), docs/ and the top
#                       CMakeLists.txt
#   MIT                 data/host/, data/kit/: what a host program copies or compiles into
#                       its own build (the host template, the gSOAP glue helpers, the
#                       analytics kit)
#   GPL-2.0-or-later    everything else: the stand-ins of sim/, tests/, bench/, fuzz/,
#                       examples/, scripts/, debian/, .ci/
#
# Comment forms:
#   C (.c .h, templates .h.in) and linker version scripts (.map)   /* ... */
#   C++ (.cpp .cc .hpp)                                              // ...
#   CMake (CMakeLists.txt .cmake .cmake.in), pkg-config templates
#   (.pc.in), shell (.sh .sh.in), Python (.py), Doxygen files (Doxyfile.in),
#   and any file that starts with a shebang (.ci/run, debian/rules)  # ...
#
# Data (test fixtures, device descriptions, D-Bus policies and interface descriptions,
# suppression lists) and documents are left as they are.
#
#   scripts/spdx.sh           add the line where it is missing, put the folder's licence
#                             in a line that names another one
#   scripts/spdx.sh --check   list the files whose line is missing or names another
#                             licence than their folder's; fails when there are any
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
"") ;;
--check) check=1 ;;
*) echo "usage: scripts/spdx.sh [--check]" >&2; exit 2 ;;
esac

# The licence of a file, by the folder it lies in.
licence_of() {
    case "$1" in
    data/host/* | data/kit/*) echo MIT ;;
    src/* | include/* | cmake/* | docs/* | data/dbus/* | CMakeLists.txt) echo LGPL-2.1-or-later ;;
    *) echo GPL-2.0-or-later ;;
    esac
}

# The comment form of a file, or nothing when the file is not one we mark.
style() {
    case "$1" in
    *.c | *.h | *.h.in | *.map) echo c ;;
    *.cpp | *.cc | *.hpp) echo cxx ;;
    CMakeLists.txt | */CMakeLists.txt | *.cmake | *.cmake.in | *.pc.in | *.sh | *.sh.in | *.py | Doxyfile.in | */Doxyfile.in) echo hash ;;
    *) if [ "$(head -c 2 "$1")" = "#!" ]; then echo hash; fi ;;
    esac
}

lacking=()
wrong=()
# Tracked files and new ones not ignored, so the build folders never count.
while IFS= read -r -d '' file; do
    [ -f "$file" ] && [ ! -L "$file" ] || continue
    kind="$(style "$file")"
    [ -n "$kind" ] || continue
    licence="$(licence_of "$file")"
    found="$(head -n 5 "$file" | grep -m 1 -o 'SPDX-License-Identifier: [A-Za-z0-9.+-]*' || true)"
    [ "$found" = "SPDX-License-Identifier: $licence" ] && continue
    if [ -n "$found" ]; then
        wrong+=("$file (${found#SPDX-License-Identifier: }, not $licence)")
        ((check)) && continue
        # Only the identifier changes: the comment form and the rest stay.
        tmp="$(mktemp "$file.spdx.XXXXXX")"
        sed "1,5s/SPDX-License-Identifier: [A-Za-z0-9.+-]*/SPDX-License-Identifier: $licence/" "$file" >"$tmp"
    else
        lacking+=("$file")
        ((check)) && continue
        case "$kind" in
        c) line="/* SPDX-License-Identifier: $licence */" ;;
        cxx) line="// SPDX-License-Identifier: $licence" ;;
        hash) line="# SPDX-License-Identifier: $licence" ;;
        esac
        tmp="$(mktemp "$file.spdx.XXXXXX")"
        if [ "$(head -c 2 "$file")" = "#!" ]; then
            { head -n 1 "$file"; echo "$line"; tail -n +2 "$file"; } >"$tmp"
        else
            { echo "$line"; cat "$file"; } >"$tmp"
        fi
    fi
    chmod --reference="$file" "$tmp"
    mv "$tmp" "$file"
done < <(git ls-files -z --cached --others --exclude-standard)

if ((check)); then
    if ((${#lacking[@]} + ${#wrong[@]})); then
        if ((${#lacking[@]})); then
            echo "spdx.sh: these files lack their SPDX line (scripts/spdx.sh adds it):" >&2
            printf '  %s\n' "${lacking[@]}" >&2
        fi
        if ((${#wrong[@]})); then
            echo "spdx.sh: these files name another licence than their folder's (scripts/spdx.sh mends it):" >&2
            printf '  %s\n' "${wrong[@]}" >&2
        fi
        exit 1
    fi
    echo "spdx.sh: every source, script and build file carries its folder's SPDX line"
else
    ((${#lacking[@]} == 0)) || echo "spdx.sh: added the SPDX line to ${#lacking[@]} files"
    ((${#wrong[@]} == 0)) || echo "spdx.sh: put the folder's licence in ${#wrong[@]} files"
fi
