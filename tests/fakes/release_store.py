#!/usr/bin/env python3
"""A loopback release store for self-update tests, standard library only.

    release_store.py ROOT [PORT]

It serves the files under the folder ROOT over HTTP/1.1 on 127.0.0.1 (on a free port, or on
PORT), prints the port on its first line, and serves until its standard input closes, so it
ends with the test that started it. A test lays out the store as files:

  ROOT/P              answered to GET P with status 200 and the file's bytes
  ROOT/P.status       the status to answer instead (for example 204 or 500); the body is ROOT/P
                      when it exists, else empty (204 and 304 never carry one)
  ROOT/P.hold         while this file exists, a request for P waits (30 s at most): a gate the
                      test opens by removing it
  anything else       404

Every request for a path is counted and its headers are kept. Control paths, not counted:

  /_store/hits?path=P        the number of requests for P so far, as text
  /_store/headers?path=P     the headers of the last request for P, a JSON list of [name, value]
  /_store/wait?path=P&n=N    answers "ok" once N requests for P have arrived (504 after 10 s)
"""

import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

ROOT = ""
HITS = {}
HEADERS = {}
LOCK = threading.Condition()
STOP = threading.Event()


def local_file(path):
    """The file under ROOT for a request path, or None when the path leaves ROOT."""
    full = os.path.realpath(os.path.join(ROOT, path.lstrip("/")))
    if full != ROOT and not full.startswith(ROOT + os.sep):
        return None
    return full


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", content_type="application/octet-stream"):
        self.send_response(status)
        if status in (204, 304):
            self.end_headers()
            return
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def control(self, name, query):
        path = query.get("path", [""])[0]
        if name == "hits":
            with LOCK:
                count = HITS.get(path, 0)
            return self.answer(200, str(count).encode(), "text/plain")
        if name == "headers":
            with LOCK:
                headers = HEADERS.get(path, [])
            return self.answer(200, json.dumps(headers).encode(), "application/json")
        if name == "wait":
            wanted = int(query.get("n", ["1"])[0])
            end = time.monotonic() + 10
            with LOCK:
                while HITS.get(path, 0) < wanted and time.monotonic() < end:
                    LOCK.wait(0.1)
                met = HITS.get(path, 0) >= wanted
            return self.answer(200 if met else 504, b"ok" if met else b"timeout", "text/plain")
        return self.answer(404, b"no such control")

    def do_GET(self):
        split = urlsplit(self.path)
        if split.path.startswith("/_store/"):
            return self.control(split.path[len("/_store/"):], parse_qs(split.query))
        path = split.path
        with LOCK:
            HITS[path] = HITS.get(path, 0) + 1
            HEADERS[path] = [[name, value] for name, value in self.headers.items()]
            LOCK.notify_all()
        full = local_file(path)
        if full is None:
            return self.answer(404, b"outside the store")
        end = time.monotonic() + 30
        while os.path.exists(full + ".hold") and time.monotonic() < end and not STOP.is_set():
            time.sleep(0.02)
        body = b""
        if os.path.isfile(full):
            with open(full, "rb") as f:
                body = f.read()
        if os.path.isfile(full + ".status"):
            with open(full + ".status") as f:
                status = int(f.read().strip())
            return self.answer(status, body)
        if not os.path.isfile(full):
            return self.answer(404, b"not found")
        kind = "application/json" if path.endswith(".json") else "application/octet-stream"
        return self.answer(200, body, kind)


def main():
    global ROOT
    ROOT = os.path.realpath(sys.argv[1])
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    ThreadingHTTPServer.allow_reuse_address = True
    ThreadingHTTPServer.daemon_threads = True
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        sys.stdin.read()
    finally:
        STOP.set()
        server.shutdown()


if __name__ == "__main__":
    main()
