#!/usr/bin/env python3
"""Writes the seeds and the dictionary of the file-transfer fuzz target.

Each seed is one operation's name, a line break and the payload a device
sends with that file command, written by hand in its wire form.

    python3 fuzz/files/make_seeds.py
"""

import base64
import hashlib
import json
import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent
SEEDS = HERE / "seeds" / "fuzz_file_wire_records"

TRANSFER = "6B1A0C2E-3D4F-4A5B-8C9D-0E1F2A3B4C5D"
FILE_ITEM = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"
FOLDER_ITEM = "1B2C3D4E-5F60-4172-8384-95A6B7C8D9EA"
DATA = b"hello, chunk\n"


def dumps(value) -> str:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def manifest(direction: str) -> dict:
    return {"chunkByteCount": 262144, "direction": direction, "transferID": TRANSFER, "items": [
        {"byteCount": len(DATA), "id": FILE_ITEM, "kind": "file", "relativePath": "Documents/a b.txt",
         "sha256": hashlib.sha256(DATA).hexdigest()},
        {"byteCount": 0, "id": FOLDER_ITEM, "kind": "directory", "relativePath": "Documents/Ordner/ü"},
    ]}


SEED_RECORDS = {
    "prepare_upload": ("prepare", {"manifest": manifest("upload"), "requestedOffsets": [FILE_ITEM, 0]}),
    "prepare_download": ("prepare", {"manifest": manifest("download"), "requestedOffsets": []}),
    "sendChunk": ("sendChunk", {"data": base64.b64encode(DATA).decode(), "itemID": FILE_ITEM, "offset": 0,
                                "relativePath": "Documents/a b.txt", "sha256": hashlib.sha256(DATA).hexdigest(),
                                "transferID": TRANSFER}),
    "receiveChunk": ("receiveChunk", {"itemID": FILE_ITEM, "maximumByteCount": 65536, "offset": 4,
                                      "relativePath": "Documents/a b.txt", "transferID": TRANSFER}),
    "complete": ("complete", {"manifestSHA256": "0" * 64, "transferID": TRANSFER}),
    "suspend": ("suspend", {"suspended": True, "transferID": TRANSFER}),
    "cancel": ("cancel", {"transferID": TRANSFER}),
    "receipt": ("receipt", {"acceptedNextOffset": len(DATA), "itemID": FILE_ITEM,
                            "sha256": hashlib.sha256(DATA).hexdigest(), "transferID": TRANSFER}),
    "plan": ("plan", {"acceptedOffsets": [FILE_ITEM, 13, FOLDER_ITEM, 0]}),
}


def collect_keys(value, keys: set):
    if isinstance(value, dict):
        for key, inner in value.items():
            keys.add(key)
            collect_keys(inner, keys)
    elif isinstance(value, list):
        for inner in value:
            collect_keys(inner, keys)


def main():
    if SEEDS.exists():
        shutil.rmtree(SEEDS)
    SEEDS.mkdir(parents=True)
    keys = set()
    for name, (operation, record) in SEED_RECORDS.items():
        (SEEDS / name).write_bytes((operation + "\n" + dumps(record)).encode())
        collect_keys(record, keys)
    # The fast path of a chunk with spaces around its tokens.
    (SEEDS / "sendChunk_spaced").write_bytes(
        ("sendChunk\n" + json.dumps(SEED_RECORDS["sendChunk"][1], indent=1)).encode())
    lines = ["# Keys and texts of the file-transfer records. Written by make_seeds.py."]
    lines += ['key_%s="\\"%s\\":"' % (key, key) for key in sorted(keys)]
    lines += ['text_%s="\\"%s\\""' % (text, text) for text in ["upload", "download", "file", "directory"]]
    lines += ['uuid="\\"%s\\""' % TRANSFER, 'escape="\\\\u0074"', 'i64_max="9223372036854775807"',
              'whole_float="1.0"', 'null="null"']
    (HERE / "files.dict").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
