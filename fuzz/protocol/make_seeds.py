#!/usr/bin/env python3
"""Writes the seed folders and the dictionary of the protocol fuzz targets.

Every record here is written by hand in its valid wire form (sorted keys,
compact separators, as a device writes it), independently of our encoders,
so a seed that our readers refuse points at a reader, not at this script.

    python3 fuzz/protocol/make_seeds.py      (rewrites fuzz/protocol/seeds/*
                                              and fuzz/protocol/protocol.dict)
"""

import base64
import json
import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent
SEEDS = HERE / "seeds"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def dumps(value) -> str:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def rid(n: int) -> dict:
    return {"rawValue": uuid(n)}


def uuid(n: int) -> str:
    return "3F2504E0-4F89-11D3-9A0C-0305E82C33%02X" % n


# ---- Secure messages: every kind of the type table, each in its valid form.

PNG_SIGNATURE = bytes([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A])
CLIPBOARD_CONTENTS = {
    "plainText": ("public.utf8-plain-text", "Grüße aus Köln".encode()),
    "rtf": ("public.rtf", b"{\\rtf1\\ansi Hello}"),
    "png": ("public.png", PNG_SIGNATURE + b"\x00\x00\x00\rIHDR"),
    "url": ("public.url", b"https://example.com/a?b=c#d"),
}


def clipboard_content(kind: str) -> dict:
    identifier, payload = CLIPBOARD_CONTENTS[kind]
    return {"changeID": uuid(0x40), "kind": kind, "originID": uuid(0x41),
            "payload": b64(payload), "uniformTypeIdentifier": identifier}


NETWORK_SAMPLE = {
    "goodputSampleCount": 9, "receiveGoodputP50BitsPerSecond": 25000000.5,
    "receiveGoodputP95BitsPerSecond": 31000000, "roundTripP50Milliseconds": 12.5,
    "roundTripP95Milliseconds": 40.25, "roundTripSampleCount": 10, "sampleSequence": 3,
    "sampleWindowMilliseconds": 2000,
}

WAKE_TARGET = {"destinationIPv4Address": "100.64.0.255", "macAddress": "AA:BB:CC:DD:EE:FF",
               "port": 9, "targetMachineID": uuid(0x30)}

INPUT_EVENTS = {
    "pointerMove": {"x": 640.5, "y": 360.25},
    "pointerButton": {"button": "left", "isDown": True, "x": 10, "y": 20},
    "scroll": {"deltaX": -3.5, "deltaY": 12},
    "key": {"character": "a", "isDown": True, "keyCode": 0, "modifiers": 0x20000},
    "text": {"text": "héllo\n"},
}

# Every optional field of an input event present: any combination of them
# is then a few deletions away. The executor, not the reader, decides which
# fields a kind uses.
FULL_INPUT_EVENT = {"button": "right", "character": "é", "deltaX": 0.5, "deltaY": -2, "isDown": False,
                    "keyCode": 36, "modifiers": 0x40000 | 0x100000, "text": "ab", "x": -10.25, "y": 1e3}

FILE_OPERATIONS = ["prepare", "sendChunk", "receiveChunk", "complete", "suspend", "cancel"]

SYSTEM_ACTIONS = ["lock", "logout", "sleep", "disconnect"]


