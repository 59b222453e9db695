#!/usr/bin/env python3
"""Writes the seeds and the dictionary of the file-transfer fuzz targets.

Each seed of fuzz_file_wire_records is one operation's name, a line break
and the payload a device sends with that file command, written by hand in
its wire form. Each seed of fuzz_file_transfers is a script of lines (the
format is at the top of fuzz_file_transfers.cc).

    python3 fuzz/files/make_seeds.py
"""

import base64
import hashlib
import json
import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent
SEEDS = HERE / "seeds" / "fuzz_file_wire_records"
SCRIPT_SEEDS = HERE / "seeds" / "fuzz_file_transfers"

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
    "prepare_escapes": ("prepare", {"manifest": {**manifest("upload"), "items": [
        {"byteCount": 0, "id": FOLDER_ITEM, "kind": "directory",
         "relativePath": "quote \" back \\ slash / tab \t unit \x1f escape \x1b bell \x07"}]},
        "requestedOffsets": []}),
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


TRANSFER_SCRIPTS = {
    "upload_complete": ["f13 Documents/a b.txt", "gDocuments/Ordner", "U65536", "c0 0 13", "k"],
    "upload_two_chunks": ["f100000 big.bin", "U65536", "c0 0 65536", "c0 65536 34464", "k"],
    "upload_resume": ["f20 r.txt", "U8", "c0 0 8", "f20 r.txt", "o8", "U8", "c0 8 8", "c0 16 4", "k"],
    "upload_escapes": ['f3 quote"in\ttab\x01/x', "g\u00e9/\x7f", "U4", "c0 0 3", "k"],
    "upload_wrong_digests": ["F4 w", "e3 up.txt", "U4", "c0 0 4", "c1 0 3", "K", "t1", "e3 up.txt", "U4",
                             "c0 0 3", "k"],
    "upload_suspended": ["f4 s.txt", "U4", "s", "c0 0 4", "S", "c0 0 4", "k"],
    "upload_other_device": ["f5 x", "U16", "db", "c0 0 5", "k", "x", "f5 x", "U16", "da", "c0 0 5", "k"],
    "upload_cancel": ["t2", "f9 nested/deep/c.txt", "U4", "c0 0 4", "x", "c0 4 4", "k"],
    "upload_nfd_twice": ["f3 e\u0301.txt", "f3 \u00e9.txt", "U4"],
    "upload_duplicate_id": ["f3 a", "f3 b", "i0", "U4", "f3 a", "gb", "U4", "c0 0 3", "k"],
    "download": ["f6 notes.txt", "f3000 Photos/a.bin", "D1024", "r0 0 4", "r0 4 4", "r1 2048 4096", "k"],
    "download_offsets": ["f6 \u00e9t\u00e9.txt", "o3", "f0 empty", "D2", "r0 3 2", "r1 0 1", "x"],
    "download_link": ["f6 Links/file", "D4", "t3", "gLinks/up", "D4"],
    "browse": ["b", "bPhotos", "bLinks", "bPhotos/Trip", "b../Incoming", "b.hidden", "bnotes.txt"],
    "manifest": ["m65536 Photos", "m1 notes.txt", "m65536 Links", "m0 Photos", "m65536 missing"],
    "resolve_refused": ["p1 a/../x", "p0 ./x", "p2 x/..", "f3 ../Shared/x", "U4", "c0 0 3", "k"],
    "upload_unicode": ["f3 \u00e9/x", "g\u00e9/d", "f2 \u65e5\u672c/y", "U4", "c0 0 3", "c2 0 2", "k"],
    "resolve": ["p0 Photos/a.bin", "p1 \u00e9/x", "p2 \u00e9/../x", "p0 ./x", "p0 Links/up/x", "p1 a//b"],
    "raw": ['jprepare {"manifest":{"chunkByteCount":4,"direction":"upload","items":[{"byteCount":1,'
            '"id":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","kind":"file","relativePath":"r",'
            '"sha256":"' + hashlib.sha256(b"a").hexdigest() + '"}],"transferID":"' + TRANSFER + '"},'
            '"requestedOffsets":[]}',
            'jsendChunk {"data":"YQ==","itemID":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","offset":0,'
            '"relativePath":"r","sha256":"' + hashlib.sha256(b"a").hexdigest() + '","transferID":"' + TRANSFER + '"}',
            'jcancel {"transferID":"' + TRANSFER + '"}'],
}


def unescape(line: str) -> bytes:
    return line.encode().decode("unicode_escape").encode("utf-8", "surrogateescape") if "\\" in line else \
        line.encode()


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
    if SCRIPT_SEEDS.exists():
        shutil.rmtree(SCRIPT_SEEDS)
    SCRIPT_SEEDS.mkdir(parents=True)
    for name, script in TRANSFER_SCRIPTS.items():
        (SCRIPT_SEEDS / name).write_bytes(b"\n".join(unescape(line) for line in script))
    lines = ["# Keys and texts of the file-transfer records. Written by make_seeds.py."]
    lines += ['key_%s="\\"%s\\":"' % (key, key) for key in sorted(keys)]
    lines += ['text_%s="\\"%s\\""' % (text, text) for text in ["upload", "download", "file", "directory"]]
    lines += ['uuid="\\"%s\\""' % TRANSFER, 'escape="\\\\u0074"', 'i64_max="9223372036854775807"',
              'whole_float="1.0"', 'null="null"']
    # Tokens of the scripts of fuzz_file_transfers.
    lines += ['dot_dot="/../"', 'dots=".."', 'dots_slash="../"', 'slash_dots="/.."', 'shared="Shared/"',
              'incoming="Incoming/"', 'partial=".partial"',
              'e_acute="\\xC3\\xA9"', 'combining_acute="e\\xCC\\x81"', 'upload_line="\\x0aU65536\\x0a"',
              'chunk_line="\\x0ac0 0 "', 'complete_line="\\x0ak"', 'other_device="\\x0adb\\x0a"']
    (HERE / "files.dict").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
