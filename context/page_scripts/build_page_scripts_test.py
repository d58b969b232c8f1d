#!/usr/bin/env python3
"""The one-line form: what joining lines may and may not do to a script."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_page_scripts as build  # noqa: E402


class Minify(unittest.TestCase):
    def test_joins_lines_without_fusing_tokens(self):
        cases = [
            ("var a = 1;\n  var b = a;\n", "var a=1;var b=a;\n"),
            ("x = a + +b;\ny = a++ + b;\nz = a - -b;", "x=a+ +b;y=a++ +b;z=a- -b;\n"),
            ("return typeof x;", "return typeof x;\n"),
            ("q = a / b / c;", "q=a/b/c;\n"),
            ("n = .5 + 1.25e-3 + a.b;", "n=.5+1.25e-3+a.b;\n"),
            ("f(a, /* why */ b); // tail\ng();", "f(a,b);g();\n"),
        ]
        for source, expected in cases:
            with self.subTest(source=source):
                self.assertEqual(build.minify(source, "t.js"), expected)

    def test_strings_keep_their_text(self):
        source = "e = \"deep-link://new-url\"; s = 'a /* b */ c'; t = \"q\\\"//\";"
        self.assertEqual(build.minify(source, "t.js"), "e=\"deep-link://new-url\";s='a /* b */ c';t=\"q\\\"//\";\n")

    def test_refuses_what_joining_would_change_or_cannot_tell(self):
        cases = [
            ("function f() {\n  return\n  1;\n}", "after 'return'"),
            ("x = y\n++z;", "a line that starts with"),
            ("r = /ab+c/.test(s);", "regular-expression"),
            ("if (x) /a/.test(s);", "regular-expression"),
            ("q = a/b;", "regular-expression"),
            ("t = `x`;", "template"),
            ("s = \"open\nline\";", "line break inside a string"),
            ("s = \"\u00e9\";", "ASCII"),
            ("/* never closed", "unterminated comment"),
        ]
        for source, message in cases:
            with self.subTest(source=source):
                with self.assertRaisesRegex(build.ScriptError, message):
                    build.minify(source, "t.js")


if __name__ == "__main__":
    unittest.main()