def secure_messages():
    """(name, message) for every kind, with a few forms of the kinds that have them."""
    out = [
        ("sessionReady", {"type": "sessionReady"}),
        ("sessionReady_extensions", {"payload": {"supportsCapabilityExtensions": True}, "type": "sessionReady"}),
        ("sessionReady_client_capabilities",
         {"payload": {"capabilityExtensions": ["sessionLockState", "keyCharacterLayout"],
                      "supportsCapabilityExtensions": True}, "type": "sessionReady"}),
        ("sessionAccepted", {"payload": ["h264", "clipboard", "fileTransfer"], "type": "sessionAccepted"}),
        ("sessionAccepted_advertisement",
         {"payload": {"capabilities": ["h264", "securePairing"], "capabilityExtensions": ["wakeRelay"]},
          "type": "sessionAccepted"}),
        ("startStream", {"payload": {"bitrate": 8000000, "displayID": 1, "framesPerSecond": 60,
                                     "maximumAdaptiveVideoTier": "balanced", "maximumHeight": 1080,
                                     "maximumWidth": 1920, "prefersBinaryVideoFrames": True,
                                     "requestID": rid(1), "usesServerVideoDefaults": False},
                         "type": "startStream"}),
        ("stopStream", {"payload": rid(2), "type": "stopStream"}),
        ("sessionLockState", {"payload": {"isLocked": True}, "type": "sessionLockState"}),
        ("requestKeyFrame", {"payload": rid(3), "type": "requestKeyFrame"}),
        ("setVideoTierCap", {"payload": {"maximumTier": "constrained", "networkSample": NETWORK_SAMPLE,
                                         "requestID": rid(4)}, "type": "setVideoTierCap"}),
        ("videoFrameReceipt", {"payload": {"presentationTimeValue": 123456789}, "type": "videoFrameReceipt"}),
        ("configureWakeRelayAllowlist", {"payload": {"requestID": rid(5), "targets": [WAKE_TARGET]},
                                         "type": "configureWakeRelayAllowlist"}),
        ("wakeRelay", {"payload": dict(WAKE_TARGET, requestID=rid(6)), "type": "wakeRelay"}),
        ("wakeRelayResponse", {"payload": {"acceptedByRelaySocket": True, "byteCount": 102,
                                           "requestID": rid(6), "targetMachineID": uuid(0x30)},
                               "type": "wakeRelayResponse"}),
        ("videoFormat", {"payload": {"height": 1080, "nalUnitHeaderLength": 4,
                                     "parameterSets": [b64(b"\x67\x42\x00\x28"), b64(b"\x68\xce\x06\xe2")],
                                     "width": 1920}, "type": "videoFormat"}),
        ("videoFrame", {"payload": {"appliedInputRequestID": rid(7), "avccPayload": b64(b"\x00\x00\x00\x02\x65\x88"),
                                    "durationTimeScale": 600, "durationValue": 20, "isKeyFrame": True,
                                    "presentationTimeScale": 600, "presentationTimeValue": 1200},
                        "type": "videoFrame"}),
        ("acknowledgement", {"payload": {"errorMessage": "Display not found.", "requestID": rid(8)},
                             "type": "acknowledgement"}),
        ("clipboardSet", {"payload": {"requestID": rid(9), "text": "copied/text"}, "type": "clipboardSet"}),
        ("clipboardGet", {"payload": {"requestID": rid(10)}, "type": "clipboardGet"}),
        ("clipboardUpdate", {"payload": {"requestID": rid(10), "text": "x"}, "type": "clipboardUpdate"}),
        ("fileResponse", {"payload": {"payload": b64(b'{"accepted":true}'), "requestID": rid(11)},
                          "type": "fileResponse"}),
        ("displayCatalogRequest", {"payload": {"focusedWindowOnly": True, "requestID": rid(12)},
                                   "type": "displayCatalogRequest"}),
        ("displayCatalog", {"payload": {"displays": [{"height": 1080, "id": 1, "isMain": True, "name": "Display 1",
                                                      "originX": 0, "originY": -0.5, "width": 1920}],
                                        "focusedWindow": {"height": 0.5, "width": 0.75, "x": 0.125, "y": 0},
                                        "requestID": rid(12), "selectedDisplayID": 1},
                            "type": "displayCatalog"}),
        ("selectDisplay", {"payload": {"displayID": 2, "requestID": rid(13)}, "type": "selectDisplay"}),
        ("richClipboardGet", {"payload": {"requestID": rid(14)}, "type": "richClipboardGet"}),
        ("richClipboardUpdate", {"payload": {"content": clipboard_content("png"), "requestID": rid(14)},
                                 "type": "richClipboardUpdate"}),
        ("fileBrowse", {"payload": {"relativePath": "Documents/Reports", "requestID": rid(15)}, "type": "fileBrowse"}),
        ("fileListing", {"payload": {"entries": [{"byteCount": 12, "id": uuid(0x50), "kind": "file",
                                                  "modifiedAt": 787000000.5, "name": "a.txt",
                                                  "relativePath": "Documents/a.txt"},
                                                 {"byteCount": 0, "id": uuid(0x51), "kind": "directory",
                                                  "name": "b", "relativePath": "Documents/b"}],
                                     "relativePath": "Documents", "requestID": rid(15)},
                         "type": "fileListing"}),
        ("fileManifestRequest", {"payload": {"chunkByteCount": 262144,
                                             "relativePaths": ["Documents/a.txt", "Documents/b"],
                                             "requestID": rid(16)}, "type": "fileManifestRequest"}),
        ("fileManifest", {"payload": {"chunkByteCount": 262144,
                                      "items": [{"byteCount": 12, "id": uuid(0x50), "kind": "file",
                                                 "relativePath": "Documents/a.txt", "sha256": "ab" * 32},
                                                {"byteCount": 0, "id": uuid(0x51), "kind": "directory",
                                                 "relativePath": "Documents/b"}],
                                      "requestID": rid(16), "transferID": uuid(0x60)},
                          "type": "fileManifest"}),
        ("curtain", {"payload": {"enabled": True, "requestID": rid(17)}, "type": "curtain"}),
        ("ping", {"payload": 18446744073709551615, "type": "ping"}),
        ("pong", {"payload": 42, "type": "pong"}),
        ("unknown", {"payload": {"anything": [1, 2]}, "type": "futureKind"}),
    ]
    for kind, fields in INPUT_EVENTS.items():
        out.append(("input_" + kind, {"payload": dict(fields, kind=kind, requestID=rid(20)), "type": "input"}))
        out.append(("input_" + kind + "_all_fields",
                    {"payload": dict(FULL_INPUT_EVENT, kind=kind, requestID=rid(24)), "type": "input"}))
    # The optional error texts of the companion's answers.
    out += [
        ("wakeRelayResponse_error", {"payload": {"acceptedByRelaySocket": False, "errorMessage": "Refused.",
                                                 "requestID": rid(6), "targetMachineID": uuid(0x30)},
                                     "type": "wakeRelayResponse"}),
        ("fileListing_error", {"payload": {"entries": [], "errorMessage": "No such folder.",
                                           "requestID": rid(15)}, "type": "fileListing"}),
        ("fileManifest_error", {"payload": {"chunkByteCount": 65536, "errorMessage": "Unreadable.", "items": [],
                                            "requestID": rid(16)}, "type": "fileManifest"}),
        ("fileResponse_error", {"payload": {"errorMessage": "Gone.", "requestID": rid(11)}, "type": "fileResponse"}),
    ]
    for operation in FILE_OPERATIONS:
        inner = dumps({"relativePath": "Documents/a.txt", "transferID": uuid(0x60)}).encode()
        out.append(("fileCommand_" + operation,
                    {"payload": {"operation": operation, "payload": b64(inner), "requestID": rid(21)},
                     "type": "fileCommand"}))
    for kind in CLIPBOARD_CONTENTS:
        out.append(("richClipboardSet_" + kind,
                    {"payload": {"content": clipboard_content(kind), "requestID": rid(22)},
                     "type": "richClipboardSet"}))
    for action in SYSTEM_ACTIONS:
        out.append(("systemCommand_" + action, {"payload": {"action": action, "requestID": rid(23)},
                                                "type": "systemCommand"}))
    return out


