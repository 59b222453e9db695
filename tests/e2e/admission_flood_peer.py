#!/usr/bin/python3
"""Hostile tailnet nodes next to a paired device, for the admission's
end-to-end test (in network namespaces the test made).

  admission_flood_peer.py attack HOST PORT MODE ADDRESS...
      holds two connections from each ADDRESS and reopens each one as soon
      as it closes, until SIGTERM. MODE "idle" sends nothing; "refused"
      sends one authenticationRequest for a fingerprint nobody paired.
      Prints "flooding" once every connection has been opened.
  admission_flood_peer.py device HOST PORT @FILE TRIES
      TRIES sessions one after another as the device paired in FILE, each
      authenticated up to sessionAccepted, then closed. Prints
      {"tries": N, "authenticated": M, "seconds": S, "errors": {text: count}}.
"""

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


def refused_request():
    body = device_peer.canonical({"payload": {"clientFingerprint": UNKNOWN_FINGERPRINT,
                                              "clientNonce": device_peer.b64(os.urandom(32))},
                                  "type": "authenticationRequest"})
    return struct.pack(">I", len(body)) + body


def attack(host, port, mode, addresses):
    selector = selectors.DefaultSelector()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))

    def open_from(address):
        connection = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM)
        connection.setblocking(False)
        connection.bind((address, 0))
        connection.connect_ex((host, port))
        selector.register(connection, selectors.EVENT_WRITE, [address, False])

    def reopen(connection, address):
        selector.unregister(connection)
        connection.close()
        open_from(address)

    for address in addresses:
        for _ in range(PER_ADDRESS):
            open_from(address)
    print("flooding", flush=True)
    while not stopping:
        for key, _ in selector.select(timeout=0.5):
            connection = key.fileobj
            address, connected = key.data
            if not connected:
                if connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    reopen(connection, address)
                    continue
                if mode == "refused":
                    try:
                        connection.send(refused_request())
                    except OSError:
                        reopen(connection, address)
                        continue
                selector.modify(connection, selectors.EVENT_READ, [address, True])
                continue
            try:
                data = connection.recv(65536)
            except OSError:
                data = b""
            if not data:
                reopen(connection, address)
    return 0


def device(host, port, pairing, tries):
    device_peer.HOST = host
    device_peer.TIMEOUT = 10
    with open(pairing[1:]) as file:
        stored = json.load(file)
    paired = {"fingerprint": stored["fingerprint"], "key": bytes.fromhex(stored["key"])}
    authenticated = 0
    errors = {}
    started = time.monotonic()
    for _ in range(tries):
        try:
            connection, _ = device_peer.open_session(port, paired, "extensions")
            connection.close()
            authenticated += 1
        except (device_peer.PeerError, OSError, ValueError, KeyError, struct.error) as error:
            text = "%s: %s" % (type(error).__name__, error)
            errors[text] = errors.get(text, 0) + 1
    print(json.dumps({"tries": tries, "authenticated": authenticated,
                      "seconds": round(time.monotonic() - started, 1), "errors": errors}), flush=True)
    return 0


def main():
    if len(sys.argv) >= 6 and sys.argv[1] == "attack":
        return attack(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:])
    if len(sys.argv) == 6 and sys.argv[1] == "device":
        return device(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
