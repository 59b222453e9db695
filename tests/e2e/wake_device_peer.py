#!/usr/bin/python3
"""A device that pairs with a companion on a tailnet address, starts a session
with every extension, and then either registers one Wake-on-LAN target per
destination and asks the companion to wake each one, or sends one system
command.

  wake_device_peer.py HOST PORT CODE MAC DESTINATION...
  wake_device_peer.py HOST PORT CODE --system-command ACTION

CODE "@FILE" is the device already paired in FILE instead of a code.
Prints one JSON line: {"ok": true, "configured": <acknowledgement payload>,
"responses": {DESTINATION: <wakeRelayResponse payload>}}, or
{"ok": true, "acknowledgement": <acknowledgement payload>}.
"""

import hashlib
import hmac
import json
import os
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "peers"))

import device_peer  # noqa: E402
from device_peer import b64, hkdf, unb64  # noqa: E402

WAKE_PORT = 9


def request_id():
    return {"rawValue": str(uuid.uuid4()).upper()}


def authenticated(port, paired):
    connection = device_peer.Connection(port)
    client_nonce = os.urandom(32)
    connection.send_plain("authenticationRequest", {"clientFingerprint": paired["fingerprint"],
                                                    "clientNonce": b64(client_nonce)})
    challenge = connection.read_plain("authenticationChallenge")
    server_nonce = unb64(challenge["serverNonce"])
    key = hkdf(paired["key"], client_nonce + server_nonce, device_peer.SESSION_KEY_INFO)
    expected = hmac.new(key, device_peer.SERVER_PROOF_LABEL + paired["fingerprint"].encode("utf-8") + b"\x00" +
                        client_nonce + server_nonce, hashlib.sha256).digest()
    if not hmac.compare_digest(expected, unb64(challenge["serverProof"])):
        raise device_peer.PeerError("the server proof is wrong")
    connection.key = key
    connection.send_secure(device_peer.READY_FORMS["extensions"])
    accepted = connection.read_secure()
    if accepted.get("type") != "sessionAccepted":
        raise device_peer.PeerError("expected sessionAccepted, got %r" % accepted.get("type"))
    return connection


def read_kind(connection, kind):
    while True:
        message = connection.read_secure()
        if message.get("type") == kind:
            return message["payload"]
        if message.get("type") not in ("sessionLockState", "ping"):
            raise device_peer.PeerError("expected %s, got %r" % (kind, message.get("type")))


def main():
    if len(sys.argv) < 6:
        print(json.dumps({"ok": False, "error": "usage: wake_device_peer.py HOST PORT CODE MAC DESTINATION..."}))
        return 2
    device_peer.HOST = sys.argv[1]
    port, code, mac, destinations = int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5:]
    try:
        paired = device_peer.paired_device(port, code)
        connection = authenticated(port, paired)
        if mac == "--system-command":
            identifier = request_id()
            connection.send_secure({"type": "systemCommand",
                                    "payload": {"requestID": identifier, "action": destinations[0]}})
            acknowledgement = read_kind(connection, "acknowledgement")
            if acknowledgement["requestID"] != identifier:
                raise device_peer.PeerError("the acknowledgement names another request")
            connection.close()
            print(json.dumps({"ok": True, "acknowledgement": acknowledgement}))
            return 0
        targets = [{"targetMachineID": str(uuid.uuid4()).upper(), "macAddress": mac,
                    "destinationIPv4Address": destination, "port": WAKE_PORT} for destination in destinations]
        connection.send_secure({"type": "configureWakeRelayAllowlist",
                                "payload": {"requestID": request_id(), "targets": targets}})
        configured = read_kind(connection, "acknowledgement")
        responses = {}
        for target in targets:
            connection.send_secure({"type": "wakeRelay", "payload": {
                "requestID": request_id(), "targetMachineID": target["targetMachineID"], "macAddress": mac,
                "destinationIPv4Address": target["destinationIPv4Address"], "port": WAKE_PORT}})
            responses[target["destinationIPv4Address"]] = read_kind(connection, "wakeRelayResponse")
        connection.close()
        print(json.dumps({"ok": True, "configured": configured, "responses": responses}))
        return 0
    except (device_peer.PeerError, OSError, ValueError, KeyError, TypeError) as error:
        print(json.dumps({"ok": False, "error": "%s: %s" % (type(error).__name__, error)}))
        return 1


if __name__ == "__main__":
    sys.exit(main())
