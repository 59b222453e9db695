#!/usr/bin/python3
"""The device peer of tests/peers/device_peer.py, aimed at a companion on a
tailnet address (inside a network namespace the test made) instead of
loopback.

  tailnet_device_peer.py HOST PORT CODE     pairs, authenticates, pings
  tailnet_device_peer.py HOST PORT --hello  only reads the hello
  tailnet_device_peer.py HOST PORT CODE --input
                                            pairs, authenticates and sends
                                            input events, one at a time,
                                            each after the last one's
                                            acknowledgement

CODE "@FILE" is the device already paired in FILE instead of a code.
Prints the device peer's JSON result line, or the hello as JSON.
"""

import hashlib
import hmac
import json
import os
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "peers"))

import device_peer  # noqa: E402


# What the device sends; the test checks what an X client sees.
INPUT_EVENTS = [
    {"kind": "pointerMove", "x": 40.0, "y": 30.0},
    {"kind": "key", "keyCode": 0, "isDown": True, "character": "a"},
    {"kind": "key", "keyCode": 0, "isDown": False, "character": "a"},
    {"kind": "key", "keyCode": 8, "isDown": True, "character": "c", "modifiers": 0x100000},
    {"kind": "key", "keyCode": 8, "isDown": False, "character": "c", "modifiers": 0x100000},
    {"kind": "text", "text": "h\u00e9llo \u4e2d"},
    {"kind": "pointerButton", "button": "left", "isDown": True, "x": 50.0, "y": 60.0},
    {"kind": "pointerButton", "button": "left", "isDown": False, "x": 50.0, "y": 60.0},
    {"kind": "text", "text": ""},
]


def send_input(port, code):
    paired = device_peer.paired_device(port, code)
    connection = device_peer.Connection(port)
    try:
        client_nonce = os.urandom(32)
        connection.send_plain("authenticationRequest", {"clientFingerprint": paired["fingerprint"],
                                                        "clientNonce": device_peer.b64(client_nonce)})
        challenge = connection.read_plain("authenticationChallenge")
        server_nonce = device_peer.unb64(challenge["serverNonce"])
        key = device_peer.hkdf(paired["key"], client_nonce + server_nonce, device_peer.SESSION_KEY_INFO)
        expected = hmac.new(key, device_peer.SERVER_PROOF_LABEL + paired["fingerprint"].encode("utf-8") + b"\x00" +
                            client_nonce + server_nonce, hashlib.sha256).digest()
        if not hmac.compare_digest(expected, device_peer.unb64(challenge["serverProof"])):
            raise device_peer.PeerError("the server proof is wrong")
        connection.key = key
        connection.send_secure({"payload": {"supportsCapabilityExtensions": True}, "type": "sessionReady"})
        accepted = connection.read_secure()
        if accepted.get("type") != "sessionAccepted":
            raise device_peer.PeerError("expected sessionAccepted, got %r" % accepted.get("type"))
        acks = []
        for event in INPUT_EVENTS:
            request = str(uuid.uuid4()).upper()
            connection.send_secure({"payload": dict(event, requestID={"rawValue": request}), "type": "input"})
            while True:
                reply = connection.read_secure()
                if reply.get("type") == "acknowledgement":
                    break
            if reply["payload"]["requestID"]["rawValue"].upper() != request:
                raise device_peer.PeerError("acknowledgement for another request")
            acks.append(reply["payload"].get("errorMessage"))
        return {"ok": True, "capabilities": accepted["payload"]["capabilities"], "acks": acks}
    finally:
        connection.close()


def main():
    if len(sys.argv) == 5 and sys.argv[4] == "--input":
        device_peer.HOST = sys.argv[1]
        try:
            print(json.dumps(send_input(int(sys.argv[2]), sys.argv[3])))
            return 0
        except (device_peer.PeerError, OSError, ValueError, KeyError, TypeError) as error:
            print(json.dumps({"ok": False, "error": "%s: %s" % (type(error).__name__, error)}))
            return 1
    if len(sys.argv) != 4:
        print(json.dumps({"ok": False, "error": "usage: tailnet_device_peer.py HOST PORT CODE|--hello"}))
        return 2
    device_peer.HOST = sys.argv[1]
    if sys.argv[3] == "--hello":
        connection = device_peer.Connection(int(sys.argv[2]))
        connection.close()
        print(json.dumps(connection.hello))
        return 0
    sys.argv = [sys.argv[0]] + sys.argv[2:]
    return device_peer.main()


if __name__ == "__main__":
    sys.exit(main())
