#!/usr/bin/env python3
"""Writes a ustar archive from a JSON list of entries on stdin.

Each entry: {"name", "type": "file"|"dir"|"symlink"|"hardlink"|"chardev"|
"fifo", "mode" (octal text), "data" or "source" (a file to copy), "link"}. Names are written as given,
also unsafe ones, so the updater's refusals can be shown.
"""
import io
import json
import os
import sys
import tarfile

TYPES = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "chardev": tarfile.CHRTYPE, "fifo": tarfile.FIFOTYPE}


def main():
    entries = json.load(sys.stdin)
    with tarfile.open(sys.argv[1], "w", format=tarfile.USTAR_FORMAT) as archive:
        for entry in entries:
            info = tarfile.TarInfo(entry["name"])
            info.type = TYPES[entry.get("type", "file")]
            info.mode = int(entry.get("mode", "644"), 8)
            info.linkname = entry.get("link", "")
            if info.type == tarfile.CHRTYPE:
                info.devmajor, info.devminor = 1, 3
            if "source" in entry:
                info.size = os.path.getsize(entry["source"])
                with open(entry["source"], "rb") as source:
                    archive.addfile(info, source)
                continue
            data = entry.get("data", "").encode()
            info.size = len(data) if info.type == tarfile.REGTYPE else 0
            archive.addfile(info, io.BytesIO(data) if info.size else None)


if __name__ == "__main__":
    main()
