#!/usr/bin/env python3
"""A loopback HTTP/1.1 server for integration tests, standard library only.

It listens on 127.0.0.1 on a free port (or on the port given as its first argument; 0 for a free
one), prints the port on its first line and serves until its standard input closes (so it ends
with the test that started it). With "--tls CERT KEY" it speaks HTTPS with that certificate. Every answer is chosen by
the request path; each writes its status line and headers by hand, so a test controls every
byte that goes out:

  /status/N              status N with the body "status N"
  /redirect              302 with location /landing and a short body
  /redirect/N            the same with status N
  /goto/N?to=URL         status N with location URL (percent-decoded) and a short body
  /landing               200 "landed"
  /cookies               three set-cookie headers among two ordinary ones
  /latin1                a header whose value holds the byte 0xE9
  /gzip                  a gzip-encoded body ("decoded body" repeated)
  /size/N                200 with a body of exactly N bytes, announced
  /chunked/N             200 with a chunked body of N bytes (no announced length)
  /announce/N            announces N bytes, sends a few, then holds until the client leaves
  /partial               announces 100 bytes, sends 10, then holds until the client leaves
  /empty                 200 with content-length 0 and no body
  /bare                  HTTP/1.0 200 with no header at all and the body "bare"
  /folded                a header folded over two lines, and the body "ok"
  /continue              a 100 Continue block before the final 200 answer
  /order                 headers x-a, x-b, x-a in that order
  /echo                  200 with a JSON body: method, path, headers (in order), body (hex)
                         and the client's port (equal ports: one reused connection)
  /hang                  reads the request and never answers
  /rendezvous/K?n=N      holds each request until N requests under key K have arrived (10 s
                         at most), then answers 200 "met" (or 504 "alone" on the deadline)
  Every path also works below /subscriptions-api/.

  /hits/P                the number of requests seen so far for the path P, as text
"""

import gzip
import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

HITS = {}
HITS_LOCK = threading.Lock()
MEETINGS = {}
MEETINGS_LOCK = threading.Lock()
STOP = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, headers, body=b"", reason=b"X", version=b"HTTP/1.1"):
        head = version + b" " + str(status).encode() + b" " + reason + b"\r\n"
        for name, value in headers:
            if isinstance(value, str):
                value = value.encode("latin-1")
            head += name.encode() + b": " + value + b"\r\n"
        self.wfile.write(head + b"\r\n" + body)
        self.wfile.flush()

    def hold_until_gone(self, limit=30.0):
        # Waits until the client closes the connection, the server stops, or the limit.
        self.connection.settimeout(0.2)
        end = time.monotonic() + limit
        while time.monotonic() < end and not STOP.is_set():
            try:
                if self.connection.recv(65536) == b"":
                    return
            except TimeoutError:
                continue
            except OSError:
                return
        self.close_connection = True

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        with HITS_LOCK:
            HITS[path] = HITS.get(path, 0) + 1
        parts = path.strip("/").split("/")
        # The same answers are served below /subscriptions-api, as below a base path.
        if parts[0] == "subscriptions-api" and len(parts) > 1:
            parts = parts[1:]
        head = parts[0]

        if head == "status":
            code = int(parts[1])
            text = ("status %d" % code).encode()
            self.answer(code, [("content-length", str(len(text)))], text)
        elif head == "redirect":
            code = int(parts[1]) if len(parts) > 1 else 302
            self.answer(code, [("location", "/landing"), ("content-length", "5")], b"moved")
        elif head == "goto":
            target = urllib.parse.unquote(query.partition("to=")[2])
            self.answer(int(parts[1]), [("location", target), ("content-length", "5")], b"moved")
        elif head == "landing":
            self.answer(200, [("content-length", "6")], b"landed")
        elif head == "cookies":
            self.answer(200, [("set-cookie", "a=1"), ("x-keep", "one"), ("set-cookie", "b=2"),
                              ("Set-Cookie", "c=3"), ("x-keep-too", "two"),
                              ("content-length", "2")], b"ok")
        elif head == "latin1":
            self.answer(200, [("x-name", b"caf\xe9"), ("content-length", "2")], b"ok")
        elif head == "gzip":
            packed = gzip.compress(b"decoded body " * 1000)
            self.answer(200, [("content-encoding", "gzip"),
                              ("content-length", str(len(packed)))], packed)
        elif head == "size":
            size = int(parts[1])
            self.answer(200, [("content-length", str(size))])
            block = b"abcdefghijklmnop" * 4096
            left = size
            while left > 0:
                piece = block[: min(left, len(block))]
                self.wfile.write(piece)
                left -= len(piece)
            self.wfile.flush()
        elif head == "chunked":
            size = int(parts[1])
            self.answer(200, [("transfer-encoding", "chunked")])
            left = size
            while left > 0:
                piece = min(left, 65536)
                self.wfile.write(b"%x\r\n" % piece + b"z" * piece + b"\r\n")
                left -= piece
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        elif head == "announce":
            self.answer(200, [("content-length", parts[1])], b"0123456789")
            self.hold_until_gone()
        elif head == "partial":
            self.answer(200, [("content-length", "100")], b"0123456789")
            self.hold_until_gone()
        elif head == "empty":
            self.answer(200, [("content-length", "0")])
        elif head == "bare":
            self.answer(200, [], b"bare", version=b"HTTP/1.0")
            self.close_connection = True
        elif head == "folded":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nx-folded: first\r\n  second\r\n"
                             b"content-length: 2\r\n\r\nok")
            self.wfile.flush()
        elif head == "continue":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\nx-early: yes\r\n\r\n")
            self.answer(200, [("x-final", "yes"), ("content-length", "5")], b"final")
        elif head == "order":
            self.answer(200, [("x-a", "1"), ("x-b", "2"), ("x-a", "3"),
                              ("content-length", "0")])
        elif head == "echo":
            echo = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.hex(),
                "peer_port": self.client_address[1],
            }
            text = json.dumps(echo).encode()
            self.answer(200, [("content-type", "application/json"),
                              ("content-length", str(len(text)))], text)
        elif head == "hang":
            self.hold_until_gone()
        elif head == "rendezvous":
            key = parts[1]
            wanted = int(query.partition("n=")[2] or 2)
            with MEETINGS_LOCK:
                meeting = MEETINGS.setdefault(key, [0, threading.Condition(MEETINGS_LOCK)])
                meeting[0] += 1
                meeting[1].notify_all()
                met = meeting[1].wait_for(lambda: meeting[0] >= wanted, timeout=10.0)
            text = b"met" if met else b"alone"
            self.answer(200 if met else 504, [("content-length", str(len(text)))], text)
        elif head == "hits":
            with HITS_LOCK:
                count = HITS.get("/" + "/".join(parts[1:]), 0)
            text = str(count).encode()
            self.answer(200, [("content-length", str(len(text)))], text)
        else:
            self.answer(404, [("content-length", "0")])

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = handle_any

    def do_HEAD(self):
        self.answer(200, [("content-length", "40000000")])


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that leaves in the middle of an answer is part of the tests, not an error.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def main():
    args = sys.argv[1:]
    tls = None
    if "--tls" in args:
        at = args.index("--tls")
        tls = args[at + 1 : at + 3]
        del args[at : at + 3]
    port = int(args[0]) if args else 0
    server = Server(("127.0.0.1", port), Handler)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls[0], tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # The test holds our standard input; its end (the test ended) ends the server.
    try:
        sys.stdin.read()
    finally:
        STOP.set()
        server.shutdown()


if __name__ == "__main__":
    main()
