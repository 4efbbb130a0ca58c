#!/usr/bin/env python3
"""The server's side of the Quorvel agent's exchange, for loopback tests and the demo.

It accepts, on one or more loopback addresses:
  - POST /cgi-bin/control_executions.cgi with a multipart/form-data body: the
    status report (it has a today_total field), the repost of a spooled report
    (aux_str but no today_total) and the instant-sales upload (instant_sales);
  - GET /downloads/Quorvel_Client/hdparm/hdparm: the disk-tool download;
  - plain TCP connections that send nothing (the agent's connectivity check).

Every connection is recorded as one JSON line in the log file:

  {"event": "request", "n": 3, "kind": "report", "kind_n": 2, "method": "POST",
   "target": "/cgi-bin/control_executions.cgi", "version": "HTTP/1.1",
   "headers": [["Host", "acme.example:80"], ...],
   "fields": [["company", "ACME"], ...],     (values decoded as ISO 8859-1)
   "parts": [{"headers": "Content-Disposition: ...", "name": "company"}, ...],
   "raw_b64": "...",                          (the request's bytes, Base64)
   "reply": {"status": 200, "reason": "OK", "body": "RUN"}, ...}
  {"event": "connect", "listener": "127.0.0.1:80", "peer": ...}   (nothing sent)
  {"event": "listening", "addresses": [...]}, {"event": "down"}, {"event": "up"}

Answers come from a JSON script (--script) and a few flags, or from a plan of
faults (--plan, below). Script shape:

  {
    "default":       REPLY,              answer for anything without a rule below
    "report":        [REPLY, ...],       the n-th report gets the n-th entry; the
    "repost":        [REPLY, ...],       last entry repeats once the list is used up
    "instant_sales": [REPLY, ...],
    "download":      [REPLY, ...],
    "fields":        [{"match": {"store": "2"}, "reply": REPLY}, ...],
                                         first rule whose fields all match wins
    "requests":      {"5": REPLY}        by overall request number; wins over all
  }

REPLY is a text (the body of a 200 "OK" reply) or an object:

  {"status": 200, "reason": "OK", "body": "RUN",  reply line and body (ISO 8859-1)
   "body_file": PATH,                              body from a file instead
   "headers": [["X-Name", "value"]],               extra reply headers
   "chunked": true,                                body in chunked transfer coding
   "delay": 2.5,                                   wait before answering
   "close": true,                                  close the connection unanswered
   "raw": "HTTP/1.1 200 OK\\r\\n...",              exact bytes (ISO 8859-1) to send
   "down": 5}                                      afterwards refuse connections
                                                   for 5 seconds (listeners closed)

Without a rule a POST is answered 200 "OK" with the body "OK", and the download
404 "Not Found" unless --download-file names the file to serve. While the file
named by --down-file exists, the server is down: its listeners are closed, so
connections are refused (--connect-only listeners stay up).

A plan makes the server misbehave for the agent's fault tests. It is a JSON
object:

  {"modes": ["ok", "reset_header", ...],   the n-th connection gets the n-th mode;
                                           the last one repeats
   "random": {"ok": 5, "500": 1, ...},     or: modes drawn with these weights
   "seed": 7,                              (reproducible draws)
   "down_chance": 0.05,                    after a request, go down (listeners
   "down_seconds": [0.2, 1.0],             closed: connections refused) for a
                                           random time in this range
   "stall_seconds": 15, "huge_bytes": N, "trickle_interval": 1.0,
   "kind_modes": {"download": "huge"}}     a mode for every request of a kind
                                           (report, repost, instant_sales,
                                           download, post, other), before the list

With a plan every connection to the main listeners counts (its mode is chosen
before anything is read, so that it can be reset unread), and its record is
written once the connection is over, with "mode", "start" and "seconds",
"delivered" (true only when the header of a reply with status 200 went out
whole, which is what the agent counts as delivered) and the form's "aux_str",
"store" and "today_total"; a scripted record is written before its answer goes
out, so that whoever reads the log after the agent acted on the reply finds
the request there. While the file named by --calm-file exists, the plan is set
aside: every request is answered "ok" and the server never goes down by itself.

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

--drop ADDR:PORT adds a listener whose queue of connections is kept full, so
the kernel drops every further connection attempt without an answer, as a
firewall that drops packets does (the attempt waits until it gives up).

Standard library only.
"""

