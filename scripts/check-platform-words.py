#!/usr/bin/env python3
"""Fails when a text in the sources names the other platform.

Every human-readable text the companion shows, prints, logs or sends is a
string literal under src/. This reads each literal (adjacent literals joined,
escapes decoded, comments skipped) and reports those that contain "Mac" as a
word, "macOS", "Keychain", "VideoToolbox", "System Settings", "Screen Sharing"
or "Bonjour",
except the few texts kept as written because they cannot arise on Linux.

Usage: check-platform-words.py [folder ...]   (default: src/ of this checkout)
"""
import pathlib
import re
import sys

WORDS = re.compile(r"\bMac\b|\bmacOS\b|\bKeychain\b|\bVideoToolbox\b|\bSystem Settings\b|\bScreen Sharing\b|\bBonjour\b")

# Texts that name the other platform's settings but are never shown here.
KEPT = {
    "iPads and iPhones on this Wi\u2011Fi can\u2019t find this Mac by themselves. Allow it in System Settings "
    "\u203A Privacy & Security \u203A Local Network.",
    "Permission required in System Settings",
    "Waiting for your approval in System Settings.",
    "Allow in System Settings\u2026",
    "Open Login Items\u2026",
}

TOKEN = re.compile(
    r"""
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\((?P<rawbody>.*?)\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?P<body>(?:[^"\\\n]|\\.)*)")
  | (?P<char>'(?:[^'\\\n]|\\.)*')
  | (?P<space>\s+)
  | (?P<other>[A-Za-z_0-9]+|.)
    """,
    re.VERBOSE | re.DOTALL,
)

KINDS = ("comment", "raw", "string", "char", "space", "other")

ESCAPE = re.compile(r"\\(u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8}|x[0-9A-Fa-f]+|[0-7]{1,3}|.)", re.DOTALL)
SIMPLE = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'", "?": "?", "a": "\a",
          "b": "\b", "f": "\f", "v": "\v"}


def decode(body):
    def one(match):
        code = match.group(1)
        if code[0] in "uU":
            return chr(int(code[1:], 16))
        if code[0] == "x":
            return chr(int(code[1:], 16))
        if code[0] in "01234567" and code != "0":
            return chr(int(code, 8))
        return SIMPLE.get(code, code)

    return ESCAPE.sub(one, body)


def texts(source):
    """Yields (line, text) for each run of adjacent string literals."""
    line = 1
    run, start = None, 0
    for token in TOKEN.finditer(source):
        kind = next(name for name in KINDS if token.group(name) is not None)
        if kind in ("string", "raw"):
            piece = decode(token.group("body")) if kind == "string" else token.group("rawbody")
            if run is None:
                run, start = piece, line
            else:
                run += piece
        elif kind not in ("space", "comment") and run is not None:
            yield start, run
            run = None
        line += token.group(0).count("\n")
    if run is not None:
        yield start, run


def findings(path):
    for line, text in texts(path.read_text(encoding="utf-8")):
        if WORDS.search(text) and text not in KEPT:
            yield line, text


# What the reader must tell apart: (source, number of texts it reports).
SAMPLES = [
    ('log("Bonjour advertisement failed");', 1),
    ('auto s = "on this Mac" "\\u2019s";', 1),
    ('title = "This " /* split */ "Mac";', 1),
    ('x = R"(macOS said no)";', 1),
    ('// the Mac sends this\nx = "fine";', 0),
    ('/* "Keychain" */ y = "keyring";', 0),
    ('key = "targetMachineID"; model = "MacBook Pro"; name = "bonjourName";', 0),
    ('c = \'"\'; d = "VideoToolbox";', 1),
    ('t = "Allow in System Settings\\u2026";', 0),
    ('t = "Open System Settings";', 1),
]


def selfTest():
    import tempfile
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "sample.cc"
        for source, expected in SAMPLES:
            path.write_text(source, encoding="utf-8")
            got = len(list(findings(path)))
            if got != expected:
                print(f"self-test: {source!r} gave {got} finding(s), expected {expected}")
                failed += 1
    return failed == 0


def main(folders):
    if not selfTest():
        return 2
    found = 0
    for folder in folders:
        for path in sorted(pathlib.Path(folder).rglob("*")):
            if path.suffix not in (".cc", ".h", ".in") or not path.is_file():
                continue
            for line, text in findings(path):
                print(f"{path}:{line}: {text!r}")
                found += 1
    if found:
        print(f"{found} text(s) name the other platform; use this platform's words.")
        return 1
    return 0


if __name__ == "__main__":
    here = pathlib.Path(__file__).resolve().parent.parent
    sys.exit(main(sys.argv[1:] or [here / "src"]))
