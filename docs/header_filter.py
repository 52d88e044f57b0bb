#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# Shows a header's plain C comments to Doxygen as its own, for the API reference: the
# header's first comment describes the file; a "/* ---- Title ----" comment opens a
# section (a member group with that title and the comment's text) that lasts until the
# next one or the closing extern "C"; a comment at the start of a line documents what
# follows it, one after a declaration on its line documents that declaration. Texts in
# angle brackets (XML in the comments) are escaped so that Doxygen shows them as written.
# Prints the header so changed; the lines stay where they were.
#
#   header_filter.py HEADER
import re
import sys

SECTION = re.compile(r"^/\* -+ (.*?) -*$")
PLAIN = ("SPDX-License-Identifier", "clang-format")


def escape(text):
    for c in "\\<>@#":
        text = text.replace(c, "\\" + c)
    return text


def main():
    lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
    out = []
    described = False  # the file's own comment has been seen
    in_comment = section_text = False
    open_section = False
    for line in lines:
        if in_comment:
            end = "*/" in line
            body = escape(line.replace("*/", "")) + ("*/" if end else "")
            if end and section_text:
                body = body[:-2] + "*/ /** @{ */"
                section_text = False
            out.append(body)
            in_comment = not end
            continue
        section = SECTION.match(line)
        if section:
            prefix = "/** @} */ " if open_section else ""
            out.append(f"{prefix}/** @name {section.group(1)}")
            in_comment = section_text = open_section = True
            continue
        if line.startswith("#ifdef __cplusplus") and open_section:
            out.append("/** @} */ " + line)
            open_section = False
            continue
        if line.startswith("/*") and not any(p in line for p in PLAIN):
            # @file names a file when text follows it on its line.
            opener = "/** @file\n *" if not described else "/**"
            described = True
            rest = line[2:]
            end = "*/" in rest
            out.append(opener + escape(rest.replace("*/", "")) + ("*/" if end else ""))
            in_comment = not end
            continue
        trailing = re.match(r"^(\s*[^\s/*].*?)/\* (.*)\*/\s*$", line)
        if trailing and not line.lstrip().startswith("*"):
            out.append(f"{trailing.group(1)}/**< {escape(trailing.group(2))}*/")
            continue
        if trailing is None and re.match(r"^\s*[^\s/*].*?/\* ", line):
            # A comment after a declaration that goes on over the next lines.
            code, text = line.split("/* ", 1)
            out.append(f"{code}/**< {escape(text)}")
            in_comment = True
            continue
        out.append(line)
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
