#!/usr/bin/env python3
"""Doxygen input filter for the public headers: reads their plain comments as
documentation, so the headers keep one comment style for readers of the
source and of the reference.

  - the comment opening the file describes the file;
  - a banner (dash line, title, dash line) opens a member group with that
    title; a comment right after it that does not touch a declaration is the
    group's text (the family's thread rules);
  - a comment directly above a declaration documents it; declarations that
    follow it without a blank line or comment of their own share it;
  - a comment after a field, value or macro on its line documents that line.

Line numbers are kept, so Doxygen's messages point at the header's lines."""
import re
import sys

DASHES = re.compile(r"^\s*/\*\s*-{10,}\s*\*/\s*$")
BANNER_TITLE = re.compile(r"^\s*/\*\s*(.*?)\s*\*/\s*$")
TRAILING = re.compile(r"^(\s*\S.*?)/\*(?![*!])(.*)\*/\s*$")
DECL_NAME = [
    re.compile(r"^\s*#\s*define\s+(\w+)"),
    re.compile(r"^\s*typedef\b.*\(\s*\*\s*(\w+)\s*\)\s*\("),  # function pointer type
    re.compile(r"^\s*typedef\s+(?:struct|union|enum)\s+\w+\s+(\w+)\s*;"),
    re.compile(r"^(?!\s*typedef).*?\b(\w+)\s*\("),  # function
    re.compile(r"^.*?\b(\w+)\s*(?:\[[^\]]*\])?\s*;"),  # variable
]


def decl_name(line):
    for rx in DECL_NAME:
        m = rx.match(line)
        if m:
            return m.group(1)
    return None


def is_decl_start(line):
    s = line.strip()
    return bool(s) and not s.startswith(("/*", "*", "//", "}", "#if", "#endif", "#else", "#include",
                                         "extern", "#ifdef", "#ifndef", "#elif"))


def main(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    out = list(lines)
    n = len(lines)
    i = 0
    group_open = False
    first_comment = True
    depth = 0  # brace depth: inside a record, comments document fields
    while i < n:
        line = lines[i]
        # Banner: three lines.
        if DASHES.match(line) and i + 2 < n and DASHES.match(lines[i + 2]):
            title = BANNER_TITLE.match(lines[i + 1]).group(1)
            out[i] = ("/** @} */ " if group_open else "") + "/** \\name " + title
            out[i + 1] = ""
            out[i + 2] = " */ /** @{ */"
            group_open = True
            j = i + 3
            # The family's own text, when it is a comment that is not glued
            # to a declaration: it joins the group's description.
            if j < n and lines[j].lstrip().startswith("/*"):
                k = j
                while "*/" not in lines[k]:
                    k += 1
                if k + 1 < n and not is_decl_start(lines[k + 1]):
                    out[i + 2] = ""
                    out[j] = lines[j].replace("/*", " *", 1)
                    out[k] = lines[k].replace("*/", "*/ /** @{ */")
                    i = k + 1
                    continue
            i += 3
            continue
        stripped = line.lstrip()
        if stripped.startswith("/*") and not stripped.startswith(("/**", "/*!")):
            k = i
            while "*/" not in lines[k]:
                k += 1
            if first_comment:
                out[i] = line.replace("/*", "/** \\file", 1)
                first_comment = False
            elif k + 1 < n and is_decl_start(lines[k + 1]):
                out[i] = line.replace("/*", "/**", 1)
                # Following declarations without a comment of their own
                # share this one.
                m = k + 1
                first = None
                while m < n and is_decl_start(lines[m]) and depth == 0:
                    name = decl_name(lines[m])
                    if first is None:
                        first = name
                    elif name and not TRAILING.match(lines[m]):
                        out[m] = "/** \\copydoc " + first + " */ " + out[m]
                    # skip the continuation lines of a declaration
                    while m < n and not re.search(r"[;{]\s*(/\*.*\*/)?\s*$", lines[m]) \
                            and not lines[m].lstrip().startswith("#"):
                        m += 1
                    if m < n and lines[m].rstrip().endswith("{"):
                        break
                    m += 1
            i = k + 1
            continue
        first_comment = first_comment and not stripped
        t = TRAILING.match(line)
        if t and not stripped.startswith("/*"):
            out[i] = t.group(1) + "/**<" + t.group(2) + "*/"
        if not stripped.startswith('extern "C"'):
            depth = max(0, depth + line.count("{") - line.count("}"))
        i += 1
    if group_open:
        # Close the last group before the closing extern "C" block.
        for j in range(n - 1, -1, -1):
            if out[j].startswith("#ifdef __cplusplus"):
                out[j] = "/** @} */ " + out[j]
                break
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
