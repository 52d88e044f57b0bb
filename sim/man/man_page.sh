#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Writes a program's manual page from its own --help with help2man, so that the two
# cannot drift: the name line is the summary that --help gives after " - " on the line
# after "Usage:", or SUMMARY when it gives none. PROGRAM may be more than one word (an emulator and
# the program, when cross-building).
#
#   man_page.sh OUTPUT VERSION SUMMARY PROGRAM...
set -eu
output="$1" version="$2" summary="$3"
shift 3
help="$("$@" --help)"
name="$(printf '%s\n' "$help" | sed -n '/^Usage:$/{n;s/^ *[^ ][^ ]* .* - //p;}' | head -n 1)"
[ -n "$name" ] || name="$summary"
help2man --no-info --no-discard-stderr --section=1 --version-string="$version" --name="$name" \
    --output="$output.tmp" "$*"
mv "$output.tmp" "$output"
