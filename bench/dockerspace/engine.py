#!/usr/bin/env python3
"""A scripted Docker Engine for the benchmarks, on a unix socket.

    engine.py SOCKET TREE CONTAINERS

Answers the GET requests the analysis makes: /info, the container list and
each container's inspection. CONTAINERS stopped containers share TREE as
one bind mount ("/data"); they have no readable writable layer and log
through no driver, so a plan's only root is TREE. Runs until killed.

GET /_requests (no Docker path; the analysis never asks it) answers
{"count": N}, the number of Docker requests answered so far.
"""

import json
import os
import socketserver
import sys
import threading
from http.server import BaseHTTPRequestHandler


def container_id(i):
    return "%064x" % (i + 1)


def inspect(i, tree):
    return {
        "Id": container_id(i),
        "Name": "/c%d" % i,
        "Image": "sha256:" + "1" * 64,
        "State": {"Status": "exited"},
        "Mounts": [{"Type": "bind", "Source": tree, "Destination": "/data",
                    "RW": True}],
        "GraphDriver": {"Name": "overlay2", "Data": {}},
        "LogPath": "",
        "HostConfig": {"LogConfig": {"Type": "none"}},
    }


def main():
    sock, tree, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    answers = {
        "/info": {"ID": "bench-daemon", "DockerRootDir": "/var/lib/docker",
                  "OSType": "linux", "Driver": "overlay2"},
        "/containers/json?all=true": [{"Id": container_id(i)}
                                      for i in range(count)],
    }
    for i in range(count):
        answers["/containers/%s/json" % container_id(i)] = inspect(i, tree)

    counted = {"count": 0}
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            path = self.path.replace("?size=true", "")
            with lock:
                if path == "/_requests":
                    body = dict(counted)
                else:
                    counted["count"] += 1
                    body = answers.get(path)
            data = json.dumps(body).encode() if body is not None else b"{}"
            self.send_response(200 if body is not None else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

        def address_string(self):
            return "local"

    class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
        daemon_threads = True

    # Bound and listening under another name first, so the socket appears
    # only once connections are accepted.
    tmp = sock + ".tmp"
    for p in (sock, tmp):
        if os.path.exists(p):
            os.unlink(p)
    with Server(tmp, Handler) as server:
        os.rename(tmp, sock)
        server.serve_forever()


if __name__ == "__main__":
    main()
