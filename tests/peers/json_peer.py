#!/usr/bin/python3
"""Canonical JSON from an independent implementation.

Reads one JSON document per line on stdin and writes, per line, the same
value as Python's json module writes it with sorted keys, no spaces and
non-ASCII kept raw. A line that is not JSON yields the single line "!error".
"""

import json
import sys


def main() -> int:
    out = sys.stdout.buffer
    for raw in sys.stdin.buffer:
        line = raw.rstrip(b"\n")
        try:
            value = json.loads(line.decode("utf-8"))
            text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        except (ValueError, UnicodeDecodeError):
            text = "!error"
        out.write(text.encode("utf-8") + b"\n")
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