# ---- Plain handshake messages, all seven kinds.

def plain_messages():
    return [
        ("pairingRequest", {"payload": {"clientName": "Anna's iPad", "clientPublicKey": b64(bytes(range(32)))},
                            "type": "pairingRequest"}),
        ("pairingChallenge", {"payload": {"companionFingerprint": "ab" * 16,
                                          "companionPublicKey": b64(bytes(range(32, 64))),
                                          "expiresAt": 1700000000123, "expiresInSeconds": 300,
                                          "invitationID": uuid(0x70), "nonce": b64(bytes(32))},
                              "type": "pairingChallenge"}),
        ("pairingCompletion", {"payload": {"invitationID": uuid(0x70), "verificationCode": "123456"},
                               "type": "pairingCompletion"}),
        ("pairingAccepted", {"payload": {"clientFingerprint": "cd" * 16}, "type": "pairingAccepted"}),
        ("authenticationRequest", {"payload": {"clientFingerprint": "cd" * 16, "clientNonce": b64(bytes(range(32)))},
                                   "type": "authenticationRequest"}),
        ("authenticationChallenge", {"payload": {"serverNonce": b64(bytes(32)), "serverProof": b64(bytes(range(32)))},
                                     "type": "authenticationChallenge"}),
        ("rejected", {"payload": "This device is not paired.", "type": "rejected"}),
    ]


