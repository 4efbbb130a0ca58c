#!/usr/bin/env python3
"""A misbehaving server for the agent's fault tests, on loopback only.

    fault_server.py --listen 127.0.0.1:80 --log LOG --plan PLAN.json

It reads each request in full (or not at all, for the modes that act on
connect) and answers it the way the plan says. The plan is a JSON object:

  {"modes": ["ok", "reset_header", ...],   the n-th request gets the n-th mode;
                                           the last one repeats
   "random": {"ok": 5, "500": 1, ...},     or: modes drawn with these weights
   "seed": 7,                              (reproducible draws)
   "down_chance": 0.05,                    after a request, go down (listener
   "down_seconds": [0.2, 1.0],             closed: connections refused) for a
                                           random time in this range
   "stall_seconds": 15, "huge_bytes": N, "trickle_interval": 1.0,
   "kind_modes": {"download": "huge"}}     a mode for every request of a kind
                                           (report, repost, instant_sales,
                                           download, other), before the list

While the file named by --down-file exists the server is down as well;
while the file named by --calm-file exists it answers everything "ok" and
never goes down by itself.
--probe ADDR:PORT adds a listener that only accepts and closes connections
(for the agent's connectivity check) and never goes down.
--drop ADDR:PORT adds a listener whose queue of connections is kept full, so
the kernel drops every further connection attempt without an answer, as a
firewall that drops packets does (the attempt waits until it gives up).

Modes:
  ok            200 OK, body "OK"
  ok_lower      200 Ok, body "OK" (delivered, not accepted)
  run           200 OK, body "RUN"
  500           500 Internal Server Error, body "no"
  run500        500 Internal Server Error, body "RUN"
  close         the request is read, the connection closed unanswered
  reset_accept  the connection is reset before anything is read
  reset_header  the request is read, half a status header sent, then a reset
  stall         the request is read, then nothing for stall_seconds; closed
                unanswered
  trickle       a complete 200 OK reply sent one byte per trickle_interval
  garbage       a status line that is no HTTP, then close
  huge          200 OK with a body of huge_bytes bytes (dots; "RUN" first
                when the plan has "huge_run": true)
  cut_header    half a status header ("HTTP/1.1 200 OK" CR LF "Content-Le"),
                then an orderly close
  bad_status    the bytes "HTtP/" LF "HTTP/: 200 OK" LF (no well-formed
                status line, no end of header), then an orderly close
  trickle_header  a header that never ends: "HTTP/1.1 200 OK" CR LF and then
                one byte of an endless header line per trickle_interval,
                until the agent hangs up
  trickle_body  200 OK with a complete header, then one byte of an endless
                body per trickle_interval, until the agent hangs up

Every connection is one JSON line in the log, written when it is over
(so in the order the connections end; "n" gives the order they came in):
  {"event": "request", "n": 1, "mode": "ok", "kind": "report", "aux_str": ...,
   "store": "1", "today_total": "0", "delivered": true, "start": 1717.2, "seconds": 0.01}
"delivered" is true only when the header of a reply with status 200 went out
whole, which is what the agent counts as delivered. Also {"event": "listening"},
{"event": "down"}, {"event": "up"}, {"event": "connect"} (nothing sent).

Standard library only.
"""

import argparse
import json
import os
import random
import selectors
import socket
import struct
import sys
import threading
import time

MAX_HEAD = 64 * 1024
MAX_BODY = 256 * 1024 * 1024


def parse_endpoint(text):
    host, _, port = text.rpartition(":")
    if not host.startswith("127."):
        raise ValueError(f"{text}: loopback addresses only")
    return host, int(port)


