#!/usr/bin/python3
"""Hostile tailnet nodes next to a paired device, for the admission's
end-to-end test and benchmark (in network namespaces they made).

  admission_flood_peer.py attack HOST PORT MODE ADDRESS...
      holds two connections from each ADDRESS and reopens each one as soon
      as it closes, until SIGTERM. MODE says what each connection does after
      the hello:
        idle        sends nothing;
        refused     sends an authenticationRequest for a fingerprint nobody
                    paired;
        trickle     sends that request one byte every 0.5 s;
        pairing     sends a pairingRequest and waits;
        wrongcode   sends a pairingRequest and, to its challenge, a wrong code;
        claim:FP    sends an authenticationRequest naming the paired
                    fingerprint FP and never answers the challenge.
      Prints "flooding" once every connection has been opened and, at
      SIGTERM, {"opened": N, "closed": M}: the connections it opened and
      those the companion closed once they had connected.
  admission_flood_peer.py device HOST PORT @FILE TRIES [SECONDS]
      TRIES sessions one after another as the device paired in FILE, each
      authenticated up to sessionAccepted, then closed; spread over SECONDS
      when given. Prints {"tries": N, "authenticated": M, "seconds": S,
      "median": S, "slowest": S, "errors": {text: count}}, median and
      slowest over the authenticated sessions' opening times.
  admission_flood_peer.py pair HOST PORT CODE WAIT FILE [SOURCE]
      a new device (from the local address SOURCE when given): sends its
      pairingRequest, waits WAIT seconds as a person
      typing would, then sends CODE; on pairingAccepted writes its pairing to
      FILE ({"fingerprint": .., "key": hex}). Prints {"paired": true} or
      {"paired": false, "error": text}.
"""

import heapq
import json
import os
import selectors
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "peers"))

import device_peer  # noqa: E402

PER_ADDRESS = 2
UNKNOWN_FINGERPRINT = "00:11:22:33:44:55:66:77:88:99"
TRICKLE_STEP = 0.5
WRONG_CODE = "000000"


def unit(kind, payload):
    body = device_peer.canonical({"payload": payload, "type": kind})
    return struct.pack(">I", len(body)) + body


def authentication_request(fingerprint):
    return unit("authenticationRequest", {"clientFingerprint": fingerprint,
                                          "clientNonce": device_peer.b64(os.urandom(32))})


def pairing_request():
    return unit("pairingRequest", {"clientName": "Node", "clientPublicKey": device_peer.b64(os.urandom(32))})


def first_message(mode):
    if mode in ("refused", "trickle"):
        return authentication_request(UNKNOWN_FINGERPRINT)
    if mode in ("pairing", "wrongcode"):
        return pairing_request()
    if mode.startswith("claim:"):
        return authentication_request(mode[len("claim:"):])
    return b""


class Node:
    """One connection's state: the bytes still to trickle, the units read."""

    def __init__(self, address):
        self.address = address
        self.connected = False
        self.pending = b""
        self.received = b""


def units_in(node):
    while len(node.received) >= 4:
        (length,) = struct.unpack(">I", node.received[:4])
        if len(node.received) < 4 + length:
            return
        body, node.received = node.received[4:4 + length], node.received[4 + length:]
        try:
            yield json.loads(body)
        except ValueError:
            continue


def attack(host, port, mode, addresses):
    selector = selectors.DefaultSelector()
    stopping = []
    trickles = []  # (when, sequence, connection)
    sequence = [0]
    counts = {"opened": 0, "closed": 0}
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))

    def open_from(address):
        connection = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM)
        connection.setblocking(False)
        connection.bind((address, 0))
        connection.connect_ex((host, port))
        counts["opened"] += 1
        selector.register(connection, selectors.EVENT_WRITE, Node(address))

    def reopen(connection, node):
        selector.unregister(connection)
        connection.close()
        open_from(node.address)

    def send(connection, node, data):
        try:
            connection.send(data)
            return True
        except OSError:
            reopen(connection, node)
            return False

    for address in addresses:
        for _ in range(PER_ADDRESS):
            open_from(address)
    print("flooding", flush=True)
    while not stopping:
        now = time.monotonic()
        while trickles and trickles[0][0] <= now:
            _, _, connection = heapq.heappop(trickles)
            try:
                node = selector.get_key(connection).data
            except (KeyError, ValueError):
                continue  # closed meanwhile
            if not node.pending or not send(connection, node, node.pending[:1]):
                continue
            node.pending = node.pending[1:]
            if node.pending:
                sequence[0] += 1
                heapq.heappush(trickles, (now + TRICKLE_STEP, sequence[0], connection))
        timeout = max(0.0, trickles[0][0] - now) if trickles else 0.5
        for key, _ in selector.select(timeout=min(timeout, 0.5)):
            connection, node = key.fileobj, key.data
            if not node.connected:
                if connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    reopen(connection, node)
                    continue
                node.connected = True
                message = first_message(mode)
                if mode == "trickle":
                    node.pending = message
                    sequence[0] += 1
                    heapq.heappush(trickles, (time.monotonic(), sequence[0], connection))
                elif message and not send(connection, node, message):
                    continue
                selector.modify(connection, selectors.EVENT_READ, node)
                continue
            try:
                data = connection.recv(65536)
            except OSError:
                data = b""
            if not data:
                counts["closed"] += 1
                reopen(connection, node)
                continue
            if mode != "wrongcode":
                continue
            node.received += data
            for message in units_in(node):
                if message.get("type") == "pairingChallenge":
                    invitation = message["payload"]["invitationID"]
                    send(connection, node, unit("pairingCompletion", {"invitationID": invitation,
                                                                      "verificationCode": WRONG_CODE}))
                    break
    print(json.dumps(counts), flush=True)
    return 0


