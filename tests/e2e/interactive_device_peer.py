#!/usr/bin/python3
"""A device that pairs with the companion on a tailnet address, opens one
extension session and then sends what the test tells it.

  interactive_device_peer.py HOST PORT CODE [--pairing FILE] [--lock-state]

Prints {"ok": true, "capabilities": [...]} once the session is open, then
reads one secure message as JSON per line of stdin, sends it and prints the
next message the companion sends (or {"ok": false, "error": text}).
Messages the companion sends on its own, such as "sessionLockState", are
printed like replies. Ends at the end of stdin.

--pairing FILE keeps the pairing (fingerprint and key) in FILE; with CODE
"-" the device does not pair but is the device paired in FILE, so a second
process is a newer session of the same device. --lock-state asks for the
"sessionLockState" extension.

A line with a "command" key is a command of the device itself; each prints
one JSON line:
  {"command": "until", "send": MESSAGE?, "type": KIND, "payload": P?}
      sends MESSAGE when given, then reads until a message of KIND (with
      payload P when given, or with MESSAGE's request id when it has one)
      and prints it; pings are answered, anything else is skipped. A closed
      connection prints {"closed": true, "error": text}.
  {"command": "stream", "request": STREAM_REQUEST, "frames": N, "annexB": PATH}
      starts a stream (a fresh request id), moves the pointer one step at a
      time once it is acknowledged so the screen changes, collects the
      format and N frames and writes them as Annex B to PATH. Prints
      {"acknowledgement": ..., "format": ..., "frames": n, "keyFrameFirst": b}.
  {"command": "upload", "source": PATH, "relativePath": NAME}
      uploads one file; prints {"ok": true, "transferID": ID}.
  {"command": "download", "relativePath": NAME, "target": PATH}
      downloads one offered file; prints {"ok": true}.
  {"command": "every", "seconds": S, "for": T, "send": [MESSAGE, ...], "wait": W}
      sends each MESSAGE every S seconds for T seconds without waiting for
      answers, each with a fresh request id (a "ping" with a fresh number),
      then waits up to W more seconds for the answers. Prints {"answers":
      [{"type": KIND, "payload": P, "ms": M}, ...], "unanswered": [KIND, ...],
      "frames": [S, ...]} where M is the time from the request to its answer
      and each S the time in seconds from the start to a video frame that
      arrived meanwhile (of a stream started before); a payload's "content"
      is reduced to its "kind".
"""

import base64
import hashlib
import json
import os
import select
import socket
import struct
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "peers"))

import device_peer  # noqa: E402
import secure_frame_peer  # noqa: E402

CHUNK_BYTES = 65536
START_CODE = b"\x00\x00\x00\x01"


class Closed(Exception):
    pass


def request_id():
    return {"rawValue": str(uuid.uuid4()).upper()}


def read_message(connection):
    """The next message; a binary video frame reads as {"type": "videoFrame",
    "payload": <its fields>}."""
    try:
        body = connection.read_unit()
    except socket.timeout:
        raise device_peer.PeerError("nothing came for %d s" % device_peer.TIMEOUT)
    except (device_peer.PeerError, OSError) as error:
        raise Closed(str(error))
    if len(body) < 40 or body[:2] != device_peer.FRAME_MAGIC or body[2] != device_peer.FRAME_VERSION:
        raise device_peer.PeerError("bad frame")
    header, nonce, box = body[:12], body[12:24], body[24:]
    (sequence,) = struct.unpack(">Q", header[4:12])
    if sequence != connection.receive_sequence:
        raise device_peer.PeerError("frame sequence %d, expected %d" % (sequence, connection.receive_sequence))
    connection.receive_sequence += 1
    plain = device_peer.ChaCha20Poly1305(connection.key).decrypt(nonce, box, header)
    if header[3] == secure_frame_peer.FLAGS_VIDEO:
        frame = secure_frame_peer.decode_video(plain)
        frame["avccPayload"] = base64.b64encode(bytes.fromhex(frame["avccPayload"])).decode("ascii")
        return {"type": "videoFrame", "payload": frame}
    message = json.loads(plain)
    if message.get("type") == "ping":
        connection.send_secure({"payload": message["payload"], "type": "pong"})
    return message


def until(connection, command):
    sent = command.get("send")
    wanted_id = None
    if sent is not None:
        payload = sent.get("payload")
        if isinstance(payload, dict):
            # "stopStream" and its kin carry the request id as their payload.
            wanted_id = payload if "rawValue" in payload else payload.get("requestID")
        connection.send_secure(sent)
    while True:
        try:
            message = read_message(connection)
        except Closed as error:
            return {"closed": True, "error": str(error)}
        if message.get("type") != command["type"]:
            continue
        payload = message.get("payload")
        if "payload" in command and payload != command["payload"]:
            continue
        if "payload" not in command and wanted_id is not None and isinstance(payload, dict) and \
                "requestID" in payload and payload["requestID"] != wanted_id:
            continue
        return message


