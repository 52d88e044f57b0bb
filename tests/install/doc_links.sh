#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Every relative link of the Markdown documents in DIR leads to a file that is there, and
# so does every example they name (`examples/...`), which the documents hold beside them.
#
#   doc_links.sh DIR
set -euo pipefail
dir="$1"
broken=0
shopt -s nullglob
documents=("$dir"/*.md)
((${#documents[@]})) || { echo "doc_links.sh: no documents in $dir" >&2; exit 1; }
for document in "${documents[@]}"; do
    # Markdown links, [text](target), that name no scheme and no anchor of the same page.
    while IFS= read -r target; do
        target="${target%%#*}"
        [ -n "$target" ] || continue
        [[ "$target" =~ ^[a-z]+: ]] && continue
        if [ ! -e "$(dirname "$document")/$target" ]; then
            echo "doc_links.sh: $(basename "$document") links to $target, which is not in $dir" >&2
            broken=1
        fi
    done < <(grep -o '\](\([^)]*\))' "$document" | sed 's/^](\(.*\))$/\1/')
    while IFS= read -r example; do
        if [ ! -e "$(dirname "$document")/$example" ]; then
            echo "doc_links.sh: $(basename "$document") names $example, which is not in $dir" >&2
            broken=1
        fi
    done < <(grep -o '`examples/[^` ]*`' "$document" | tr -d '`' | sort -u)
done
exit "$broken"
