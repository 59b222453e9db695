#!/usr/bin/python3
"""A device that pairs with the companion on a tailnet address, opens one
extension session and then sends what the test tells it.

  interactive_device_peer.py HOST PORT CODE

Prints {"ok": true, "capabilities": [...]} once the session is open, then
reads one secure message as JSON per line of stdin, sends it and prints the
next message the companion sends (or {"ok": false, "error": text}).
Messages the companion sends on its own, such as "sessionLockState", are
printed like replies. Ends at the end of stdin.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "peers"))

import device_peer  # noqa: E402


def say(value):
    print(json.dumps(value), flush=True)


def main():
    if len(sys.argv) != 4:
        say({"ok": False, "error": "usage: interactive_device_peer.py HOST PORT CODE"})
        return 2
    device_peer.HOST = sys.argv[1]
    port, code = int(sys.argv[2]), sys.argv[3]
    try:
        paired = device_peer.pair(port, code)
        connection, accepted = device_peer.open_session(port, paired, "extensions")
    except (device_peer.PeerError, OSError, ValueError, KeyError, TypeError) as error:
        say({"ok": False, "error": "%s: %s" % (type(error).__name__, error)})
        return 1
    say({"ok": True, "capabilities": accepted["capabilities"]})
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            connection.send_secure(json.loads(line))
            say(connection.read_secure())
    except (device_peer.PeerError, OSError, ValueError) as error:
        say({"ok": False, "error": "%s: %s" % (type(error).__name__, error)})
        return 1
    finally:
        connection.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
