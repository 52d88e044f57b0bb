#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# `man 3 NAME` finds a page for every function and variable that HEADER declares, and
# `man 3 wsanalytics-rule-cache` the rule cache's section, from the manual pages in MANDIR;
# on its section's page every function and variable has a text of its own (the line
# under its declaration).
#
#   man_pages.sh HEADER MANDIR
set -euo pipefail
header="$1" mandir="$2"
names="$(sed -n -e 's/^WSA_EXPORT extern [^;]*[ *]\([a-z_][a-z0-9_]*\);.*/\1/p' \
    -e 's/^WSA_EXPORT [^(]*[ *]\([a-z_][a-z0-9_]*\)(.*/\1/p' "$header")"
[ "$(wc -l <<<"$names")" -gt 50 ] || { echo "man_pages.sh: too few names in $header" >&2; exit 1; }
missing=0
for name in $names wsanalytics-rule-cache; do
    page="$(MANPATH="$mandir" MANWIDTH=250 man -P cat 3 "$name" 2>/dev/null)" || true
    if ! grep -q "$name" <<<"$page"; then
        echo "man_pages.sh: man 3 $name finds nothing in $mandir" >&2
        missing=1
    elif [ "$name" != wsanalytics-rule-cache ] &&
        ! awk -v name="$name" 'declared && /^           [^ ]/ { found = 1 }
            { declared = ($0 ~ "^       .*[ *]" name "( \\(|$)") }
            END { exit !found }' <<<"$page"; then
        echo "man_pages.sh: $name has no text of its own on its section's page" >&2
        missing=1
    fi
done
exit "$missing"
