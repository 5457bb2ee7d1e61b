#!/usr/bin/env python3
"""A stand-in for the maker's services in fill scenarios, standard library only.

It answers the five calls of a portal fill on 127.0.0.1 (a free port, printed on its first
line) until its standard input closes. Its one argument is a scenario file, a JSON object:

  log           path of a file that receives one JSON object per request: the route, method,
                path, the SHA-256 of the Authorization value ("sha256:<hex>"; the token itself is
                never written), the Idempotency-Key and Content-Type values, and the body (as
                JSON, or as text when it is not JSON)
  web_payload   replies to POST /v0/applications/{a}/tasks/{t}/web-payload
  tasks         replies to POST /travik/v1/tasks
  release       replies to POST /v0/applications/{a}/portal-credentials/release
  task_results  replies to POST /travik/v1/task-results
  web_result    replies to POST /v0/applications/{a}/receipts/{r}/web-result

Replies are given in order, the last one repeated. A reply is the JSON body of a 200 answer, or
{"status": N, "body": value} / {"status": N, "raw": text} for any other answer. A route without
replies answers 404 {"error": "unscripted"}.
"""

import hashlib
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTES = [
    ("web_payload", re.compile(r"^/v0/applications/[^/]+/tasks/[^/]+/web-payload$")),
    ("tasks", re.compile(r"^/travik/v1/tasks$")),
    ("release", re.compile(r"^/v0/applications/[^/]+/portal-credentials/release$")),
    ("task_results", re.compile(r"^/travik/v1/task-results$")),
    ("web_result", re.compile(r"^/v0/applications/[^/]+/receipts/[^/]+/web-result$")),
]

with open(sys.argv[1], encoding="utf-8") as f:
    SCENARIO = json.load(f)
LOCK = threading.Lock()
USED = {}


def log(event):
    path = SCENARIO.get("log")
    if not path:
        return
    with LOCK, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(event, separators=(",", ":")) + "\n")


def next_reply(route):
    replies = SCENARIO.get(route) or []
    if not replies:
        return {"status": 404, "body": {"error": "unscripted"}}
    with LOCK:
        n = USED.get(route, 0)
        USED[route] = n + 1
    reply = replies[min(n, len(replies) - 1)]
    if isinstance(reply, dict) and "status" in reply and ("body" in reply or "raw" in reply):
        return reply
    return {"status": 200, "body": reply}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        route = next((name for name, pattern in ROUTES if pattern.match(self.path)), None)
        try:
            body = json.loads(raw.decode("utf-8")) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        auth = self.headers.get("authorization")
        log(
            {
                "route": route,
                "method": "POST",
                "path": self.path,
                "auth": "sha256:" + hashlib.sha256(auth.encode("utf-8")).hexdigest()
                if auth is not None
                else None,
                "idempotency_key": self.headers.get("idempotency-key"),
                "content_type": self.headers.get("content-type"),
                "body": body,
            }
        )
        reply = next_reply(route) if route else {"status": 404, "body": {"error": "no route"}}
        if "raw" in reply:
            data = reply["raw"].encode("utf-8")
        else:
            data = json.dumps(reply["body"], separators=(",", ":")).encode("utf-8")
        self.send_response(reply["status"])
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
