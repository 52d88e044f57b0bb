#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# Shows a header's plain C comments to Doxygen as its own, for the API reference: the
# header's first comment describes the file; a "/* ---- Title ----" comment opens a
# section (a group, one page of the reference and one manual page, with that title and
# the comment's text) that lasts until the next one or the closing extern "C"; a comment
# at the start of a line documents what follows it, one after a declaration on its line
# documents that declaration. Texts in angle brackets (XML in the comments) are escaped
# so that Doxygen shows them as written. wsanalytics.h's first comment is also the
# reference's main page, which lists the sections in the header's order. Prints the
# header so changed; the lines stay where they were (the main page comes after the last).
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


def group_id(title):
    """The section's name as a group, and so as its manual page: wsanalytics-rule-cache."""
    return "wsanalytics-" + re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")


MAIN_PAGE_END = """
 *
 * The header's sections, in its order, each a page of this reference and a manual page
 * of section 3 (man 3 wsanalytics-rule-cache; every function, variable and type has a
 * manual page that leads to its section's, man 3 analytics_init_dbus):
{sections}
 *
 * wsanalytics-host.h describes the functions the library expects from its host, and
 * wsanalytics-version.h gives the version. The guides (README.md, architecture.md,
 * rule-providers.md) and the D-Bus reference of both interfaces (dbus/) lie beside this
 * reference, in the package's documentation folder.
 */"""


def main():
    lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
    main_page = sys.argv[1].endswith("/wsanalytics.h")
    first_comment = []  # the file's own comment, for the main page
    sections = []
    out = []
    described = False  # the file's own comment has been seen
    in_comment = section_text = False
    open_section = False
    collecting = False  # reading the file's own comment
    for line in lines:
        if in_comment:
            end = "*/" in line
            body = escape(line.replace("*/", "")) + ("*/" if end else "")
            if end and section_text:
                body = body[:-2] + "*/ /** @{ */"
                section_text = False
            if collecting:
                first_comment.append(escape(line.replace("*/", "")))
                collecting = not end
            out.append(body)
            in_comment = not end
            continue
        section = SECTION.match(line)
        if section:
            prefix = "/** @} */ " if open_section else ""
            title = section.group(1)
            sections.append((group_id(title), title))
            out.append(f"{prefix}/** @defgroup {group_id(title)} {title}")
            in_comment = section_text = open_section = True
            continue
        if line.startswith("#ifdef __cplusplus") and open_section:
            out.append("/** @} */ " + line)
            open_section = False
            continue
        if line.startswith("/*") and not any(p in line for p in PLAIN):
            # @file names a file when text follows it on its line.
            opener = "/** @file\n *" if not described else "/**"
            collecting = not described
            described = True
            rest = line[2:]
            end = "*/" in rest
            out.append(opener + escape(rest.replace("*/", "")) + ("*/" if end else ""))
            in_comment = not end
            continue
        if line.startswith("#"):
            # A preprocessor line's comment (#endif /* GUARD */) documents nothing.
            out.append(line)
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
    if main_page:
        listed = "\n".join(f" * - @ref {name} \"{title}\"" for name, title in sections)
        out.append("/** @mainpage libwsanalytics\n" + "\n".join(first_comment).rstrip()
                   + MAIN_PAGE_END.format(sections=listed))
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