def read_request(conn):
    """(head, body) of one request, or (None, None) when the peer sent nothing."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            if not buf:
                return None, None
            raise ConnectionError("closed inside the head")
        buf += chunk
        if len(buf) > MAX_HEAD:
            raise ConnectionError("head too long")
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    if length > MAX_BODY:
        raise ConnectionError("body too long")
    while len(rest) < length:
        chunk = conn.recv(min(1 << 20, length - len(rest)))
        if not chunk:
            raise ConnectionError("closed inside the body")
        rest += chunk
    return head, rest[:length]


def form_fields(head, body):
    """The multipart form fields as a dict of ISO 8859-1 texts (first value wins)."""
    boundary = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-type" and b"boundary=" in value:
            boundary = value.split(b"boundary=", 1)[1].strip().strip(b'"')
    fields = {}
    if not boundary:
        return fields
    delim = b"--" + boundary
    for part in body.split(delim)[1:]:
        if part.startswith(b"--"):
            break
        part = part[2:] if part.startswith(b"\r\n") else part
        if part.endswith(b"\r\n"):
            part = part[:-2]
        disposition, _, value = part.partition(b"\r\n\r\n")
        marker = b'name="'
        i = disposition.find(marker)
        if i < 0:
            continue
        j = disposition.find(b'"', i + len(marker))
        name = disposition[i + len(marker):j].decode("latin-1")
        fields.setdefault(name, value.decode("latin-1"))
    return fields


def kind_of(fields, target=""):
    if target.startswith("GET ") and "/downloads/" in target:
        return "download"
    if "instant_sales" in fields:
        return "instant_sales"
    if "today_total" in fields:
        return "report"
    if "aux_str" in fields:
        return "repost"
    return "other"


def reply_bytes(status, reason, body):
    return (f"HTTP/1.1 {status} {reason}\r\nConnection: close\r\nContent-Type: text/plain\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode("latin-1") + body


def reset(conn):
    # SO_LINGER with a zero time: close sends RST instead of FIN.
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass


class Server:
    def __init__(self, args, plan):
        self.args = args
        self.plan = plan
        self.modes = plan.get("modes") or ["ok"]
        self.weights = plan.get("random")
        self.rng = random.Random(plan.get("seed", 1))
        self.lock = threading.Lock()
        self.n = 0
        self.listener = None
        self.down_until = 0.0
        self.is_down = False
        self.selector = selectors.DefaultSelector()

    def log(self, record):
        record.setdefault("time", round(time.time(), 4))
        line = json.dumps(record, sort_keys=True) + "\n"
        with self.lock:
            with open(self.args.log, "a", encoding="utf-8") as f:
                f.write(line)

    def open_listener(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(self.args.listen)
        s.listen(64)
        s.setblocking(False)
        self.listener = s
        self.selector.register(s, selectors.EVENT_READ)

    def close_listener(self):
        self.selector.unregister(self.listener)
        self.listener.close()
        self.listener = None

    def should_be_down(self):
        if self.args.down_file and os.path.exists(self.args.down_file):
            return True
        return time.time() < self.down_until

    def next_mode(self):
        with self.lock:
            self.n += 1
            n = self.n
            if self.args.calm_file and os.path.exists(self.args.calm_file):
                return n, "ok", 0
            if self.weights:
                names = sorted(self.weights)
                mode = self.rng.choices(names, [self.weights[k] for k in names])[0]
            else:
                mode = self.modes[min(n, len(self.modes)) - 1]
            maybe_down = self.plan.get("down_chance", 0) and self.rng.random() < self.plan["down_chance"]
            down_for = self.rng.uniform(*self.plan.get("down_seconds", [0.2, 1.0])) if maybe_down else 0
        return n, mode, down_for

    def serve_probes(self, endpoint):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(endpoint)
        s.listen(64)

        def loop():
            while True:
                conn, _ = s.accept()
                conn.close()
        threading.Thread(target=loop, daemon=True).start()

    def serve_drops(self, endpoint):
        # A backlog of 0 holds one finished connection; with that one never
        # accepted, the kernel drops every later SYN.
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(endpoint)
        s.listen(0)
        filler = socket.create_connection(endpoint, timeout=5)
        self.dropping = (s, filler)

    def serve_forever(self):
        for endpoint in self.args.probe:
            self.serve_probes(endpoint)
        for endpoint in self.args.drop:
            self.serve_drops(endpoint)
        self.open_listener()
        self.log({"event": "listening", "address": f"{self.args.listen[0]}:{self.args.listen[1]}",
                  "pid": os.getpid()})
        while True:
            down = self.should_be_down()
            if down and not self.is_down:
                self.close_listener()
                self.is_down = True
                self.log({"event": "down"})
            elif not down and self.is_down:
                self.open_listener()
                self.is_down = False
                self.log({"event": "up"})
            if self.is_down:
                time.sleep(0.01)
                continue
            for _key, _ in self.selector.select(timeout=0.02):
                try:
                    conn, _peer = self.listener.accept()
                except (BlockingIOError, OSError):
                    continue
                conn.setblocking(True)
                conn.settimeout(30)
                threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        t0 = time.monotonic()
        record = {"event": "request", "start": round(time.time(), 4)}
        try:
            self._handle(conn, record)
        except OSError as e:
            record["error"] = str(e)
        finally:
            try:
                conn.close()
            except OSError:
                pass
        if record.get("event") == "request":
            record["seconds"] = round(time.monotonic() - t0, 3)
            self.log(record)

    def _handle(self, conn, record):
        n, mode, down_for = self.next_mode()
        record.update({"n": n, "mode": mode, "delivered": False})
        if mode == "reset_accept":
            reset(conn)
            return
        head, body = read_request(conn)
        if head is None:
            record["event"] = "connect"
            return
        fields = form_fields(head, body)
        target = head.split(b"\r\n", 1)[0].decode("latin-1")
        kind = kind_of(fields, target)
        calm = self.args.calm_file and os.path.exists(self.args.calm_file)
        if kind in self.plan.get("kind_modes", {}) and not calm:
            mode = self.plan["kind_modes"][kind]
            record["mode"] = mode
        record.update({"kind": kind, "aux_str": fields.get("aux_str"), "store": fields.get("store"),
                       "today_total": fields.get("today_total"), "target": target})

        if down_for:
            with self.lock:
                self.down_until = max(self.down_until, time.time() + down_for)
        self.answer(conn, mode, record)

    def answer(self, conn, mode, record):
        plan = self.plan
        if mode in ("ok", "run", "ok_lower"):
            reason = "Ok" if mode == "ok_lower" else "OK"
            conn.sendall(reply_bytes(200, reason, b"RUN" if mode == "run" else b"OK"))
            record["delivered"] = True
        elif mode in ("500", "run500"):
            conn.sendall(reply_bytes(500, "Internal Server Error", b"RUN" if mode == "run500" else b"no"))
        elif mode == "close":
            pass
        elif mode == "reset_header":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Le")
            time.sleep(0.05)
            reset(conn)
        elif mode == "stall":
            time.sleep(float(plan.get("stall_seconds", 15)))
        elif mode == "trickle":
            data = b"HTTP/1.1 200 OK\r\n\r\nOK"  # the body ends with the connection
            for i in range(len(data)):
                conn.sendall(data[i:i + 1])
                if i + 1 < len(data):
                    time.sleep(float(plan.get("trickle_interval", 1.0)))
            record["delivered"] = True
        elif mode == "cut_header":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Le")
        elif mode == "bad_status":
            conn.sendall(b"HTtP/\nHTTP/: 200 OK\n")
        elif mode in ("trickle_header", "trickle_body"):
            if mode == "trickle_header":
                conn.sendall(b"HTTP/1.1 200 OK\r\nX-Trickle: ")
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nOK")
                record["delivered"] = True
            sent = 0
            try:
                while True:
                    time.sleep(float(plan.get("trickle_interval", 1.0)))
                    conn.sendall(b"a")
                    sent += 1
            except OSError:
                record["sent"] = sent
        elif mode == "garbage":
            conn.sendall(b"SSH-2.0-OpenSSH_9.2 what is this\r\n\r\n")
        elif mode == "huge":
            size = int(plan.get("huge_bytes", 64 << 20))
            conn.sendall((f"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: {size}\r\n\r\n").encode())
            # The agent acts on the status once the header is whole, body or not.
            record["delivered"] = True
            first = b"RUN" if plan.get("huge_run") else b"..."
            chunk = first + b"." * ((1 << 20) - 3)
            sent = 0
            try:
                while sent < size:
                    piece = chunk[:min(len(chunk), size - sent)]
                    conn.sendall(piece)
                    sent += len(piece)
                    chunk = b"." * (1 << 20)
            except OSError as e:
                record["sent"] = sent
                record["error"] = str(e)
        else:
            conn.sendall(reply_bytes(500, "Unknown Mode", mode.encode()))


def main(argv=None):
    p = argparse.ArgumentParser(description="A misbehaving server for the agent's fault tests.")
    p.add_argument("--listen", default="127.0.0.1:80")
    p.add_argument("--log", required=True)
    p.add_argument("--plan", help="JSON plan (see the module's text)")
    p.add_argument("--down-file")
    p.add_argument("--calm-file")
    p.add_argument("--probe", action="append", default=[], help="connect-only listener ADDR:PORT")
    p.add_argument("--drop", action="append", default=[], help="listener that drops connection attempts ADDR:PORT")
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    args.listen = parse_endpoint(args.listen)
    args.probe = [parse_endpoint(e) for e in args.probe]
    args.drop = [parse_endpoint(e) for e in args.drop]
    plan = {}
    if args.plan:
        with open(args.plan, encoding="utf-8") as f:
            plan = json.load(f)
    Server(args, plan).serve_forever()


if __name__ == "__main__":
    main()
