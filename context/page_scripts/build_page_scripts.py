#!/usr/bin/env python3
"""Turns the readable page scripts into their one-line form and writes the C++ source that
holds them as constant texts.

Usage: build_page_scripts.py --out page_scripts.cpp script.js...

The scripts are written so that joining their lines cannot change what they mean: every
statement ends with a semicolon, there are no regular-expression or template literals (a
division is written "a / b"), and no line ends right after return, throw, break, continue,
yield or async, nor starts with ++ or --. This tool checks those rules instead of trusting
them, and fails the build with the file and line when one is broken. Comments are dropped,
and runs of blanks and line breaks become one blank where two tokens would otherwise fuse,
or nothing.
"""

import argparse
import os
import sys

WORD = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$")

# After these words a line break ends the statement (the grammar's restricted productions),
# so a joined line would mean something else.
RESTRICTED = {"return", "throw", "break", "continue", "yield", "async"}

# A "/" after one of these tokens would begin a regular-expression literal, not a division.
REGEX_BEFORE_PUNCT = set("(,=:[!&|?{};+-*%<>~^")
REGEX_BEFORE_WORDS = {"return", "typeof", "instanceof", "in", "of", "new", "delete", "void", "throw",
                      "case", "do", "else", "yield", "await"}


class ScriptError(Exception):
    def __init__(self, path, line, message):
        super().__init__(f"{path}:{line}: {message}")


def minify(source, path):
    out = []
    last = ""          # the previous token
    pending = None     # None, " " (blanks) or "\n" (a line break) since the previous token
    line = 1
    i = 0
    n = len(source)

    def emit(token):
        nonlocal last, pending
        if pending is not None and out:
            if pending == "\n":
                if last in RESTRICTED:
                    raise ScriptError(path, line, f"a line break after '{last}' ends the statement")
                if token in ("++", "--"):
                    raise ScriptError(path, line, f"a line that starts with '{token}'")
            a, b = out[-1][-1], token[0]
            if (a in WORD and b in WORD) or (a in "+-" and b == a) or (a == "/" and b in "/*"):
                out.append(" ")
        out.append(token)
        last = token
        pending = None

    while i < n:
        c = source[i]
        if c in " \t\r\n":
            if c == "\n":
                line += 1
                pending = "\n"
            elif pending is None:
                pending = " "
            i += 1
        elif source.startswith("//", i):
            end = source.find("\n", i)
            i = n if end < 0 else end
        elif source.startswith("/*", i):
            end = source.find("*/", i + 2)
            if end < 0:
                raise ScriptError(path, line, "unterminated comment")
            breaks = source.count("\n", i, end)
            if breaks:
                line += breaks
                pending = "\n"
            elif pending is None:
                pending = " "
            i = end + 2
        elif c in "\"'":
            j = i + 1
            while j < n and source[j] != c:
                if source[j] == "\n":
                    raise ScriptError(path, line, "line break inside a string")
                j += 2 if source[j] == "\\" else 1
            if j >= n:
                raise ScriptError(path, line, "unterminated string")
            emit(source[i:j + 1])
            i = j + 1
        elif c == "`":
            raise ScriptError(path, line, "template literals are not used in page scripts")
        elif c in WORD or (c == "." and i + 1 < n and source[i + 1].isdigit()):
            # A dot continues a number only; after a name it is member access.
            number = c.isdigit() or c == "."
            j = i + 1
            while j < n and (source[j] in WORD or (number and source[j] == ".")):
                j += 1
            emit(source[i:j])
            i = j
        else:
            # Which "/" begins a regular-expression literal depends on the grammar, so the
            # scripts write every division with a blank after it and any "/" that the
            # previous token or the next character leaves in doubt is refused.
            if c == "/" and (last == "" or last in REGEX_BEFORE_PUNCT or last in REGEX_BEFORE_WORDS or
                             (i + 1 < n and source[i + 1] not in " \t\r\n=")):
                raise ScriptError(path, line, "regular-expression literals are not used in page scripts "
                                  "(write a division as \"a / b\")")
            if source.startswith("++", i) or source.startswith("--", i):
                emit(source[i:i + 2])
                i += 2
            else:
                emit(c)
                i += 1

    text = "".join(out) + "\n"
    for number, ch in enumerate(text):
        if ord(ch) > 0x7E or (ord(ch) < 0x20 and ch != "\n"):
            raise ScriptError(path, text.count("\n", 0, number) + 1,
                              f"character U+{ord(ch):04X} is not plain printable ASCII")
    return text


def cpp_literal(text, width=4000):
    """The text as adjacent C++ string literals of bounded length."""
    pieces = []
    for start in range(0, len(text), width):
        chunk = text[start:start + width]
        chunk = chunk.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n")
        pieces.append(f'    "{chunk}"')
    return "\n".join(pieces)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("scripts", nargs="+")
    args = parser.parse_args()

    entries = []
    try:
        for path in args.scripts:
            with open(path, encoding="utf-8") as f:
                entries.append((os.path.basename(path), minify(f.read(), path)))
    except (OSError, UnicodeDecodeError, ScriptError) as error:
        print(f"build_page_scripts: {error}", file=sys.stderr)
        return 1

    body = ["// Generated by context/page_scripts/build_page_scripts.py from context/page_scripts/*.js.",
            "// Do not edit: change the readable scripts instead.",
            "#include \"context/page_scripts.h\"",
            "",
            "#include <array>",
            "",
            "namespace halvenor {",
            "",
            "namespace {",
            "",
            f"constexpr std::array<std::string_view, {len(entries)}> kPageScripts = {{"]
    for name, text in entries:
        body.append(f"    // {name}: {len(text)} bytes")
        body.append("    std::string_view(")
        body.append(cpp_literal(text))
        body.append(f"    , {len(text)}),")
    body += ["};",
             "",
             "}  // namespace",
             "",
             "std::span<const std::string_view> page_scripts() { return kPageScripts; }",
             "",
             "}  // namespace halvenor",
             ""]
    with open(args.out, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(body))
    return 0


if __name__ == "__main__":
    sys.exit(main())