def annex_b(format_payload, frame, length_size):
    out = b""
    if format_payload is not None:
        for parameter_set in format_payload["parameterSets"]:
            out += START_CODE + base64.b64decode(parameter_set)
    data = base64.b64decode(frame["avccPayload"])
    at = 0
    while at < len(data):
        size = int.from_bytes(data[at:at + length_size], "big")
        out += START_CODE + data[at + length_size:at + length_size + size]
        at += length_size + size
    return out


def stream(connection, command):
    request = dict(command["request"], requestID=request_id())
    connection.send_secure({"type": "startStream", "payload": request})
    acknowledgement = None
    announced = None
    pending_format = None
    frames = []
    stream_bytes = b""
    move = None
    step = 0
    while acknowledgement is None or len(frames) < command["frames"]:
        message = read_message(connection)
        kind, payload = message.get("type"), message.get("payload")
        if kind == "acknowledgement" and payload["requestID"] == request["requestID"]:
            acknowledgement = payload
            if "errorMessage" in payload:
                break
        elif kind == "videoFormat":
            announced = announced or payload
            pending_format = payload
        elif kind == "videoFrame":
            if announced is None:
                raise device_peer.PeerError("a frame before the format")
            frames.append(payload["isKeyFrame"])
            stream_bytes += annex_b(pending_format, payload, announced["nalUnitHeaderLength"])
            pending_format = None
        if acknowledgement is None:
            continue
        if move is None or (kind == "acknowledgement" and payload["requestID"] == move):
            # One pointer move at a time, each to a new place, so the
            # screen keeps changing.
            step += 1
            move = request_id()
            connection.send_secure({"type": "input", "payload": {
                "requestID": move, "kind": "pointerMove", "x": float(100 + (step * 37) % 800), "y": float(200 + step % 2)}})
        if step > 2000:
            raise device_peer.PeerError("no frames came")
    with open(command["annexB"], "wb") as output:
        output.write(stream_bytes)
    return {"acknowledgement": acknowledgement, "format": announced, "frames": len(frames),
            "keyFrameFirst": bool(frames) and frames[0]}


def file_command(connection, operation, record):
    identifier = request_id()
    connection.send_secure({"type": "fileCommand", "payload": {
        "requestID": identifier, "operation": operation,
        "payload": base64.b64encode(json.dumps(record).encode("utf-8")).decode("ascii")}})
    while True:
        message = read_message(connection)
        if message.get("type") == "fileResponse" and message["payload"]["requestID"] == identifier:
            response = message["payload"]
            break
    if "errorMessage" in response:
        raise device_peer.PeerError("%s: %s" % (operation, response["errorMessage"]))
    return json.loads(base64.b64decode(response.get("payload", "")) or b"{}")


def manifest_digest(manifest):
    return hashlib.sha256(json.dumps(manifest, sort_keys=True, separators=(",", ":"),
                                     ensure_ascii=False).replace("/", "\\/").encode("utf-8")).hexdigest()


