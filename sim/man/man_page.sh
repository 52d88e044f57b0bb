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
# A usage line that goes on over the next ones (they start with blanks and "[") is one
# line to help2man, so that the SYNOPSIS keeps it in one piece.
help="$("$@" --help | sed -e ':a' -e '$!N' -e 's/\n  *\[/ [/;ta' -e 'P;D')"
name="$(printf '%s\n' "$help" | sed -n '/^Usage:$/{n;s/^ *[^ ][^ ]* .* - //p;}' | head -n 1)"
[ -n "$name" ] || name="$summary"
# help2man reads the text from a program of the same name that prints it.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for last; do :; done
program="$work/$(basename "$last")"
printf '%s\n' "$help" >"$work/help"
printf '#!/bin/sh\ncat "%s"\n' "$work/help" >"$program"
chmod +x "$program"
help2man --no-info --no-discard-stderr --section=1 --version-string="$version" --name="$name" \
    --output="$output.tmp" "$program"
mv "$output.tmp" "$output"
