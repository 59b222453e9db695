#!/usr/bin/env python3
"""An HTTPS server on loopback for the updater's tests.

Serves the files of --root; /redirect-http/<p> and /redirect-https/<p>
answer 302 to <p> on this server over plain HTTP or HTTPS; /endless sends a
body that never ends. Prints "port N" once listening and "GET <path>" for
every request, so a test can count what the updater fetched.
"""
import argparse
import http.server
import os
import ssl
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    root = os.path.realpath(args.root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_GET(self):
            print("GET " + self.path, flush=True)
            port = self.server.server_address[1]
            for prefix, scheme in (("/redirect-http/", "http"), ("/redirect-https/", "https")):
                if self.path.startswith(prefix):
                    self.send_response(302)
                    self.send_header("Location", "%s://127.0.0.1:%d/%s" % (scheme, port, self.path[len(prefix):]))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
            if self.path == "/endless":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                chunk = b"x" * 65536
                try:
                    while True:
                        self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    return
            path = os.path.realpath(os.path.join(root, self.path.lstrip("/").split("?")[0]))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