def upload(connection, command):
    with open(command["source"], "rb") as source:
        data = source.read()
    item = {"id": str(uuid.uuid4()).upper(), "relativePath": command["relativePath"], "kind": "file",
            "byteCount": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    manifest = {"transferID": str(uuid.uuid4()).upper(), "direction": "upload", "items": [item],
                "chunkByteCount": CHUNK_BYTES}
    file_command(connection, "prepare", {"manifest": manifest, "requestedOffsets": []})
    for offset in range(0, len(data), CHUNK_BYTES):
        chunk = data[offset:offset + CHUNK_BYTES]
        receipt = file_command(connection, "sendChunk", {
            "transferID": manifest["transferID"], "itemID": item["id"], "relativePath": item["relativePath"],
            "offset": offset, "data": base64.b64encode(chunk).decode("ascii"),
            "sha256": hashlib.sha256(chunk).hexdigest()})
        if receipt["acceptedNextOffset"] != offset + len(chunk):
            raise device_peer.PeerError("receipt for offset %r" % receipt["acceptedNextOffset"])
    file_command(connection, "complete", {"transferID": manifest["transferID"],
                                          "manifestSHA256": manifest_digest(manifest)})
    return {"ok": True, "transferID": manifest["transferID"]}


def download(connection, command):
    offered = until(connection, {"type": "fileManifest", "send": {"type": "fileManifestRequest", "payload": {
        "requestID": request_id(), "relativePaths": [command["relativePath"]], "chunkByteCount": CHUNK_BYTES}}})
    payload = offered.get("payload", {})
    if "errorMessage" in payload or "transferID" not in payload:
        raise device_peer.PeerError("manifest: %s" % payload.get("errorMessage"))
    items = [{key: item[key] for key in ("id", "relativePath", "kind", "byteCount", "sha256") if key in item}
             for item in payload["items"]]
    manifest = {"transferID": payload["transferID"], "direction": "download", "items": items,
                "chunkByteCount": payload["chunkByteCount"]}
    file_command(connection, "prepare", {"manifest": manifest, "requestedOffsets": []})
    data = b""
    for item in items:
        if item["kind"] != "file":
            continue
        while len(data) < item["byteCount"]:
            chunk = file_command(connection, "receiveChunk", {
                "transferID": manifest["transferID"], "itemID": item["id"], "relativePath": item["relativePath"],
                "offset": len(data), "maximumByteCount": manifest["chunkByteCount"]})
            piece = base64.b64decode(chunk["data"])
            if chunk["offset"] != len(data) or hashlib.sha256(piece).hexdigest() != chunk["sha256"] or not piece:
                raise device_peer.PeerError("a damaged chunk at %d" % len(data))
            data += piece
    file_command(connection, "complete", {"transferID": manifest["transferID"],
                                          "manifestSHA256": manifest_digest(manifest)})
    with open(command["target"], "wb") as target:
        target.write(data)
    return {"ok": True}


def answered_key(message):
    payload = message.get("payload")
    if message.get("type") == "pong":
        return ("ping", payload)
    if isinstance(payload, dict) and "requestID" in payload:
        return ("request", json.dumps(payload["requestID"], sort_keys=True))
    return None


def every(connection, command):
    period, duration, wait = command["seconds"], command["for"], command["wait"]
    pending = {}
    answers = []
    frames = []
    start = time.monotonic()
    next_send = start
    number = 1
    while True:
        now = time.monotonic()
        if now >= next_send and now < start + duration:
            for message in command["send"]:
                message = dict(message)
                if message["type"] == "ping":
                    message["payload"] = number
                    key = ("ping", number)
                    number += 1
                else:
                    message["payload"] = dict(message.get("payload", {}), requestID=request_id())
                    key = ("request", json.dumps(message["payload"]["requestID"], sort_keys=True))
                pending[key] = (message["type"], time.monotonic())
                connection.send_secure(message)
            next_send += period
            continue
        if now >= start + duration and (not pending or now >= start + duration + wait):
            break
        until_next = next_send - now if now < start + duration else start + duration + wait - now
        # Only whole units are read, once one has begun to arrive.
        readable, _, _ = select.select([connection.socket], [], [], max(0.0, until_next))
        if not readable:
            continue
        message = read_message(connection)
        if message.get("type") == "videoFrame":
            frames.append(time.monotonic() - start)
            continue
        key = answered_key(message)
        if key not in pending:
            continue
        kind, sent = pending.pop(key)
        payload = message.get("payload")
        if isinstance(payload, dict) and isinstance(payload.get("content"), dict):
            payload = dict(payload, content={"kind": payload["content"].get("kind")})
        answers.append({"type": message["type"], "request": kind, "payload": payload,
                        "ms": (time.monotonic() - sent) * 1000.0})
    return {"answers": answers, "unanswered": [kind for kind, _ in pending.values()], "frames": frames}


COMMANDS = {"until": until, "stream": stream, "upload": upload, "download": download, "every": every}


def save_pairing(path, paired):
    with open(path, "w") as file:
        json.dump({"fingerprint": paired["fingerprint"], "key": paired["key"].hex()}, file)


def load_pairing(path):
    with open(path) as file:
        stored = json.load(file)
    return {"fingerprint": stored["fingerprint"], "key": bytes.fromhex(stored["key"])}


def say(value):
    print(json.dumps(value), flush=True)


def main():
    arguments = sys.argv[4:]
    pairing_file = None
    form = "extensions"
    while arguments:
        if arguments[0] == "--pairing" and len(arguments) > 1:
            pairing_file, arguments = arguments[1], arguments[2:]
        elif arguments[0] == "--lock-state":
            form, arguments = "clientList", arguments[1:]
        else:
            break
    if len(sys.argv) < 4 or arguments or (sys.argv[3] == "-" and pairing_file is None):
        say({"ok": False, "error": "usage: interactive_device_peer.py HOST PORT CODE [--pairing FILE] [--lock-state]"})
        return 2
    device_peer.HOST = sys.argv[1]
    port, code = int(sys.argv[2]), sys.argv[3]
    try:
        if code == "-":
            paired = load_pairing(pairing_file)
        else:
            paired = device_peer.pair(port, code)
            if pairing_file is not None:
                save_pairing(pairing_file, paired)
        connection, accepted = device_peer.open_session(port, paired, form)
    except (device_peer.PeerError, OSError, ValueError, KeyError, TypeError) as error:
        say({"ok": False, "error": "%s: %s" % (type(error).__name__, error)})
        return 1
    say({"ok": True, "capabilities": accepted["capabilities"]})
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            message = json.loads(line)
            if "command" in message:
                say(COMMANDS[message["command"]](connection, message))
                continue
            connection.send_secure(message)
            say(connection.read_secure())
    except (device_peer.PeerError, OSError, ValueError, KeyError, TypeError, Closed) as error:
        say({"ok": False, "error": "%s: %s" % (type(error).__name__, error)})
        return 1
    finally:
        connection.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