HELLO = ('{"version":2,"machineName":"Studio\\/Mac","identityFingerprint":"ab","capabilities":["h264",'
         '"vncFallback"],"capabilityExtensions":["sessionLockState"],"vncFallbackAvailable":true,'
         '"vncFallbackNotice":"VNC remains the fallback for the Login Window, restarts, and missing '
         'permissions.","hardwareModel":"Mac14,3"}')


# Deeper than the readers' nesting limit.
DEEP_NESTING = '{"payload":' + "[" * 600 + "]" * 600 + ',"type":"fileListing"}'


def binary_video_frames():
    """Plaintexts of flags 0x03 frames: with and without a request ID, and empty."""
    def frame(flags: int, request: bytes, payload: bytes) -> bytes:
        return ((1200).to_bytes(8, "big", signed=True) + (600).to_bytes(4, "big", signed=True)
                + (20).to_bytes(8, "big", signed=True) + (600).to_bytes(4, "big", signed=True)
                + bytes([flags]) + request + payload)
    return [
        ("binary_key_frame_request", frame(3, bytes(range(16)), b"\x00\x00\x00\x02\x65\x88")),
        ("binary_frame", frame(0, b"", b"\x00\x00\x00\x01\x41")),
    ]


def length_prefixed(body: bytes) -> bytes:
    return len(body).to_bytes(4, "big") + body


# ---- Seed folders, one per target.

def write(folder: str, name: str, data: bytes):
    path = SEEDS / folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def message_decoder_seeds():
    for name, message in secure_messages():
        write("fuzz_message_decoders", "secure_" + name, dumps(message).encode())
    for name, message in plain_messages():
        write("fuzz_message_decoders", "plain_" + name, dumps(message).encode())
    write("fuzz_message_decoders", "hello", HELLO.encode())
    write("fuzz_message_decoders", "deep_nesting", DEEP_NESTING.encode())


