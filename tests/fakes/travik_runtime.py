#!/usr/bin/env python3
"""A stand-in Travik runtime for tests, written from the runtime's local protocol.

It reads its one configuration line from standard input, prints its ready line, listens on a
loopback port and answers one request line per connection, checking the per-launch token of
every request. What it does is chosen by a scenario file (a JSON object): its path is the first
argument or, without one, the environment variable TRAVIK_FAKE_SCENARIO. Every key is optional:

  log           path of a file that receives one JSON object per event (start, config, request,
                grandchild); the token itself is never written, only whether it matched
  before_ready  lines printed before the ready line
  ready         "good" (the default), "exit" (end without writing), null (write nothing and keep
                running), or a raw line in which "{port}" is replaced by the listening port
  ready_after_file  a file name beside the log: the ready line waits until that file exists
                (20 s at most)
  after_ready   lines printed after the ready line
  exit_after    seconds after the ready line at which the runtime ends by itself
  doctor        the reply object to "doctor", or {"raw": text} to send text as it is
  shutdown      "exit" (reply ok, then end; the default), "refuse" (reply ok false, keep running),
                "hang" (accept the connection, never answer, never end)
  grandchild    "detached": start a process in a session of its own whose command line names the
                run directory; "group": one that stays in the runtime's process group
  tasks         {"task_start": [reply, ...], ...}: replies given in order, the last one repeated;
                a reply "hang" accepts and never answers, {"raw": text} sends text as it is
  conversation  a whole task conversation, a list of steps taken in order (it takes precedence
                over "tasks"). A request whose command is that of the next step takes the step;
                a task_status that does not is answered with the last task reply given (so a
                task that waits for the user stays waiting until it is resumed), a task_cancel
                that does not with a plain "cancelled" result, anything else with ok false
                (logged as unexpected). A step's keys:
                  command   the command it answers (required)
                  reply     the reply ("hang" and {"raw": text} as for "tasks"); default for a
                            task_cancel: ok true with status "cancelled"
                  page_pdf  a number of pages: a small PDF is written at the path that
                            task_start asked for and the result reports it; or {"value": v}
                            to put v into the result as it is
                  hold_for  a command: the reply is held until a request of that command has
                            arrived (20 s at most)
                  hold_for_file  a file name beside the log: the reply is held until that file
                            exists (20 s at most)
                  then      "exit": the runtime ends just after the reply; "die": it ends on
                            receiving the request, without a reply
  token_file    a path that receives the per-launch token, so a test can look for it in what
                the application printed or logged (it is never in this fake's own log)
  launches      a list of scenarios, one per start of the runtime in this directory of logs:
                the n-th start takes the n-th (the last one repeated), its keys over the
                top-level ones. Starts are counted (and logged as "launch") in the file named
                by "counter", else in one beside the log

Secrets (the members of `secrets`) are never logged: the log holds each key with the SHA-256
of its value (a string's UTF-8 bytes, any other value's compact JSON), as "sha256:<hex>".
"""

import fcntl
import hashlib
import json
import os
import socket
import subprocess
import sys
import threading
import time

CONFIG_KEYS = [
    "expected_account_ref",
    "expected_issuer",
    "expected_user_ref",
    "profile_root",
    "state_root",
    "token",
]
READY_SCHEMA = "travik-local-runtime-ready-v1"
TASK_COMMANDS = ("task_start", "task_resume", "task_status", "task_cancel")


def load_scenario():
    path = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TRAVIK_FAKE_SCENARIO")
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        scenario = json.load(f)
    launches = scenario.get("launches")
    counter = scenario.get("counter") or (
        scenario["log"] + ".launches" if scenario.get("log") else None
    )
    index = next_launch_index(counter) if counter else 0
    if not launches:
        scenario["launch_index"] = index
        return scenario
    chosen = dict(scenario)
    del chosen["launches"]
    chosen.update(launches[min(index, len(launches) - 1)])
    chosen["launch_index"] = index
    return chosen


