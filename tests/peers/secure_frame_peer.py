#!/usr/bin/python3
"""An independent implementation of the companion's secure frames, for tests.

Reads one JSON document {"requests": [...]} on stdin and writes
{"responses": [...]} on stdout, one response per request:

  {"op": "seal", "key": hex, "frames": [frame, ...]}
      -> {"stream": hex}: length-prefixed secure frames, back to back.
  {"op": "open", "key": hex, "stream": hex, "firstSequence": n}
      -> {"frames": [frame, ...]} or {"error": text}
  {"op": "proof", "key": hex, "fingerprint": text, "clientNonce": hex, "serverNonce": hex}
      -> {"proof": hex}

A frame is {"sequence": n, "json": text} for a JSON message (flags 0x01) or
{"sequence": n, "video": {...}} for a binary video frame (flags 0x03), where
the video object holds presentationTimeValue, presentationTimeScale,
durationValue, durationTimeScale, isKeyFrame, avccPayload (hex) and
appliedInputRequestID (UUID text, or null).
"""

import hmac
import hashlib
import json
import os
import struct
import sys
import uuid

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

MAGIC = b"TR"
VERSION = 1
FLAGS_JSON = 0x01
FLAGS_VIDEO = 0x03
UNIT_LIMIT = 16 * 1024 * 1024
PROOF_LABEL = b"tandrel.proof"


def encode_video(video):
    flags = (1 if video["isKeyFrame"] else 0) | (2 if video.get("appliedInputRequestID") else 0)
    out = struct.pack(
        ">qiqiB",
        video["presentationTimeValue"],
        video["presentationTimeScale"],
        video["durationValue"],
        video["durationTimeScale"],
        flags,
    )
    if video.get("appliedInputRequestID"):
        out += uuid.UUID(video["appliedInputRequestID"]).bytes
    return out + bytes.fromhex(video["avccPayload"])


def decode_video(plaintext):
    if len(plaintext) < 25:
        raise ValueError("binary video frame too short")
    pts, pts_scale, duration, duration_scale, flags = struct.unpack(">qiqiB", plaintext[:25])
    if flags > 3:
        raise ValueError("bad binary video metadata")
    rest = plaintext[25:]
    request_id = None
    if flags & 2:
        if len(rest) < 16:
            raise ValueError("request ID missing")
        request_id = str(uuid.UUID(bytes=rest[:16])).upper()
        rest = rest[16:]
    return {
        "presentationTimeValue": pts,
        "presentationTimeScale": pts_scale,
        "durationValue": duration,
        "durationTimeScale": duration_scale,
        "isKeyFrame": bool(flags & 1),
        "appliedInputRequestID": request_id,
        "avccPayload": rest.hex(),
    }


def seal(request):
    aead = ChaCha20Poly1305(bytes.fromhex(request["key"]))
    stream = b""
    for frame in request["frames"]:
        if "video" in frame:
            flags, plaintext = FLAGS_VIDEO, encode_video(frame["video"])
        else:
            flags, plaintext = FLAGS_JSON, frame["json"].encode("utf-8")
        header = MAGIC + struct.pack(">BBQ", VERSION, flags, frame["sequence"])
        nonce = os.urandom(12)
        body = header + nonce + aead.encrypt(nonce, plaintext, header)
        if len(body) > UNIT_LIMIT:
            raise ValueError("frame too large")
        stream += struct.pack(">I", len(body)) + body
    return {"stream": stream.hex()}


def open_stream(request):
    aead = ChaCha20Poly1305(bytes.fromhex(request["key"]))
    stream = bytes.fromhex(request["stream"])
    expected = request["firstSequence"]
    frames = []
    at = 0
    while at < len(stream):
        if len(stream) - at < 4:
            return {"error": "incomplete length prefix"}
        (length,) = struct.unpack(">I", stream[at : at + 4])
        if length > UNIT_LIMIT:
            return {"error": "unit too large"}
        body = stream[at + 4 : at + 4 + length]
        if len(body) != length:
            return {"error": "incomplete unit"}
        at += 4 + length
        if len(body) < 12 + 12 + 16:
            return {"error": "frame too short"}
        header, nonce, sealed = body[:12], body[12:24], body[24:]
        if header[:2] != MAGIC:
            return {"error": "magic"}
        version, flags, sequence = struct.unpack(">BBQ", header[2:])
        if version != VERSION:
            return {"error": "version %d" % version}
        if flags not in (FLAGS_JSON, FLAGS_VIDEO):
            return {"error": "flags %d" % flags}
        if sequence != expected:
            return {"error": "sequence %d, expected %d" % (sequence, expected)}
        try:
            plaintext = aead.decrypt(nonce, sealed, header)
        except InvalidTag:
            return {"error": "authentication"}
        if flags == FLAGS_VIDEO:
            try:
                frames.append({"sequence": sequence, "video": decode_video(plaintext)})
            except ValueError as error:
                return {"error": str(error)}
        else:
            frames.append({"sequence": sequence, "json": plaintext.decode("utf-8")})
        expected += 1
    return {"frames": frames}


def proof(request):
    message = (
        PROOF_LABEL
        + request["fingerprint"].encode("utf-8")
        + b"\x00"
        + bytes.fromhex(request["clientNonce"])
        + bytes.fromhex(request["serverNonce"])
    )
    return {"proof": hmac.new(bytes.fromhex(request["key"]), message, hashlib.sha256).hexdigest()}


def main():
    document = json.load(sys.stdin)
    handlers = {"seal": seal, "open": open_stream, "proof": proof}
    responses = [handlers[request["op"]](request) for request in document["requests"]]
    json.dump({"responses": responses}, sys.stdout)


if __name__ == "__main__":
    main()
