#!/usr/bin/python3
"""A pairing endpoint for tests: answers every POST with a fixed status and
body, over TLS with the given certificate (or plain HTTP without one), and
logs each request it received, body included, one JSON line per request.

A client that refuses the certificate never gets as far as a request line,
so an empty log proves that no POST body reached the server.

usage: pairing_server.py --port-file F --log F --answer F [--status N]
                         [--cert PEM --key PEM]
"""
import argparse
import http.server
import json
import os
import ssl
import sys


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--answer", required=True)
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n)
            with open(a.log, "a") as f:
                f.write(json.dumps({
                    "method": "POST",
                    "path": self.path,
                    "contentType": self.headers.get("Content-Type"),
                    "body": body.decode("utf-8", "replace"),
                }) + "\n")
            with open(a.answer, "rb") as f:
                answer = f.read()
            self.send_response(a.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, *args):
            pass

    srv = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    open(a.log, "a").close()
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, a.port_file)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