def device(host, port, pairing, tries, seconds):
    device_peer.HOST = host
    device_peer.TIMEOUT = 10
    with open(pairing[1:]) as file:
        stored = json.load(file)
    paired = {"fingerprint": stored["fingerprint"], "key": bytes.fromhex(stored["key"])}
    authenticated = 0
    errors = {}
    durations = []
    started = time.monotonic()
    for attempt in range(tries):
        if seconds:
            time.sleep(max(0.0, started + attempt * seconds / tries - time.monotonic()))
        try:
            opened = time.monotonic()
            connection, _ = device_peer.open_session(port, paired, "extensions")
            durations.append(time.monotonic() - opened)
            connection.close()
            authenticated += 1
        except (device_peer.PeerError, OSError, ValueError, KeyError, struct.error) as error:
            text = "%s: %s" % (type(error).__name__, error)
            errors[text] = errors.get(text, 0) + 1
    durations.sort()
    print(json.dumps({"tries": tries, "authenticated": authenticated,
                      "seconds": round(time.monotonic() - started, 1),
                      "median": round(durations[len(durations) // 2], 3) if durations else None,
                      "slowest": round(durations[-1], 3) if durations else None, "errors": errors}), flush=True)
    return 0


def pair(host, port, code, wait, path, source):
    device_peer.HOST = host
    device_peer.SOURCE = source
    device_peer.TIMEOUT = wait + 20
    try:
        connection = device_peer.Connection(port)
        try:
            private_key = device_peer.X25519PrivateKey.generate()
            public_key = private_key.public_key().public_bytes(device_peer.serialization.Encoding.Raw,
                                                               device_peer.serialization.PublicFormat.Raw)
            connection.send_plain("pairingRequest", {"clientName": "New iPad",
                                                     "clientPublicKey": device_peer.b64(public_key)})
            challenge = connection.read_plain("pairingChallenge")
            time.sleep(wait)
            connection.send_plain("pairingCompletion", {"invitationID": challenge["invitationID"],
                                                        "verificationCode": code})
            accepted = connection.read_plain("pairingAccepted")
            mac_key = device_peer.unb64(challenge["companionPublicKey"])
            shared = private_key.exchange(device_peer.X25519PublicKey.from_public_bytes(mac_key))
            key = device_peer.hkdf(shared, device_peer.unb64(challenge["nonce"]), device_peer.PAIRING_KEY_INFO)
        finally:
            connection.close()
    except (device_peer.PeerError, OSError, ValueError, KeyError, struct.error) as error:
        print(json.dumps({"paired": False, "error": "%s: %s" % (type(error).__name__, error)}), flush=True)
        return 0
    with open(path, "w") as file:
        json.dump({"fingerprint": accepted["clientFingerprint"], "key": key.hex()}, file)
    print(json.dumps({"paired": True}), flush=True)
    return 0


def main():
    if len(sys.argv) >= 6 and sys.argv[1] == "attack":
        return attack(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:])
    if len(sys.argv) in (6, 7) and sys.argv[1] == "device":
        seconds = float(sys.argv[6]) if len(sys.argv) == 7 else 0.0
        return device(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), seconds)
    if len(sys.argv) in (7, 8) and sys.argv[1] == "pair":
        source = sys.argv[7] if len(sys.argv) == 8 else None
        return pair(sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5]), sys.argv[6], source)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
