#!/usr/bin/python3
"""An independent device for end-to-end tests of the companion's sessions.

Written from the wire format alone (docs/protocol.md and the message
formats), with python3-cryptography; it shares no code with the companion.
Connects to 127.0.0.1 only.

  device_peer.py PORT CODE

Pairs with the six-digit CODE, then opens one new connection for each of
the three sessionReady forms (none, extensions, a client capability list
naming "sessionLockState"): authenticates, checks the server proof, sends
sessionReady, reads sessionAccepted and answers a ping round trip. Prints
one JSON line: {"ok": true, "hello": {...}, "pairing": {...},
"sessions": {form: {...}}} or {"ok": false, "error": text}.
"""

import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HOST = "127.0.0.1"
SOURCE = None  # the local address to connect from; any when none
TIMEOUT = 20  # seconds; a silent companion fails the run instead of hanging it

PAIRING_KEY_INFO = b"tandrel.companion.pairing.v1"
SESSION_KEY_INFO = b"tandrel.companion.session.v1"
SERVER_PROOF_LABEL = b"tandrel.proof"
FRAME_MAGIC = b"TR"
FRAME_VERSION = 0x01
JSON_FLAGS = 0x01
MAXIMUM_UNIT = 16_777_216
LARGEST_PING = 2**64 - 1

# Capability strings that only extension clients receive, in their order.
EXTENSIONS = ["adaptiveVideoControl", "wakeRelay", "wakeRelayAllowlist", "keyFrameRequest",
              "videoFrameReceipts", "sessionLockState", "keyCharacterLayout"]


class PeerError(Exception):
    pass


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text.encode("ascii"), validate=True)


def fingerprint(public_key):
    return ":".join("%02X" % byte for byte in hashlib.sha256(public_key).digest()[:10])