def next_launch_index(counter):
    """Counts the starts in a file, under an exclusive lock; gives this start's index."""
    with open(counter, "a+", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        text = f.read().strip()
        index = int(text) if text else 0
        f.seek(0)
        f.truncate()
        f.write(str(index + 1))
        return index


def digest(value):
    data = value if isinstance(value, str) else compact(value)
    return "sha256:" + hashlib.sha256(data.encode("utf-8")).hexdigest()


def redacted(fields):
    """The request's members without the token and with every secret replaced by its digest."""
    shown = {}
    for key, value in fields.items():
        if key == "token":
            continue
        if key == "secrets" and isinstance(value, dict):
            value = {k: digest(v) for k, v in value.items()}
        shown[key] = value
    return shown


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, event):
        if not self.path:
            return
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(event, separators=(",", ":")) + "\n")
            f.flush()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def read_config(log):
    raw = sys.stdin.buffer.readline()
    rest = sys.stdin.buffer.read()
    pairs = json.loads(raw.decode("utf-8"), object_pairs_hook=lambda items: items)
    keys = [k for k, _ in pairs]
    values = dict(pairs)
    token = values.get("token", "")
    shown = {k: v for k, v in values.items() if k != "token"}
    log.write(
        {
            "event": "config",
            "keys": keys,
            "values": shown,
            "compact": raw.rstrip(b"\n") == compact(dict(pairs)).encode("utf-8"),
            "line_feed_end": raw.endswith(b"\n"),
            "token_form_ok": isinstance(token, str)
            and len(token) == 43
            and all(c.isalnum() or c in "-_" for c in token),
            "stdin_closed_after_line": rest == b"",
        }
    )
    return token


class Runtime:
    def __init__(self, scenario, token, log):
        self.scenario = scenario
        self.token = token
        self.log = log
        self.lock = threading.Condition()
        self.used = {}
        self.steps = scenario.get("conversation")
        self.next_step = 0
        self.last_reply = None
        self.page_pdf_path = None
        self.arrived = {}

    def scripted(self, command):
        replies = self.scenario.get("tasks", {}).get(command)
        if not replies:
            return {"ok": False, "error": "unscripted"}
        with self.lock:
            n = self.used.get(command, 0)
            self.used[command] = n + 1
        return replies[min(n, len(replies) - 1)]

    def take_step(self, command, fields):
        """The conversation's step for this request, or None; notes the request's arrival."""
        with self.lock:
            self.arrived[command] = self.arrived.get(command, 0) + 1
            self.lock.notify_all()
            if command == "task_start":
                pdf = fields.get("page_pdf")
                if isinstance(pdf, dict) and isinstance(pdf.get("path"), str):
                    self.page_pdf_path = pdf["path"]
            if self.next_step < len(self.steps):
                step = self.steps[self.next_step]
                if step.get("command") == command:
                    self.next_step += 1
                    return self.next_step - 1, step
            return None, None

    def hold(self, command, seen):
        """Waits until a request of the command has arrived beyond the `seen` count."""
        deadline = time.monotonic() + 20
        with self.lock:
            while self.arrived.get(command, 0) <= seen:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.lock.wait(left)

    def converse(self, conn, command, fields):
        index, step = self.take_step(command, fields)
        if step is None:
            if command == "task_status" and self.last_reply is not None:
                self.send(conn, self.last_reply)
            elif command == "task_cancel":
                self.send(conn, {"ok": True, "result": {"status": "cancelled"}})
            else:
                self.log.write({"event": "unexpected", "command": command})
                self.send(conn, {"ok": False, "error": "unexpected command"})
            return
        self.log.write({"event": "step", "index": index, "command": command})
        if step.get("then") == "die":
            os._exit(0)
        if "hold_for" in step:
            held = step["hold_for"]
            with self.lock:
                seen = self.arrived.get(held, 0) - (1 if held == command else 0)
            self.hold(held, seen)
        if "hold_for_file" in step:
            flag = os.path.join(os.path.dirname(self.scenario.get("log", "")), step["hold_for_file"])
            deadline = time.monotonic() + 20
            while not os.path.exists(flag) and time.monotonic() < deadline:
                time.sleep(0.01)
        reply = step.get("reply")
        if reply is None and command == "task_cancel":
            reply = {"ok": True, "result": {"status": "cancelled"}}
        if reply == "hang":
            self.hang(conn)
            return
        if isinstance(reply, dict) and "raw" in reply:
            conn.sendall(reply["raw"].encode("utf-8"))
        else:
            reply = json.loads(json.dumps(reply))
            self.add_page_pdf(step, reply)
            if isinstance(reply, dict) and isinstance(reply.get("result"), dict):
                self.last_reply = reply
            self.send(conn, reply)
        if step.get("then") == "exit":
            conn.close()
            os._exit(0)

    def add_page_pdf(self, step, reply):
        pdf = step.get("page_pdf")
        if pdf is None or not isinstance(reply, dict):
            return
        result = reply.setdefault("result", {})
        if isinstance(pdf, dict):
            result["page_pdf"] = pdf.get("value")
            return
        if self.page_pdf_path is None:
            return
        with open(self.page_pdf_path, "wb") as f:
            f.write(b"%PDF-1.4\n% fake page\n%%EOF\n")
        result["page_pdf"] = {"path": self.page_pdf_path, "pages": pdf}

    def serve(self, conn):
        with conn:
            data = b""
            while b"\n" not in data:
                chunk = conn.recv(1 << 16)
                if not chunk:
                    return
                data += chunk
            line = data.split(b"\n", 1)[0]
            try:
                pairs = json.loads(line.decode("utf-8"), object_pairs_hook=lambda i: i)
                fields = json.loads(line.decode("utf-8"))
            except ValueError:
                self.send(conn, {"ok": False, "error": "bad request"})
                return
            keys = [k for k, _ in pairs]
            token_ok = fields.get("token") == self.token
            rid = fields.get("request_id", "")
            rid_ok = (
                isinstance(rid, str)
                and len(rid) == 24
                and rid.startswith("pellora-")
                and all(c in "0123456789abcdef" for c in rid[8:])
            )
            command = fields.get("command")
            self.log.write(
                {
                    "event": "request",
                    "launch": self.scenario.get("launch_index", 0),
                    "command": command,
                    "keys": keys,
                    "fields": redacted(fields) if len(line) < (1 << 16) else None,
                    "bytes": len(line),
                    "token_ok": token_ok,
                    "request_id_ok": rid_ok,
                }
            )
            if not token_ok:
                self.send(conn, {"ok": False, "error": "unauthorized"})
                return
            if command == "doctor":
                reply = self.scenario.get(
                    "doctor", {"ok": True, "host_contract_version": "1.0.0"}
                )
                if isinstance(reply, dict) and "raw" in reply:
                    conn.sendall(reply["raw"].encode("utf-8"))
                else:
                    self.send(conn, reply)
            elif command == "shutdown":
                mode = self.scenario.get("shutdown", "exit")
                if mode == "hang":
                    self.hang(conn)
                elif mode == "refuse":
                    self.send(conn, {"ok": False, "error": "busy"})
                else:
                    self.send(conn, {"ok": True})
                    conn.close()
                    os._exit(0)
            elif command in TASK_COMMANDS and self.steps is not None:
                self.converse(conn, command, fields)
            elif command in TASK_COMMANDS:
                reply = self.scripted(command)
                if reply == "hang":
                    self.hang(conn)
                elif isinstance(reply, dict) and "raw" in reply:
                    conn.sendall(reply["raw"].encode("utf-8"))
                else:
                    self.send(conn, reply)
            else:
                self.send(conn, {"ok": False, "error": "unknown command"})

    @staticmethod
    def send(conn, reply):
        conn.sendall((compact(reply) + "\n").encode("utf-8"))

    @staticmethod
    def hang(conn):
        while True:
            if not conn.recv(1 << 16):
                return


