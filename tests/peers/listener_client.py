#!/usr/bin/python3
"""A device-side peer for the listener tests.

The server writes one unit first: a 4-byte big-endian length and that many
bytes of JSON (the hello). A refused connection is closed before any byte.

  hello  HOST PORT [SOURCE]      one connection; prints what arrived
  burst  HOST PORT COUNT SIZE    COUNT connections in bursts of SIZE, each
                                 kept open once its hello has arrived
  silent HOST PORT               reads the hello, then waits for the close

Each mode prints one JSON line.
"""
import json
import selectors
import socket
import struct
import sys
import time


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def connect(host, port, source=None, timeout=5.0):
    sock = socket.socket(family(host), socket.SOCK_STREAM)
    sock.settimeout(timeout)
    if source:
        sock.bind((source, 0))
    sock.connect((host, port))
    return sock


class Reader:
    """Collects one socket's bytes until a whole unit or the end."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""
        self.ended = False

    def feed(self):
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            chunk = b""
        except BlockingIOError:
            return
        if not chunk:
            self.ended = True
        self.data += chunk

    def unit(self):
        if len(self.data) < 4:
            return None
        (length,) = struct.unpack(">I", self.data[:4])
        if len(self.data) < 4 + length:
            return None
        return json.loads(self.data[4:4 + length].decode("utf-8"))


def read_unit(sock, timeout):
    reader = Reader(sock)
    sock.settimeout(timeout)
    while reader.unit() is None and not reader.ended:
        try:
            reader.feed()
        except socket.timeout:
            break
    return reader


def mode_hello(host, port, source=None):
    try:
        sock = connect(host, port, source)
    except OSError as error:
        return {"result": "connect-error", "error": str(error)}
    reader = read_unit(sock, 5.0)
    hello = reader.unit()
    if hello is not None:
        return {"result": "hello", "hello": hello}
    if reader.ended:
        return {"result": "closed", "bytes": len(reader.data)}
    return {"result": "timeout", "bytes": len(reader.data)}


def mode_burst(host, port, count, size):
    admitted, refused, partial, unresolved, connect_errors = [], 0, 0, 0, 0
    started = 0
    while started < count:
        selector = selectors.DefaultSelector()
        readers = []
        for _ in range(min(size, count - started)):
            started += 1
            try:
                sock = connect(host, port)
            except OSError:
                connect_errors += 1
                continue
            sock.setblocking(False)
            reader = Reader(sock)
            readers.append(reader)
            selector.register(sock, selectors.EVENT_READ, reader)
        waiting = set(readers)
        deadline = time.monotonic() + 5.0
        while waiting and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=0.1):
                reader = key.data
                reader.feed()
                if reader.unit() is not None or reader.ended:
                    selector.unregister(reader.sock)
                    waiting.discard(reader)
        for reader in readers:
            if reader.unit() is not None:
                admitted.append(reader.sock)
            elif reader.ended and not reader.data:
                refused += 1
                reader.sock.close()
            elif reader.ended:
                partial += 1
                reader.sock.close()
            else:
                unresolved += 1
        selector.close()
    result = {"admitted": len(admitted), "refused": refused, "partial": partial,
              "unresolved": unresolved, "connectErrors": connect_errors}
    for sock in admitted:
        sock.close()
    return result


def mode_silent(host, port):
    try:
        sock = connect(host, port)
    except OSError as error:
        return {"result": "connect-error", "error": str(error)}
    began = time.monotonic()
    reader = read_unit(sock, 5.0)
    if reader.unit() is None:
        return {"result": "no-hello", "bytes": len(reader.data)}
    sock.settimeout(60.0)
    while not reader.ended:
        try:
            reader.feed()
        except socket.timeout:
            return {"result": "still-open"}
    return {"result": "closed", "closedAfter": time.monotonic() - began}


def main(argv):
    mode, host, port = argv[1], argv[2], int(argv[3])
    if mode == "hello":
        result = mode_hello(host, port, argv[4] if len(argv) > 4 else None)
    elif mode == "burst":
        result = mode_burst(host, port, int(argv[4]), int(argv[5]))
    elif mode == "silent":
        result = mode_silent(host, port)
    else:
        raise SystemExit("unknown mode " + mode)
    print(json.dumps(result, sort_keys=True), flush=True)


if __name__ == "__main__":
    main(sys.argv)