def frame_splitter_seeds():
    # First byte: where the rest is cut into two receives. Each body's first
    # byte picks JSON (even) or binary video (odd) for the target's sealing.
    for name, message in secure_messages():
        write("fuzz_frame_splitter_open", "secure_" + name,
              b"\x05" + length_prefixed(b"\x00" + dumps(message).encode()))
    for name, plaintext in binary_video_frames():
        write("fuzz_frame_splitter_open", name, b"\x07" + length_prefixed(b"\x01" + plaintext))
    # Frames sealed under the target's fixed key (bytes 0..31) with sequence
    # 0, so that the open of the unit itself succeeds.
    try:
        from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    except ImportError:
        ChaCha20Poly1305 = None
    if ChaCha20Poly1305 is not None:
        box = ChaCha20Poly1305(bytes(range(32)))
        sealed = [("sealed_ping", 1, dumps({"payload": 9, "type": "ping"}).encode())]
        sealed += [("sealed_" + name, 3, plaintext) for name, plaintext in binary_video_frames()]
        for name, flags, plaintext in sealed:
            header = b"TR\x01" + bytes([flags]) + (0).to_bytes(8, "big")
            nonce = bytes(range(100, 112))
            frame = header + nonce + box.encrypt(nonce, plaintext, header)
            write("fuzz_frame_splitter_open", name, b"\x02" + length_prefixed(frame))
    write("fuzz_frame_splitter_open", "oversized_prefix",
          b"\x05" + length_prefixed(b"\x00ab") + (16777217).to_bytes(4, "big"))
    write("fuzz_frame_splitter_open", "bad_headers",
          b"\x05" + length_prefixed(b"TR\x02\x01" + bytes(36)) + length_prefixed(b"TR\x01\x02" + bytes(8)))


def inbound_channel_seeds():
    # Scripts of the inbound channel target (see fuzz_inbound_channel.cc):
    # plain units, then an authentication request (on which the target's
    # application activates the key), then sealed frames.
    auth = dumps(dict(plain_messages())["authenticationRequest"])
    ready = dumps({"payload": {"supportsCapabilityExtensions": True}, "type": "sessionReady"})
    for name, message in secure_messages():
        script = ["c7", "p" + auth, "s" + ready, "s" + dumps(message), "f", "s" + dumps({"payload": 1, "type": "ping"})]
        write("fuzz_inbound_channel", "secure_" + name, "\n".join(script).encode())
    for name, plaintext in binary_video_frames():
        script = ["p" + auth, "s" + ready, "v" + plaintext.hex(), "c3,1,40"]
        write("fuzz_inbound_channel", name, "\n".join(script).encode())
    for name, message in plain_messages():
        write("fuzz_inbound_channel", "plain_" + name, ("p" + dumps(message)).encode())
    # The application holds messages and completes them out of step with
    # the arrival of bytes; a finish request waits for the drain.
    write("fuzz_inbound_channel", "held_completions", "\n".join([
        "m", "p" + auth, "f", "a", "w", "k", "s" + ready, "s" + dumps({"payload": 7, "type": "pong"}),
        "c1", "f", "k", "K", "k", "w", "x"]).encode())
    # Small limits: reaching one exactly is allowed, one unit more overflows
    # the count, and longer units the bytes.
    pairing = dumps(dict(plain_messages())["pairingRequest"])
    write("fuzz_inbound_channel", "limits_exact", "\n".join([
        "L2 4096", "m", "p" + pairing, "p" + pairing, "f", "k", "k"]).encode())
    write("fuzz_inbound_channel", "limits_count", "\n".join([
        "L2 4096", "m", "p" + pairing, "p" + pairing, "p" + pairing, "f", "k"]).encode())
    write("fuzz_inbound_channel", "limits_bytes", "\n".join([
        "L8 200", "m", "p" + pairing, "f", "p" + pairing, "f", "k"]).encode())
    write("fuzz_inbound_channel", "oversized_unit", "\n".join([
        "r01000001", "f"]).encode())
    write("fuzz_inbound_channel", "out_of_sequence", "\n".join([
        "p" + auth, "s" + ready, "q5", "s" + ready, "f"]).encode())
    # Frames refused by the checks of open, in their order: length, magic,
    # version, flags, then the box (the sequence is the expected 1).
    bad_frames = {
        "short_frame": b"TR\x01\x01" + bytes(8),
        "bad_magic": b"RT\x01\x01" + (1).to_bytes(8, "big") + bytes(28),
        "bad_version": b"TR\x02\x01" + (1).to_bytes(8, "big") + bytes(28),
        "bad_flags": b"TR\x01\x02" + (1).to_bytes(8, "big") + bytes(28),
        "bad_tag": b"TR\x01\x03" + (1).to_bytes(8, "big") + bytes(28),
    }
    for name, frame in bad_frames.items():
        write("fuzz_inbound_channel", name, "\n".join([
            "p" + auth, "s" + ready, "r" + length_prefixed(frame).hex(), "f"]).encode())
    write("fuzz_inbound_channel", "deep_nesting", "\n".join(["p" + auth, "s" + ready, "s" + DEEP_NESTING]).encode())
    write("fuzz_inbound_channel", "large_unit", "\n".join([
        "p" + auth, "s" + ready, "r00100028", "z1048616", "f"]).encode())


