#!/usr/bin/python3
"""The device peer of tests/peers/device_peer.py, aimed at a companion on a
tailnet address (inside a network namespace the test made) instead of
loopback.

  tailnet_device_peer.py HOST PORT CODE     pairs, authenticates, pings
  tailnet_device_peer.py HOST PORT --hello  only reads the hello

Prints the device peer's JSON result line, or the hello as JSON.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "peers"))

import device_peer  # noqa: E402


def main():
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
