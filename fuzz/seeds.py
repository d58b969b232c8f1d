#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into <out>/<target>/, taken from the tests'
fixtures: the string literals of each reader's unit tests, the URL and URL pattern
conformance data, the pictures of the tree and small archives built here."""
import io
import json
import os
import re
import struct
import sys
import tarfile
import gzip
import warnings

warnings.simplefilter("ignore", DeprecationWarning)

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
out = sys.argv[1]
testdata = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "..", "..", "shared", "testdata")

LITERAL = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)


def literals(*files):
    found = []
    for name in files:
        with open(os.path.join(root, name), encoding="utf-8") as f:
            source = f.read()
        for m in LITERAL.finditer(source):
            if m.group(2) is not None:
                found.append(m.group(2).encode("utf-8"))
            else:
                try:
                    found.append(m.group(3).encode("utf-8").decode("unicode_escape").encode("latin-1"))
                except (UnicodeDecodeError, UnicodeEncodeError):
                    found.append(m.group(3).encode("utf-8"))
    return found


def write(target, seeds):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    unique = []
    for s in seeds:
        if s not in unique:
            unique.append(s)
    for i, s in enumerate(unique):
        with open(os.path.join(folder, "seed-%04d" % i), "wb") as f:
            f.write(s)


def load(name):
    path = os.path.join(testdata, name)
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="surrogatepass") as f:
        return json.loads(f.read())


def utf8(text):
    return text.encode("utf-8", "replace")


# URL parser: input and base of every conformance case, with a setter line.
url_seeds = []
for i, case in enumerate(c for c in load("urltestdata.json") if isinstance(c, dict)):
    line = utf8(case.get("input", "")) + b"\n" + utf8(case.get("base") or "")
    url_seeds.append(line + b"\n" + bytes([i % 10]) + b"x/y")
write("fuzz_url", url_seeds[:2000])

# URL patterns: constructor strings and dictionaries of the conformance data.
members = ["protocol", "username", "password", "hostname", "port", "pathname", "search", "hash", "baseURL"]
pattern_seeds, regexp_seeds = [], []
for case in load("urlpatterntestdata.json"):
    pattern = case.get("pattern", [])
    inputs = case.get("inputs", [])
    first_input = inputs[0] if inputs else ""
    if pattern and isinstance(pattern[0], str):
        base = pattern[1] if len(pattern) > 1 and isinstance(pattern[1], str) else ""
        text = first_input if isinstance(first_input, str) else ""
        pattern_seeds.append(b"\x00" + utf8(pattern[0]) + b"\n" + utf8(base) + b"\n" + utf8(text))
    elif pattern and isinstance(pattern[0], dict):
        present = sum(1 << i for i, m in enumerate(members) if m in pattern[0])
        lines = [utf8(str(pattern[0].get(m, ""))) for m in members]
        text = first_input if isinstance(first_input, str) else ""
        pattern_seeds.append(b"\x01" + struct.pack("<H", present) + b"\n".join(lines) + b"\n" + utf8(text))
    for p in pattern:
        values = p.values() if isinstance(p, dict) else [p] if isinstance(p, str) else []
        for v in values:
            regexp_seeds += [utf8(g) for g in re.findall(r"\(([^()]*)\)", str(v))]
write("fuzz_urlpattern", pattern_seeds + [b"\x00" + s for s in literals("orbit/src/urlpattern/urlpattern_test.cpp")])
write("fuzz_ecma_regexp", regexp_seeds + literals("orbit/src/urlpattern/ecma_regexp_test.cpp"))

write("fuzz_glob", literals("orbit/src/glob/glob_test.cpp"))
semver = literals("orbit/src/semver/semver_test.cpp")
write("fuzz_semver", [b"\n".join(semver[i:i + 3]) for i in range(len(semver))])
write("fuzz_settings", literals("src/settings/settings_test.cpp"))
write("fuzz_window_state", literals("orbit/src/services/window_state/window_state_test.cpp") +
      [b'{"main":{"width":800,"height":600,"x":10,"y":20,"prev_x":10,"prev_y":20,"maximized":false,'
       b'"visible":true,"decorated":true,"fullscreen":false}}'])
write("fuzz_handover", [b"/home/u\0\0/usr/bin/halvenor\0\0halvenor://alerts", b"\0\0prog", b"/\0\0a\0\0\0\0b"] +
      literals("orbit/src/services/single_instance/single_instance_test.cpp"))
write("fuzz_args", literals("orbit/src/args/args_test.cpp", "src/commands/commands_test.cpp",
                            "src/commands/status_commands_test.cpp"))
write("fuzz_manifest", literals("orbit/src/services/updater/manifest_test.cpp", "orbit/src/services/updater/updater_test.cpp"))
write("fuzz_minisign", [b"\x00", b"\x01", b"\x02", b"\x00\x01", b"\x01" + b"\x00" * 80 + b"\x01", b"\x02\x00\x00\x20"])
write("fuzz_plist", literals("orbit/src/services/updater/restart_test.cpp"))

pictures = []
for folder in ("icons", "assets"):
    for name in sorted(os.listdir(os.path.join(root, folder))):
        if name.endswith(".png"):
            with open(os.path.join(root, folder, name), "rb") as f:
                pictures.append(f.read())
write("fuzz_png", pictures)

write("fuzz_asset_path", [b"\x01" + s for s in (b"/", b"/index.html", b"/docs", b"/docs/", b"/logo.png?x#y",
                                                 b"/%2e%2e/etc/passwd", b"/%ff", b"//x", b"/a%2Fb")] +
      [b"\x00https://example.com/"])


def tar_of(entries):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, kind, payload in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            elif kind == "sym":
                info.type, info.linkname = tarfile.SYMTYPE, payload
                tar.addfile(info)
            elif kind == "hard":
                info.type, info.linkname = tarfile.LNKTYPE, payload
                tar.addfile(info)
            else:
                data = payload.encode()
                info.size, info.mode = len(data), 0o644
                tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


archives = [
    [("App.app", "dir", None), ("App.app/Contents", "dir", None), ("App.app/Contents/Info.plist", "file", "<plist/>"),
     ("App.app/Contents/MacOS/app", "file", "#!/bin/sh\n")],
    [("top/../../escape", "file", "x")],
    [("/abs", "file", "x")],
    [("top/link", "sym", "../../outside"), ("top/link/victim", "file", "x")],
    [("top/a", "file", "a"), ("top/b", "hard", "top/a")],
    [("top/up", "sym", "sub/../.."), ("top/up/x", "file", "x")],
]
write("fuzz_tar", [bytes([1]) + tar_of(a) for a in archives] + [bytes([1]) + gzip.compress(tar_of(archives[0]))])