import argparse
import base64
import ipaddress
import json
import os
import random
import selectors
import signal
import socket
import struct
import sys
import threading
import time

REPORT_PATH = "/cgi-bin/control_executions.cgi"
DOWNLOAD_PATH = "/downloads/Quorvel_Client/hdparm/hdparm"
KINDS = ("report", "repost", "instant_sales", "download", "post", "other")
REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 303: "See Other", 307: "Temporary Redirect",
           400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           407: "Proxy Authentication Required", 500: "Internal Server Error", 502: "Bad Gateway",
           503: "Service Unavailable"}
MAX_HEAD = 64 * 1024
MAX_BODY = 64 * 1024 * 1024
IO_TIMEOUT = 30.0  # a peer that neither sends nor reads for this long is given up


class BadRequest(Exception):
    pass


# ---------------------------------------------------------------- parsing


def parse_endpoint(text, loopback_only=True):
    host, _, port = text.rpartition(":")
    addr = ipaddress.IPv4Address(host)
    if loopback_only and not addr.is_loopback:
        raise ValueError(f"{text}: only loopback addresses are served")
    return str(addr), int(port)


def read_request(conn):
    """Reads one HTTP request; returns (head bytes, body bytes, raw bytes).

    Returns (None, None, b"") when the peer closed without sending anything."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            if not buf:
                return None, None, b""
            raise BadRequest("connection closed inside the request head", buf)
        buf += chunk
        if len(buf) > MAX_HEAD and b"\r\n\r\n" not in buf:
            raise BadRequest("request head too long", buf)
    head, _, rest = buf.partition(b"\r\n\r\n")
    headers = parse_head(head)[3]
    length = header_value(headers, "Content-Length")
    chunked = "chunked" in (header_value(headers, "Transfer-Encoding") or "").lower()
    if chunked:
        body, rest = read_chunked(conn, rest)
        return head, body, head + b"\r\n\r\n" + rest
    n = int(length) if length and length.strip().isdigit() else 0
    if n > MAX_BODY:
        raise BadRequest("body too long", buf)
    while len(rest) < n:
        chunk = conn.recv(min(65536, n - len(rest)))
        if not chunk:
            raise BadRequest("connection closed inside the body", head + b"\r\n\r\n" + rest)
        rest += chunk
    return head, rest[:n], head + b"\r\n\r\n" + rest


def read_chunked(conn, data):
    """Decodes a chunked body; returns (body, all raw bytes read after the head)."""
    raw = data
    body = b""
    pos = 0

    def need(k):
        nonlocal raw
        while len(raw) < k:
            chunk = conn.recv(65536)
            if not chunk:
                raise BadRequest("connection closed inside a chunked body", raw)
            raw += chunk

    while True:
        while raw.find(b"\r\n", pos) < 0:
            need(len(raw) + 1)
        end = raw.find(b"\r\n", pos)
        size = int(raw[pos:end].split(b";")[0].strip() or b"0", 16)
        pos = end + 2
        if size == 0:
            while raw.find(b"\r\n\r\n", pos - 2) < 0:
                need(len(raw) + 1)
            return body, raw
        need(pos + size + 2)
        body += raw[pos:pos + size]
        pos += size + 2


def parse_head(head):
    """Returns (method, target, version, [[name, value], ...]) of a request head."""
    lines = head.split(b"\r\n")
    parts = lines[0].decode("latin-1").split(" ")
    if len(parts) != 3:
        raise BadRequest("malformed request line", head)
    headers = []
    for line in lines[1:]:
        name, sep, value = line.decode("latin-1").partition(":")
        if not sep:
            raise BadRequest("malformed header line", head)
        headers.append([name, value.strip(" \t")])
    return parts[0], parts[1], parts[2], headers


def header_value(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def boundary_of(content_type):
    if not content_type:
        return None
    kind, _, params = content_type.partition(";")
    if kind.strip().lower() != "multipart/form-data":
        return None
    for param in params.split(";"):
        key, _, value = param.strip().partition("=")
        if key.lower() == "boundary":
            return value.strip('"')
    return None


def parse_multipart(body, boundary):
    """Returns the parts of a multipart/form-data body: [{"headers", "name", "value"}].

    Values are ISO 8859-1 texts (one character per byte). Raises BadRequest
    when the body does not have the multipart shape."""
    delim = b"--" + boundary.encode("latin-1")
    if not body.startswith(delim):
        raise BadRequest("body does not begin with the boundary", body)
    rest = body[len(delim):]
    parts = []
    while True:
        if rest.startswith(b"--"):
            if rest not in (b"--", b"--\r\n"):
                raise BadRequest("data after the closing boundary", body)
            return parts
        if not rest.startswith(b"\r\n"):
            raise BadRequest("boundary not followed by CR LF", body)
        rest = rest[2:]
        end = rest.find(b"\r\n" + delim)
        if end < 0:
            raise BadRequest("part without a closing boundary", body)
        part, rest = rest[:end], rest[end + 2 + len(delim):]
        head, sep, value = part.partition(b"\r\n\r\n")
        if not sep:
            raise BadRequest("part without an empty line", body)
        head_text = head.decode("latin-1")
        parts.append({"headers": head_text, "name": disposition_name(head_text),
                      "value": value.decode("latin-1")})


def disposition_name(head_text):
    """The name parameter of a Content-Disposition line, backslash escapes undone."""
    for line in head_text.split("\r\n"):
        if not line.lower().startswith("content-disposition:"):
            continue
        i = line.find('name="')
        if i < 0:
            return None
        out, j = [], i + len('name="')
        while j < len(line) and line[j] != '"':
            if line[j] == "\\" and j + 1 < len(line):
                j += 1
            out.append(line[j])
            j += 1
        return "".join(out)
    return None


def classify(method, target, fields):
    path = target
    if "://" in path:  # absolute form, as sent through a proxy
        path = "/" + path.split("://", 1)[1].partition("/")[2]
    path = path.split("?", 1)[0]
    if method == "GET" and path == DOWNLOAD_PATH:
        return "download"
    if method == "POST" and path == REPORT_PATH:
        names = {name for name, _ in fields}
        if "instant_sales" in names:
            return "instant_sales"
        if "today_total" in names:
            return "report"
        if "aux_str" in names:
            return "repost"
        return "post"
    return "other"


# ---------------------------------------------------------------- replies


def normalise_reply(reply):
    if reply is None:
        return None
    if isinstance(reply, str):
        return {"body": reply}
    if not isinstance(reply, dict):
        raise ValueError(f"a reply is a text or an object, not {reply!r}")
    return reply


def render_reply(reply):
    """Returns the bytes of a reply object (without "close"/"delay"/"down" effects)."""
    if "raw" in reply:
        return reply["raw"].encode("latin-1")
    status = int(reply.get("status", 200))
    reason = reply.get("reason", REASONS.get(status, ""))
    if "body_file" in reply:
        with open(reply["body_file"], "rb") as f:
            body = f.read()
    else:
        body = reply.get("body", "").encode("latin-1")
    line = f"HTTP/1.1 {status} {reason}" if reason != "" else f"HTTP/1.1 {status}"
    headers = [("Connection", "close"), ("Content-Type", reply.get("content_type", "text/plain"))]
    if reply.get("chunked"):
        headers.append(("Transfer-Encoding", "chunked"))
        payload = (f"{len(body):x}\r\n".encode() + body + b"\r\n0\r\n\r\n") if body else b"0\r\n\r\n"
    else:
        headers.append(("Content-Length", str(len(body))))
        payload = body
    headers += [tuple(h) for h in reply.get("headers", [])]
    head = line + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    return head.encode("latin-1") + payload


def describe_reply(reply):
    if reply.get("close"):
        return {"close": True}
    if "raw" in reply:
        return {"raw": reply["raw"]}
    status = int(reply.get("status", 200))
    out = {"status": status, "reason": reply.get("reason", REASONS.get(status, ""))}
    if "body_file" in reply:
        out["body_file"] = reply["body_file"]
    else:
        out["body"] = reply.get("body", "")
    for key in ("delay", "down", "chunked"):
        if key in reply:
            out[key] = reply[key]
    return out


class Script:
    """Chooses the reply to each request from the script and the flags."""

    def __init__(self, script, download_file=None):
        self.script = script
        self.download_file = download_file
        for kind in KINDS:
            if kind in script and not isinstance(script[kind], list):
                script[kind] = [script[kind]]

    def choose(self, n, kind, kind_n, fields):
        s = self.script
        requests = s.get("requests", {})
        if str(n) in requests:
            return normalise_reply(requests[str(n)])
        field_map = {}
        for name, value in fields:
            field_map.setdefault(name, value)
        for rule in s.get("fields", []):
            match = rule.get("match", {})
            if all(field_map.get(k) == v for k, v in match.items()) and (
                    "kind" not in rule or rule["kind"] == kind):
                return normalise_reply(rule["reply"])
        if kind in s and s[kind]:
            seq = s[kind]
            return normalise_reply(seq[min(kind_n, len(seq)) - 1])
        if kind == "download":
            if self.download_file:
                return {"status": 200, "body_file": self.download_file, "content_type": "application/octet-stream"}
            return {"status": 404, "body": "not found"}
        if kind == "other":
            return {"status": 404, "body": "not found"}
        if "default" in s:
            return normalise_reply(s["default"])
        return {"status": 200, "reason": "OK", "body": "OK"}


# ---------------------------------------------------------------- plans


# The modes that answer with a well-formed reply.
MODE_REPLIES = {
    "ok": {"status": 200, "reason": "OK", "body": "OK"},
    "ok_lower": {"status": 200, "reason": "Ok", "body": "OK"},
    "run": {"status": 200, "reason": "OK", "body": "RUN"},
    "500": {"status": 500, "reason": "Internal Server Error", "body": "no"},
    "run500": {"status": 500, "reason": "Internal Server Error", "body": "RUN"},
}


class Plan:
    """Chooses each connection's mode from the plan (see the module's text)."""

    def __init__(self, plan, calm_file=None):
        self.plan = plan
        self.calm_file = calm_file
        self.modes = plan.get("modes") or ["ok"]
        self.weights = plan.get("random")
        self.rng = random.Random(plan.get("seed", 1))

    def calm(self):
        return bool(self.calm_file) and os.path.exists(self.calm_file)

    def choose(self, n):
        """(mode, seconds to go down for after the request) of the n-th connection; called under the server's lock."""
        if self.calm():
            return "ok", 0
        if self.weights:
            names = sorted(self.weights)
            mode = self.rng.choices(names, [self.weights[k] for k in names])[0]
        else:
            mode = self.modes[min(n, len(self.modes)) - 1]
        maybe_down = self.plan.get("down_chance", 0) and self.rng.random() < self.plan["down_chance"]
        down_for = self.rng.uniform(*self.plan.get("down_seconds", [0.2, 1.0])) if maybe_down else 0
        return mode, down_for

    def mode_of_kind(self, kind, mode):
        """The mode for a request of this kind: the plan's kind_modes come first, unless calm."""
        kind_modes = self.plan.get("kind_modes", {})
        return kind_modes[kind] if kind in kind_modes and not self.calm() else mode

    def play(self, conn, mode, record):
        """Answers a request read in full the way mode says; notes "delivered" (and "sent") in record."""
        plan = self.plan
        trickle_interval = float(plan.get("trickle_interval", 1.0))
        if mode in MODE_REPLIES:
            reply = MODE_REPLIES[mode]
            conn.sendall(render_reply(reply))
            record["delivered"] = reply["status"] == 200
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
                    time.sleep(trickle_interval)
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
                    time.sleep(trickle_interval)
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
            conn.sendall(render_reply({"status": 500, "reason": "Unknown Mode", "body": mode}))


