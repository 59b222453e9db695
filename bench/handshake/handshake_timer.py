#!/usr/bin/python3
"""Opens COUNT sessions one after another as the paired device in FILE and
prints {"milliseconds": [...]}, the time of each from the hello's arrival
to sessionAccepted.

  handshake_timer.py HOST PORT FILE COUNT
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tests", "peers"))

import device_peer  # noqa: E402


def main():
    host, port, pairing, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    device_peer.HOST = host
    with open(pairing) as file:
        stored = json.load(file)
    paired = {"fingerprint": stored["fingerprint"], "key": bytes.fromhex(stored["key"])}
    read_hello = device_peer.Connection.__init__

    def timed(self, port):
        read_hello(self, port)
        self.hello_at = time.perf_counter()

    device_peer.Connection.__init__ = timed
    times = []
    for _ in range(count):
        connection, _accepted = device_peer.open_session(port, paired, "extensions")
        times.append((time.perf_counter() - connection.hello_at) * 1000)
        connection.close()
    print(json.dumps({"milliseconds": [round(value, 3) for value in times]}))


if __name__ == "__main__":
    main()