def hkdf(key_material, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(key_material)


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


class Connection:
    def __init__(self, port):
        self.socket = socket.create_connection((HOST, port), timeout=TIMEOUT,
                                               source_address=(SOURCE, 0) if SOURCE else None)
        self.key = None
        self.send_sequence = 0
        self.receive_sequence = 0
        self.hello = json.loads(self.read_unit())

    def close(self):
        self.socket.close()

    def read_exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.socket.recv(count - len(data))
            if not chunk:
                raise PeerError("the companion closed the connection")
            data += chunk
        return data

    def read_unit(self):
        (length,) = struct.unpack(">I", self.read_exactly(4))
        return self.read_exactly(length)

    def send_unit(self, body):
        if len(body) > MAXIMUM_UNIT:
            raise PeerError("unit too large")
        self.socket.sendall(struct.pack(">I", len(body)) + body)

    # Plain phase: {"payload": ..., "type": ...}
    def send_plain(self, kind, payload):
        self.send_unit(canonical({"payload": payload, "type": kind}))

    def read_plain(self, expected):
        message = json.loads(self.read_unit())
        if message.get("type") == "rejected":
            raise PeerError("rejected: %s" % message.get("payload"))
        if message.get("type") != expected:
            raise PeerError("expected %s, got %r" % (expected, message.get("type")))
        return message["payload"]

    # Sealed frames.
    def send_secure(self, message):
        header = FRAME_MAGIC + bytes([FRAME_VERSION, JSON_FLAGS]) + struct.pack(">Q", self.send_sequence)
        nonce = os.urandom(12)
        box = ChaCha20Poly1305(self.key).encrypt(nonce, canonical(message), header)
        self.send_unit(header + nonce + box)
        self.send_sequence += 1

    def read_secure(self):
        body = self.read_unit()
        if len(body) < 40:
            raise PeerError("frame too short")
        header, nonce, box = body[:12], body[12:24], body[24:]
        if header[:2] != FRAME_MAGIC or header[2] != FRAME_VERSION:
            raise PeerError("bad frame header")
        if header[3] != JSON_FLAGS:
            raise PeerError("unexpected frame flags %d" % header[3])
        (sequence,) = struct.unpack(">Q", header[4:12])
        if sequence != self.receive_sequence:
            raise PeerError("frame sequence %d, expected %d" % (sequence, self.receive_sequence))
        self.receive_sequence += 1
        return json.loads(ChaCha20Poly1305(self.key).decrypt(nonce, box, header))


def pair(port, code):
    connection = Connection(port)
    try:
        private_key = X25519PrivateKey.generate()
        public_key = private_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        connection.send_plain("pairingRequest", {"clientName": "Python iPad", "clientPublicKey": b64(public_key)})
        challenge = connection.read_plain("pairingChallenge")
        mac_key = unb64(challenge["companionPublicKey"])
        if len(mac_key) != 32 or fingerprint(mac_key) != challenge["companionFingerprint"]:
            raise PeerError("the challenge's fingerprint does not match its key")
        if challenge["companionFingerprint"] != connection.hello["identityFingerprint"]:
            raise PeerError("the challenge names another companion than the hello")
        nonce = unb64(challenge["nonce"])
        if len(nonce) != 32:
            raise PeerError("invitation nonce is not 32 bytes")
        connection.send_plain("pairingCompletion", {"invitationID": challenge["invitationID"],
                                                    "verificationCode": code})
        accepted = connection.read_plain("pairingAccepted")
        if accepted["clientFingerprint"] != fingerprint(public_key):
            raise PeerError("the companion stored another fingerprint than ours")
        shared = private_key.exchange(X25519PublicKey.from_public_bytes(mac_key))
        return {
            "hello": connection.hello,
            "fingerprint": accepted["clientFingerprint"],
            "key": hkdf(shared, nonce, PAIRING_KEY_INFO),
            "expiresInSeconds": challenge["expiresInSeconds"],
            "expiresAtIsMilliseconds": challenge["expiresAt"] > 1e12,
        }
    finally:
        connection.close()


def paired_device(port, code):
    """Pairs with the six-digit `code`; with "@FILE" instead, is the device
    already paired in FILE ({"fingerprint": .., "key": hex}) and only reads
    the hello."""
    if not code.startswith("@"):
        return pair(port, code)
    with open(code[1:]) as file:
        stored = json.load(file)
    connection = Connection(port)
    connection.close()
    return {"hello": connection.hello, "fingerprint": stored["fingerprint"], "key": bytes.fromhex(stored["key"]),
            "expiresInSeconds": None, "expiresAtIsMilliseconds": None}


READY_FORMS = {
    "legacy": {"type": "sessionReady"},
    "extensions": {"payload": {"supportsCapabilityExtensions": True}, "type": "sessionReady"},
    "clientList": {"payload": {"supportsCapabilityExtensions": True, "capabilityExtensions": ["sessionLockState"]},
                   "type": "sessionReady"},
}


def open_session(port, paired, form):
    """An authenticated connection after sessionReady of `form`, and the
    payload of its sessionAccepted."""
    connection = Connection(port)
    try:
        client_nonce = os.urandom(32)
        connection.send_plain("authenticationRequest", {"clientFingerprint": paired["fingerprint"],
                                                        "clientNonce": b64(client_nonce)})
        challenge = connection.read_plain("authenticationChallenge")
        server_nonce = unb64(challenge["serverNonce"])
        if len(server_nonce) != 32:
            raise PeerError("server nonce is not 32 bytes")
        key = hkdf(paired["key"], client_nonce + server_nonce, SESSION_KEY_INFO)
        expected = hmac.new(key, SERVER_PROOF_LABEL + paired["fingerprint"].encode("utf-8") + b"\x00" +
                            client_nonce + server_nonce, hashlib.sha256).digest()
        if not hmac.compare_digest(expected, unb64(challenge["serverProof"])):
            raise PeerError("the server proof is wrong")
        connection.key = key
        connection.send_secure(READY_FORMS[form])
        accepted = connection.read_secure()
        if accepted.get("type") != "sessionAccepted":
            raise PeerError("expected sessionAccepted, got %r" % accepted.get("type"))
        return connection, accepted["payload"]
    except BaseException:
        connection.close()
        raise


def session(port, paired, form):
    connection, payload = open_session(port, paired, form)
    try:
        result = {}
        if form == "legacy":
            if not isinstance(payload, list):
                raise PeerError("a legacy client must get a bare list")
            result["capabilities"] = payload
            result["leakedExtensions"] = sorted(set(payload) & set(EXTENSIONS))
        else:
            if not isinstance(payload, dict):
                raise PeerError("an extension client must get the advertisement object")
            result["capabilities"] = payload["capabilities"]
            result["capabilityExtensions"] = payload["capabilityExtensions"]
            # Every extension is granted; "sessionLockState" only when named.
            wanted = [name for name in EXTENSIONS if name != "sessionLockState" or form == "clientList"]
            result["extensionsAsExpected"] = payload["capabilityExtensions"] == wanted
        connection.send_secure({"payload": LARGEST_PING, "type": "ping"})
        while True:
            reply = connection.read_secure()
            if reply.get("type") == "sessionLockState":
                result["sessionLockState"] = reply["payload"]["isLocked"]
                continue
            break
        if reply.get("type") != "pong":
            raise PeerError("expected pong, got %r" % reply.get("type"))
        result["pong"] = reply["payload"]
        # The companion tells the lock state once it has read it, which may
        # be after the handshake; a caller that expects it waits for it.
        if form == "clientList" and "sessionLockState" not in result and os.environ.get("TANDREL_PEER_WAIT_LOCK_STATE"):
            for _ in range(20):
                connection.send_secure({"payload": 1, "type": "ping"})
                reply = connection.read_secure()
                if reply.get("type") == "sessionLockState":
                    result["sessionLockState"] = reply["payload"]["isLocked"]
                    break
                time.sleep(0.25)
        return result
    finally:
        connection.close()


def main():
    if len(sys.argv) != 3:
        print(json.dumps({"ok": False, "error": "usage: device_peer.py PORT CODE"}))
        return 2
    port, code = int(sys.argv[1]), sys.argv[2]
    try:
        paired = paired_device(port, code)
        hello = paired["hello"]
        sessions = {form: session(port, paired, form) for form in READY_FORMS}
        print(json.dumps({
            "ok": True,
            "hello": {"version": hello.get("version"), "identityFingerprint": hello.get("identityFingerprint")},
            "pairing": {"fingerprint": paired["fingerprint"], "expiresInSeconds": paired["expiresInSeconds"],
                        "expiresAtIsMilliseconds": paired["expiresAtIsMilliseconds"]},
            "sessions": sessions,
        }))
        return 0
    except (PeerError, OSError, ValueError, KeyError, TypeError) as error:
        print(json.dumps({"ok": False, "error": "%s: %s" % (type(error).__name__, error)}))
        return 1


if __name__ == "__main__":
    sys.exit(main())