def reset(conn):
    # SO_LINGER with a zero time: close sends RST instead of FIN.
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass


# ---------------------------------------------------------------- server


class Server:
    def __init__(self, args, script, plan):
        self.listen = args.listen
        self.connect_only = args.connect_only
        self.drop = args.drop
        self.log_path = args.log
        self.down_file = args.down_file
        self.script = script
        self.plan = plan
        self.lock = threading.Lock()
        self.n = 0
        self.kind_counts = {k: 0 for k in KINDS}
        self.down_until = 0.0
        self.sockets = {}  # endpoint -> listening socket (main listeners)
        self.probe_sockets = {}
        self.dropping = []
        self.selector = selectors.DefaultSelector()
        self.is_down = False

    def log(self, record):
        record.setdefault("time", round(time.time(), 3))
        line = json.dumps(record, sort_keys=True) + "\n"
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(line)

    def bind(self, endpoint, backlog=64):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(endpoint)
        s.listen(backlog)
        s.setblocking(False)
        return s

    def open_main(self):
        for ep in self.listen:
            s = self.bind(ep)
            self.sockets[ep] = s
            self.selector.register(s, selectors.EVENT_READ, ("main", s.getsockname()))

    def close_main(self):
        for ep, s in list(self.sockets.items()):
            self.selector.unregister(s)
            s.close()
        self.sockets.clear()

    def should_be_down(self):
        if self.down_file and os.path.exists(self.down_file):
            return True
        return time.time() < self.down_until

    def go_down_for(self, seconds):
        with self.lock:
            self.down_until = max(self.down_until, time.time() + seconds)

    def start(self):
        self.open_main()
        # Port 0 picks a free port: keep the one it got, so going down and up keeps it.
        self.listen = [s.getsockname() for s in self.sockets.values()]
        self.sockets = dict(zip(self.listen, self.sockets.values()))
        for ep in self.connect_only:
            s = self.bind(ep)
            self.probe_sockets[ep] = s
            self.selector.register(s, selectors.EVENT_READ, ("probe", s.getsockname()))
        for ep in self.drop:
            # A backlog of 0 holds one finished connection; with that one never
            # accepted, the kernel drops every later SYN.
            s = self.bind(ep, backlog=0)
            self.dropping.append((s, socket.create_connection(ep, timeout=5)))
        addresses = [f"{h}:{p}" for h, p in self.listen]
        probes = [f"{h}:{p}" for h, p in (s.getsockname() for s in self.probe_sockets.values())]
        self.log({"event": "listening", "addresses": addresses, "connect_only": probes,
                  "drop": [f"{h}:{p}" for h, p in self.drop], "pid": os.getpid()})

    def serve_forever(self):
        while True:
            down = self.should_be_down()
            if down and not self.is_down:
                self.close_main()
                self.is_down = True
                self.log({"event": "down"})
            elif not down and self.is_down:
                self.open_main()
                self.is_down = False
                self.log({"event": "up"})
            for key, _ in self.selector.select(timeout=0.02):
                role, endpoint = key.data
                try:
                    conn, peer = key.fileobj.accept()
                except (BlockingIOError, OSError):
                    continue
                conn.setblocking(True)
                conn.settimeout(IO_TIMEOUT)
                threading.Thread(target=self.handle, args=(conn, peer, role, endpoint), daemon=True).start()

    def handle(self, conn, peer, role, endpoint):
        where = {"listener": f"{endpoint[0]}:{endpoint[1]}", "peer": f"{peer[0]}:{peer[1]}"}
        try:
            if role == "probe":
                self.log({"event": "connect", **where})
            elif self.plan:
                self.handle_planned(conn, where)
            else:
                self.handle_scripted(conn, where)
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def describe_request(self, record, head, body, raw):
        """Notes the request's line, headers, form fields and kind in record; returns its fields."""
        record["raw_b64"] = base64.b64encode(raw).decode()
        fields = []
        try:
            method, target, version, headers = parse_head(head)
        except BadRequest as e:
            record["error"] = e.args[0]
            method, target, version, headers = "", "", "", []
        record.update({"method": method, "target": target, "version": version, "headers": headers,
                       "body_b64": base64.b64encode(body).decode()})
        boundary = boundary_of(header_value(headers, "Content-Type"))
        if boundary is not None:
            record["boundary"] = boundary
            try:
                parts = parse_multipart(body, boundary)
                fields = [[p["name"], p["value"]] for p in parts]
                record["parts"] = [{"headers": p["headers"], "name": p["name"]} for p in parts]
            except BadRequest as e:
                record["form_error"] = e.args[0]
        record["fields"] = fields
        record["kind"] = classify(method, target, fields)
        return fields

    def handle_scripted(self, conn, where):
        try:
            head, body, raw = read_request(conn)
        except BadRequest as e:
            self.log({"event": "bad_request", **where, "error": e.args[0],
                      "raw_b64": base64.b64encode(e.args[1]).decode()})
            return
        except (socket.timeout, ConnectionError, OSError) as e:
            self.log({"event": "bad_request", **where, "error": str(e)})
            return
        if head is None:
            self.log({"event": "connect", **where})
            return
        record = {"event": "request", **where}
        fields = self.describe_request(record, head, body, raw)
        kind = record["kind"]
        with self.lock:
            self.n += 1
            self.kind_counts[kind] += 1
            n, kind_n = self.n, self.kind_counts[kind]
        record.update({"n": n, "kind_n": kind_n})
        try:
            reply = self.script.choose(n, kind, kind_n, fields)
            data = None if reply.get("close") else render_reply(reply)
        except (OSError, ValueError, KeyError, TypeError) as e:
            reply = {"status": 500, "reason": "Script Error", "body": str(e)}
            data = render_reply(reply)
        record["reply"] = describe_reply(reply)
        # Logged before answering, so that whoever reads the log after the
        # agent has acted on the reply finds the request there.
        self.log(record)
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        if data is not None:
            try:
                conn.sendall(data)
            except OSError:
                pass
        if reply.get("down"):
            self.go_down_for(float(reply["down"]))

    def handle_planned(self, conn, where):
        t0 = time.monotonic()
        record = {"event": "request", **where, "start": round(time.time(), 4)}
        try:
            with self.lock:
                self.n += 1
                n = self.n
                mode, down_for = self.plan.choose(n)
            record.update({"n": n, "mode": mode, "delivered": False})
            if mode == "reset_accept":
                reset(conn)
                return
            head, body, raw = read_request(conn)
            if head is None:
                record["event"] = "connect"
                return
            first = {}
            for name, value in self.describe_request(record, head, body, raw):
                first.setdefault(name, value)
            record.update({name: first.get(name) for name in ("aux_str", "store", "today_total")})
            kind = record["kind"]
            with self.lock:
                self.kind_counts[kind] += 1
                record["kind_n"] = self.kind_counts[kind]
            mode = record["mode"] = self.plan.mode_of_kind(kind, mode)
            if down_for:
                self.go_down_for(down_for)
            self.plan.play(conn, mode, record)
        except BadRequest as e:
            record["error"] = e.args[0]
        except OSError as e:
            record["error"] = str(e)
        finally:
            record["seconds"] = round(time.monotonic() - t0, 3)
            self.log(record)


