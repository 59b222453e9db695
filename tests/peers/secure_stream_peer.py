#!/usr/bin/python3
"""A companion device's side of one TCP connection, for channel tests.

Connects to 127.0.0.1 only, and either reads secure frames the companion
sealed or sends frames it seals itself. The frame format comes from
secure_frame_peer.py (an independent implementation).

  secure_stream_peer.py read PORT KEY_HEX COUNT
      Reads COUNT length-prefixed units (fewer if the stream ends), opens
      them as secure frames from sequence 0, prints {"frames": [...]} or
      {"error": text} and exits.

  secure_stream_peer.py write PORT < document
      document: {"key": hex, "units": [unit, ...]} where a unit is
      {"plain": text} (a plain JSON unit) or a frame of secure_frame_peer.py
      ({"sequence": n, "json": text} or {"sequence": n, "video": {...}}),
      optionally with "flipFlags": true to switch its flags between 0x01 and
      0x03 after sealing. Sends them back to back, ends its sending side and
      waits for the companion to close.
"""

import json
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import secure_frame_peer  # noqa: E402

HOST = "127.0.0.1"
TIMEOUT = 30  # seconds; a test that hangs fails instead


def read_exactly(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_units(port, key, count):
    with socket.create_connection((HOST, port), timeout=TIMEOUT) as connection:
        stream = b""
        for _ in range(count):
            prefix = read_exactly(connection, 4)
            if prefix is None:
                break
            (length,) = struct.unpack(">I", prefix)
            body = read_exactly(connection, length)
            if body is None:
                return {"error": "stream ended inside a unit"}
            stream += prefix + body
    return secure_frame_peer.open_stream({"key": key, "stream": stream.hex(), "firstSequence": 0})


def encode_units(document):
    stream = b""
    for unit in document["units"]:
        if "plain" in unit:
            body = unit["plain"].encode("utf-8")
            stream += struct.pack(">I", len(body)) + body
            continue
        sealed = bytes.fromhex(secure_frame_peer.seal({"key": document["key"], "frames": [unit]})["stream"])
        if unit.get("flipFlags"):
            sealed = bytearray(sealed)
            sealed[4 + 3] ^= 0x02
            sealed = bytes(sealed)
        stream += sealed
    return stream


def write_units(port, document):
    stream = encode_units(document)
    with socket.create_connection((HOST, port), timeout=TIMEOUT) as connection:
        connection.sendall(stream)
        connection.shutdown(socket.SHUT_WR)
        try:
            while connection.recv(65536):
                pass
        except ConnectionResetError:
            pass
    return {"sent": len(stream)}


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "read":
        result = read_units(port, sys.argv[3], int(sys.argv[4]))
    else:
        result = write_units(port, json.load(sys.stdin))
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
