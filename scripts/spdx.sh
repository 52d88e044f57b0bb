#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Puts the licence's SPDX line at the head of every source, script and build file of the
# tree that lacks it, in the file's own comment form and after a shebang line:
#
#   C (.c .h, templates .h.in) and linker version scripts (.map)   /* ... */
#   C++ (.cpp .cc .hpp)                                              // ...
#   CMake (CMakeLists.txt .cmake .cmake.in), pkg-config templates
#   (.pc.in), shell (.sh), Python (.py), and any file that starts
#   with a shebang (.ci/run, debian/rules)                           # ...
#
# Data (test fixtures, device descriptions, D-Bus policies and interface descriptions,
# suppression lists) and documents are left as they are.
#
#   scripts/spdx.sh           add the line where it is missing
#   scripts/spdx.sh --check   list the files that lack it; fails when there are any
set -euo pipefail
cd "$(dirname "$0")/.."

licence="GPL-2.0-or-later"
check=0
case "${1:-}" in
"") ;;
--check) check=1 ;;
*) echo "usage: scripts/spdx.sh [--check]" >&2; exit 2 ;;
esac

# The comment form of a file, or nothing when the file is not one we mark.
style() {
    case "$1" in
    *.c | *.h | *.h.in | *.map) echo c ;;
    *.cpp | *.cc | *.hpp) echo cxx ;;
    CMakeLists.txt | */CMakeLists.txt | *.cmake | *.cmake.in | *.pc.in | *.sh | *.py) echo hash ;;
    *) if [ "$(head -c 2 "$1")" = "#!" ]; then echo hash; fi ;;
    esac
}

lacking=()
# Tracked files and new ones not ignored, so the build folders never count.
while IFS= read -r -d '' file; do
    [ -f "$file" ] && [ ! -L "$file" ] || continue
    kind="$(style "$file")"
    [ -n "$kind" ] || continue
    head -n 5 "$file" | grep -q "SPDX-License-Identifier:" && continue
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
    chmod --reference="$file" "$tmp"
    mv "$tmp" "$file"
done < <(git ls-files -z --cached --others --exclude-standard)

if ((check)); then
    if ((${#lacking[@]})); then
        echo "spdx.sh: these files lack the line \"SPDX-License-Identifier: $licence\" (scripts/spdx.sh adds it):" >&2
        printf '  %s\n' "${lacking[@]}" >&2
        exit 1
    fi
    echo "spdx.sh: every source, script and build file carries its SPDX line"
elif ((${#lacking[@]})); then
    echo "spdx.sh: added the SPDX line to ${#lacking[@]} files"
fi