def start_grandchild(kind, log):
    args = [sys.executable, "-c", "import time\nwhile True: time.sleep(60)"]
    if kind == "detached":
        args.append(os.getcwd())
    child = subprocess.Popen(
        args,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=(kind == "detached"),
    )
    log.write({"event": "grandchild", "kind": kind, "pid": child.pid})


def main():
    scenario = load_scenario()
    log = Log(scenario.get("log"))
    log.write(
        {
            "event": "start",
            "pid": os.getpid(),
            "cwd": os.getcwd(),
            "launch": scenario.get("launch_index", 0),
        }
    )
    token = read_config(log)
    if scenario.get("token_file"):
        with open(scenario["token_file"], "a", encoding="utf-8") as f:
            f.write(token + "\n")

    for line in scenario.get("before_ready", []):
        say(line)

    ready = scenario.get("ready", "good")
    if ready == "exit":
        return
    if ready is None:
        while True:
            time.sleep(60)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]

    for kind in scenario.get("grandchildren", []) + (
        [scenario["grandchild"]] if "grandchild" in scenario else []
    ):
        start_grandchild(kind, log)

    if "ready_after_file" in scenario:
        flag = os.path.join(os.path.dirname(scenario.get("log", "")), scenario["ready_after_file"])
        deadline = time.monotonic() + 20
        while not os.path.exists(flag) and time.monotonic() < deadline:
            time.sleep(0.01)

    if ready == "good":
        say(compact({"schema": READY_SCHEMA, "ok": True, "runtime": "ready", "port": port}))
    else:
        say(ready.replace("{port}", str(port)))
    for line in scenario.get("after_ready", []):
        say(line)

    if "exit_after" in scenario:
        threading.Timer(scenario["exit_after"], lambda: os._exit(0)).start()

    runtime = Runtime(scenario, token, log)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=runtime.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
