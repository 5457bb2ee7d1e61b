#!/usr/bin/env python3
"""A loopback fake of the maker's services that a portal fill calls, standard library only.

    maker_services.py --script SCRIPT.json --log REQUESTS.jsonl

It listens on 127.0.0.1 on a free port (--port N to choose one), prints the port on its first
line of standard output, and serves until its standard input closes (so it ends with the test
that started it).

Endpoints (POST; the identifiers are whatever one path segment holds, percent-encoded or not):

  web_payload    /v0/applications/{application}/tasks/{task}/web-payload      (Lumero)
  release        /v0/applications/{application}/portal-credentials/release     (Lumero)
  web_result     /v0/applications/{application}/receipts/{receipt}/web-result  (Lumero)
  tasks          /travik/v1/tasks                                              (account service)
  task_results   /travik/v1/task-results                                       (account service)

Any other method or path gets 404 with {"error":"not_found"} and is recorded with the endpoint
null.

The script is a JSON object with one member per endpoint name:

  {"web_payload": {"queue": [ANSWER, ...], "default": ANSWER}, ...}

Each request takes the next answer of its endpoint's queue, in order; once the queue is empty it
gets the endpoint's default, and without one 500 {"error":"unscripted"}. An endpoint may also be
given as a bare list (a queue without default) or a bare ANSWER (a default only). An ANSWER:

  status    HTTP status, 200 unless given
  body      any JSON value, sent compactly with Content-Type application/json
  raw       a text sent as it is instead of `body` (for replies that are not JSON)
  headers   extra reply headers, a list of [name, value]
  delay     seconds to wait before answering
  close     true: close the connection without answering (a client may send the request again
            on a new connection when the closed one was reused, and that takes the next answer)
  truncate  true: announce the body, send only half of it and close the connection: the
            request fails in transport, once

Every request is appended to the log, one JSON object a line, before it is answered:

  {"endpoint": NAME or null, "method": ..., "path": ... (as sent, not decoded),
   "headers": [[name, value], ...] (in the order sent), "body": the body as text}
"""

import argparse
import json
import re
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

SEGMENT = r"[^/?#]+"
ENDPOINTS = [
    ("web_payload", re.compile(rf"^/v0/applications/{SEGMENT}/tasks/{SEGMENT}/web-payload$")),
    ("release", re.compile(rf"^/v0/applications/{SEGMENT}/portal-credentials/release$")),
    ("web_result", re.compile(rf"^/v0/applications/{SEGMENT}/receipts/{SEGMENT}/web-result$")),
    ("tasks", re.compile(r"^/travik/v1/tasks$")),
    ("task_results", re.compile(r"^/travik/v1/task-results$")),
]
UNSCRIPTED = {"status": 500, "body": {"error": "unscripted"}}
NOT_FOUND = {"status": 404, "body": {"error": "not_found"}}


class Script:
    def __init__(self, script):
        self.lock = threading.Lock()
        self.queues = {}
        self.defaults = {}
        for name, entry in script.items():
            if isinstance(entry, list):
                self.queues[name] = list(entry)
            elif isinstance(entry, dict) and ("queue" in entry or "default" in entry):
                self.queues[name] = list(entry.get("queue", []))
                if "default" in entry:
                    self.defaults[name] = entry["default"]
            else:
                self.defaults[name] = entry

    def next_answer(self, name):
        with self.lock:
            queue = self.queues.get(name)
            if queue:
                return queue.pop(0)
            return self.defaults.get(name, UNSCRIPTED)


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def record(self, entry):
        if not self.file:
            return
        with self.lock:
            self.file.write(json.dumps(entry, separators=(",", ":")) + "\n")
            self.file.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    script = None
    log = None

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        endpoint = None
        if self.command == "POST":
            for name, pattern in ENDPOINTS:
                if pattern.match(path):
                    endpoint = name
                    break
        self.log.record({
            "endpoint": endpoint,
            "method": self.command,
            "path": path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
        })
        answer = self.script.next_answer(endpoint) if endpoint else NOT_FOUND
        self.send_answer(answer)

    def send_answer(self, answer):
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("close"):
            self.close_connection = True
            return
        headers = []
        if answer.get("truncate"):
            self.close_connection = True
            payload = answer.get("raw", "truncated reply").encode("utf-8")
            self.send_response(int(answer.get("status", 200)))
            self.send_header("Content-Length", str(len(payload) * 2 + 1))
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()
            return
        if "raw" in answer:
            payload = answer["raw"].encode("utf-8")
        elif "body" in answer:
            payload = json.dumps(answer["body"], separators=(",", ":")).encode("utf-8")
            headers.append(("Content-Type", "application/json"))
        else:
            payload = b""
        headers.extend((name, value) for name, value in answer.get("headers", []))
        status = int(answer.get("status", 200))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()

    do_POST = handle_any
    do_GET = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", help="JSON file with the answers of each endpoint")
    parser.add_argument("--log", help="JSON-lines file that receives every request")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    Handler.script = Script(script)
    Handler.log = Log(args.log)

    server = Server(("127.0.0.1", args.port), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # The test that started the fake holds its standard input; the fake ends when that closes.
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