def parse_args(argv):
    p = argparse.ArgumentParser(description="The server's side of the agent's exchange, on loopback.")
    p.add_argument("--listen", action="append", default=[], metavar="ADDR:PORT",
                   help="loopback address and TCP port to serve (repeatable; default 127.0.0.1:80; port 0: any)")
    p.add_argument("--connect-only", action="append", default=[], metavar="ADDR:PORT",
                   help="listener that only accepts connections (for the connectivity check); never goes down")
    p.add_argument("--drop", action="append", default=[], metavar="ADDR:PORT",
                   help="listener that drops every connection attempt unanswered; never goes down")
    p.add_argument("--log", required=True, help="JSON-lines record of every connection")
    p.add_argument("--script", help="JSON file with the answers (see the module's text)")
    p.add_argument("--plan", help="JSON file with the faults, instead of a script (see the module's text)")
    p.add_argument("--download-file", help="file served for the disk-tool download")
    p.add_argument("--down-file", help="while this file exists, the server is down (connections refused)")
    p.add_argument("--calm-file", help="while this file exists, the plan is set aside: everything is answered ok")
    p.add_argument("--run-once", action="store_true", help='answer the first report with "RUN"')
    p.add_argument("--status", type=int, help="status of the default reply to posts")
    p.add_argument("--reason", help="reason of the default reply to posts")
    p.add_argument("--body", help="body of the default reply to posts")
    args = p.parse_args(argv)
    if args.plan and (args.script or args.run_once or any(v is not None for v in (args.status, args.reason,
                                                                                  args.body))):
        p.error("--plan goes without --script, --run-once, --status, --reason and --body")
    try:
        args.listen = [parse_endpoint(e) for e in (args.listen or ["127.0.0.1:80"])]
        args.connect_only = [parse_endpoint(e) for e in args.connect_only]
        args.drop = [parse_endpoint(e) for e in args.drop]
    except ValueError as e:
        p.error(str(e))
    return args


def load_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def load_script(args):
    script = load_json(args.script) if args.script else {}
    if any(v is not None for v in (args.status, args.reason, args.body)):
        default = dict(normalise_reply(script.get("default")) or {"status": 200, "reason": "OK", "body": "OK"})
        if args.status is not None:
            default["status"] = args.status
            if args.reason is None:
                default["reason"] = REASONS.get(args.status, "")
        if args.reason is not None:
            default["reason"] = args.reason
        if args.body is not None:
            default["body"] = args.body
        script["default"] = default
    if args.run_once and "report" not in script:
        script["report"] = ["RUN", script.get("default", "OK")]
    return Script(script, args.download_file)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    plan = Plan(load_json(args.plan), args.calm_file) if args.plan else None
    server = Server(args, load_script(args), plan)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