def clipboard_content_seeds():
    # Kind, identifier, how many copies of the last payload byte to append,
    # then the payload.
    cases = {
        "plainText": ("public.plain-text", "0", "Grüße\n".encode()),
        "plainText_at_limit": ("public.utf8-plain-text", str(1048576 - 1), b"a"),
        "rtf": ("public.rtf", "0", b"{\\rtf1\\ansi\\deff0 {\\fonttbl}}"),
        "png": ("public.png", "0", PNG_SIGNATURE + b"\x00\x00\x00\rIHDR"),
        "url_https": ("public.url", "0", b"https://example.com:8443/p/a?q=1#f"),
        "url_mailto": ("public.url", "0", b"mailto:someone@example.com"),
        "url_user": ("public.url", "0", b"http://user:pw@example.com/"),
        "url_ipv6": ("public.url", "0", b"https://[2001:db8::1]/%20x"),
    }
    for name, (identifier, grow, payload) in cases.items():
        kind = name.split("_")[0]
        write("fuzz_clipboard_content", name, b"\n".join([kind.encode(), identifier.encode(), grow.encode(), payload]))


# ---- Dictionary: every key, type name and enumeration text.

ENUMERATION_TEXTS = [
    # capabilities
    "screenCaptureKit", "h264", "securePairing", "accessibilityInput", "clipboard", "fileTransfer",
    "displayCatalog", "richClipboard", "remoteFileBrowser", "systemCommands", "curtainMode",
    "adaptiveVideoControl", "wakeRelay", "wakeRelayAllowlist", "keyFrameRequest", "vncFallback",
    "videoFrameReceipts", "sessionLockState", "keyCharacterLayout",
    # input kinds and buttons, tiers, file kinds and operations, actions, clipboard kinds
    *INPUT_EVENTS, "left", "right", "middle", "constrained", "balanced", "high", "file", "directory",
    *FILE_OPERATIONS, *SYSTEM_ACTIONS, *CLIPBOARD_CONTENTS,
    "public.utf8-plain-text", "public.plain-text", "public.rtf", "public.png", "public.url",
    "http", "https", "mailto",
]


def capability_negotiation_seeds():
    """The first byte says whether input injection is trusted."""
    readies = {
        "plain": {"type": "sessionReady"},
        "extensions": {"payload": {"supportsCapabilityExtensions": True}, "type": "sessionReady"},
        "client_capabilities": {"payload": {"capabilityExtensions": ["sessionLockState", "keyCharacterLayout"],
                                            "supportsCapabilityExtensions": True}, "type": "sessionReady"},
        "client_capabilities_near_misses": {"payload": {
            "capabilityExtensions": ["sessionlockstate", "sessionLockState ", "", "h264", "\u0000"],
            "supportsCapabilityExtensions": True}, "type": "sessionReady"},
        "client_capabilities_lock_last": {"payload": {"capabilityExtensions": ["keyCharacterLayout", "sessionLockState"],
                                                      "supportsCapabilityExtensions": True}, "type": "sessionReady"},
        "client_capabilities_none": {"payload": {"capabilityExtensions": [], "supportsCapabilityExtensions": False},
                                     "type": "sessionReady"},
    }
    for name, message in readies.items():
        for trusted in (0, 1):
            write("fuzz_capability_negotiation", "%s_%s" % (name, "trusted" if trusted else "untrusted"),
                  bytes([trusted]) + dumps(message).encode())


def frame_splitter_read_seeds():
    """Unit count, 3-byte lengths, then 2-byte read sizes (minus one)."""
    def seed(units, reads, oversized=False):
        data = bytes([(len(units) - 1) | (0x80 if oversized else 0)])
        for length in units:
            data += length.to_bytes(3, "little")
        for read in reads:
            data += (read - 1).to_bytes(2, "little")
        return data
    write("fuzz_frame_splitter_reads", "one_large_unit_small_reads", seed([70000], [4096] * 17 + [1]))
    write("fuzz_frame_splitter_reads", "large_then_small_in_one_read", seed([65536, 10, 0], [65536, 3, 65536]))
    write("fuzz_frame_splitter_reads", "prefix_split", seed([100000, 65535], [2, 1, 60000, 39999, 65536, 5]))
    write("fuzz_frame_splitter_reads", "many_units", seed([1, 2, 3, 65536, 300000, 4, 5, 6], [65536] * 8))
    write("fuzz_frame_splitter_reads", "oversized_after_large", seed([80000], [30000, 30000, 20003, 2, 9],
                                                                      oversized=True))
    write("fuzz_frame_splitter_reads", "oversized_alone", seed([0], [1, 1, 1, 1, 1], oversized=True))


def collect_keys(value, keys: set):
    if isinstance(value, dict):
        for key, inner in value.items():
            keys.add(key)
            collect_keys(inner, keys)
    elif isinstance(value, list):
        for inner in value:
            collect_keys(inner, keys)


def dictionary():
    keys, types = set(), set()
    for _, message in secure_messages() + plain_messages():
        types.add(message["type"])
        collect_keys(message, keys)
    keys |= {"version", "machineName", "identityFingerprint", "capabilities", "capabilityExtensions",
             "vncFallbackAvailable", "vncFallbackNotice", "hardwareModel", "errorMessage", "byteCount",
             "relativePath", "displayID", "selectedDisplayID", "focusedWindow", "transferID", "sha256",
             "appliedInputRequestID", "networkSample"}
    types.discard("futureKind")
    keys.discard("anything")
    lines = ["# Keys, type names and enumeration texts of the companion protocol.",
             "# Written by make_seeds.py."]
    lines += ['key_%s="\\"%s\\":"' % (key, key) for key in sorted(keys)]
    lines += ['type_%s="\\"%s\\""' % (name, name) for name in sorted(types)]
    lines += ['text_%s="\\"%s\\""' % (text.replace(".", "_").replace("-", "_"), text)
              for text in sorted(set(ENUMERATION_TEXTS) - types)]
    lines += [
        'uuid="\\"3F2504E0-4F89-11D3-9A0C-0305E82C3301\\""',
        'request_id="{\\"rawValue\\":\\"3F2504E0-4F89-11D3-9A0C-0305E82C3301\\"}"',
        'null="null"', 'true="true"', 'false="false"', 'u64_max="18446744073709551615"',
        'i64_min="-9223372036854775808"', 'fraction="0.5"', 'exponent="1e308"',
        'frame_magic="TR\\x01"', 'png_signature="\\x89PNG\\x0D\\x0A\\x1A\\x0A"', 'rtf_marker="{\\\\rtf"',
        'authority="://"', 'user_info="user:pw@"', 'line="\\x0A"',
    ]
    (HERE / "protocol.dict").write_text("\n".join(lines) + "\n")


def main():
    if SEEDS.exists():
        shutil.rmtree(SEEDS)
    message_decoder_seeds()
    frame_splitter_seeds()
    inbound_channel_seeds()
    clipboard_content_seeds()
    capability_negotiation_seeds()
    frame_splitter_read_seeds()
    dictionary()


if __name__ == "__main__":
    main()
