#!/usr/bin/env python3
"""Tests of the loopback peers the end-to-end tests and the demo use:
tools/reference_server and tools/dns_responder.

Both run here as plain processes on 127.0.0.1 with a free port, so these tests
need neither root nor namespaces.
"""

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))

from qvharness.common import read_json_lines, wait_for  # noqa: E402
from qvharness.peers import DNS_RESPONDER, REFERENCE_SERVER  # noqa: E402

REPORT = "/cgi-bin/control_executions.cgi"
DOWNLOAD = "/downloads/Quorvel_Client/hdparm/hdparm"


def multipart(fields, boundary="xYzZY"):
    """The agent's form body for [(name, value bytes)]."""
    parts = [b'Content-Disposition: form-data; name="' + name.encode() + b'"\r\n\r\n' + value
             for name, value in fields]
    sep = b"\r\n--" + boundary.encode() + b"\r\n"
    return b"--" + boundary.encode() + b"\r\n" + sep.join(parts) + b"\r\n--" + boundary.encode() + b"--\r\n"


def post_request(fields, host="127.0.0.1:80", boundary="xYzZY", target=REPORT):
    body = multipart(fields, boundary)
    return (f"POST {target} HTTP/1.1\r\nConnection: close\r\nHost: {host}\r\nUser-Agent: test\r\n"
            f"Content-Length: {len(body)}\r\nContent-Type: multipart/form-data; boundary={boundary}\r\n\r\n"
            ).encode() + body


REPORT_FIELDS = [("company", b"ACME"), ("store", b"1"), ("today_total", b"0"), ("aux_str", b"")]
REPOST_FIELDS = [("company", b"ACME"), ("store", b"1"), ("aux_str", b"TEMP=1|2")]


class Peer:
    """One tool process on a free loopback port, with its log."""

    def __init__(self, test, argv, log):
        self.log = log
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        test.addCleanup(self.stop)
        listening = wait_for(lambda: [r for r in read_json_lines(log) if r["event"] == "listening"]
                             or self.proc.poll() is not None, 10)
        if self.proc.poll() is not None or not listening:
            raise AssertionError("peer did not start: " + self.proc.stderr.read().decode(errors="replace"))
        self.listening = listening[0]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()

    def records(self, event="request"):
        return [r for r in read_json_lines(self.log) if r["event"] == event]


class ReferenceServerTest(unittest.TestCase):
    def start(self, script=None, *args, plan=None):
        self.dir = tempfile.mkdtemp(prefix="qv-tools-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        log = os.path.join(self.dir, "server.jsonl")
        self.down_file = os.path.join(self.dir, "down")
        self.calm_file = os.path.join(self.dir, "calm")
        argv = [sys.executable, REFERENCE_SERVER, "--listen", "127.0.0.1:0", "--log", log,
                "--down-file", self.down_file, "--calm-file", self.calm_file] + list(args)
        for option, content in (("--script", script), ("--plan", plan)):
            if content is not None:
                path = os.path.join(self.dir, option[2:] + ".json")
                with open(path, "w") as f:
                    json.dump(content, f)
                argv += [option, path]
        self.server = Peer(self, argv, log)
        host, port = self.server.listening["addresses"][0].split(":")
        self.address = (host, int(port))
        return self.server

    def exchange(self, request, timeout=5):
        with socket.create_connection(self.address, timeout=timeout) as s:
            s.sendall(request)
            s.shutdown(socket.SHUT_WR)
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out
                out += chunk

    def exchange_to_its_end(self, request):
        """The reply's bytes and whether the connection ended with a reset."""
        data = b""
        try:
            with socket.create_connection(self.address, timeout=5) as s:
                s.sendall(request)
                s.shutdown(socket.SHUT_WR)
                while chunk := s.recv(65536):
                    data += chunk
        except (ConnectionResetError, BrokenPipeError):
            return data, True
        return data, False

    def test_script_sequences_per_kind_and_the_last_entry_repeats(self):
        server = self.start({"report": ["RUN", {"status": 200, "reason": "OK", "body": "NOTHING"}],
                             "repost": [{"status": 500, "body": "busy"}]})
        cases = [  # (request, expected reply bytes)
            (post_request(REPORT_FIELDS), b"HTTP/1.1 200 OK\r\n", b"\r\n\r\nRUN"),
            (post_request(REPOST_FIELDS), b"HTTP/1.1 500 Internal Server Error\r\n", b"\r\n\r\nbusy"),
            (post_request(REPORT_FIELDS), b"HTTP/1.1 200 OK\r\n", b"\r\n\r\nNOTHING"),
            (post_request(REPORT_FIELDS), b"HTTP/1.1 200 OK\r\n", b"\r\n\r\nNOTHING"),
            (post_request([("company", b"ACME"), ("instant_sales", b"HEADERS\n")]), b"HTTP/1.1 200 OK\r\n",
             b"\r\n\r\nOK"),
        ]
        for i, (request, start, end) in enumerate(cases):
            reply = self.exchange(request)
            self.assertTrue(reply.startswith(start) and reply.endswith(end), f"request {i}: {reply!r}")
        records = server.records()
        self.assertEqual([(r["n"], r["kind"], r["kind_n"]) for r in records],
                         [(1, "report", 1), (2, "repost", 1), (3, "report", 2), (4, "report", 3),
                          (5, "instant_sales", 1)])
        self.assertEqual(records[0]["fields"], [["company", "ACME"], ["store", "1"], ["today_total", "0"],
                                                ["aux_str", ""]])
        self.assertEqual(base64.b64decode(records[0]["raw_b64"]), post_request(REPORT_FIELDS))
        self.assertEqual(records[1]["reply"], {"status": 500, "reason": "Internal Server Error", "body": "busy"})

    def test_rules_by_request_number_and_by_field(self):
        self.start({"requests": {"2": {"status": 200, "reason": "Ok", "body": "RUN"}},
                    "fields": [{"match": {"store": "2"}, "reply": {"status": 302, "headers": [["Location", "/x"]]}}],
                    "default": "DEFAULT"})
        store2 = [("company", b"ACME"), ("store", b"2"), ("today_total", b"0")]
        self.assertTrue(self.exchange(post_request(REPORT_FIELDS)).endswith(b"\r\n\r\nDEFAULT"))
        self.assertTrue(self.exchange(post_request(store2)).startswith(b"HTTP/1.1 200 Ok\r\n"), "number wins")
        reply = self.exchange(post_request(store2))
        self.assertTrue(reply.startswith(b"HTTP/1.1 302 Found\r\n") and b"\r\nLocation: /x\r\n" in reply, reply)

    def test_form_values_are_latin1_and_names_unescaped(self):
        server = self.start()
        body_fields = [("company", "Caf\u00e9 \u00ff".encode("latin-1")), ("note", b"line1\r\nline2 xYzZY"),
                       ("empty", b"")]
        self.exchange(post_request(body_fields, boundary="Ab3X"))
        body = multipart([("company", b"x")]).replace(b'name="company"', b'name="we\\\\ird\\"name"')
        request = (b"POST " + REPORT.encode() + b" HTTP/1.1\r\nHost: h\r\nContent-Length: "
                   + str(len(body)).encode() + b"\r\nContent-Type: multipart/form-data; boundary=xYzZY\r\n\r\n" + body)
        self.exchange(request)
        first, second = server.records()
        self.assertEqual(first["boundary"], "Ab3X")
        self.assertEqual(first["fields"], [["company", "Caf\u00e9 \u00ff"], ["note", "line1\r\nline2 xYzZY"],
                                           ["empty", ""]])
        self.assertEqual(second["fields"], [['we\\ird"name', "x"]])
        self.assertEqual(second["parts"][0]["headers"], 'Content-Disposition: form-data; name="we\\\\ird\\"name"')

    def test_chunked_request_body_and_malformed_form(self):
        server = self.start()
        body = multipart(REPORT_FIELDS)
        chunked = b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (10, body[:10], len(body) - 10, body[10:])
        head = (b"POST " + REPORT.encode() + b" HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                b"Content-Type: multipart/form-data; boundary=xYzZY\r\n\r\n")
        self.exchange(head + chunked)
        broken = b"--xYzZY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"
        self.exchange(head.replace(b"Transfer-Encoding: chunked", b"Content-Length: %d" % len(broken)) + broken)
        first, second = server.records()
        self.assertEqual(first["kind"], "report")
        self.assertEqual(len(first["fields"]), 4)
        self.assertEqual(second["form_error"], "part without a closing boundary")
        self.assertEqual(second["kind"], "post")

    def test_download_serves_the_given_file_else_404(self):
        self.start()
        reply = self.exchange(f"GET {DOWNLOAD} HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n".encode())
        self.assertTrue(reply.startswith(b"HTTP/1.1 404 Not Found\r\n"), reply)
        self.server.stop()
        tool = os.path.join(self.dir, "hdparm")
        with open(tool, "wb") as f:
            f.write(b"\x7fELF\x00binary")
        self.start(None, "--download-file", tool)
        reply = self.exchange(f"GET {DOWNLOAD} HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n".encode())
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n") and reply.endswith(b"\r\n\r\n\x7fELF\x00binary"),
                        reply)
        self.assertEqual(self.server.records()[0]["kind"], "download")
        reply = self.exchange(b"GET /elsewhere HTTP/1.1\r\nHost: h\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 404 "), reply)

    def test_raw_close_and_chunked_replies(self):
        self.start({"report": [{"raw": "HTTP/1.1 200 OK \r\nContent-Length: 3\r\n\r\nRUN"}, {"close": True},
                               {"body": "RUNNING", "chunked": True}, {"status": 200, "reason": ""}]})
        self.assertEqual(self.exchange(post_request(REPORT_FIELDS)),
                         b"HTTP/1.1 200 OK \r\nContent-Length: 3\r\n\r\nRUN")
        self.assertEqual(self.exchange(post_request(REPORT_FIELDS)), b"")
        reply = self.exchange(post_request(REPORT_FIELDS))
        self.assertIn(b"Transfer-Encoding: chunked\r\n", reply)
        self.assertTrue(reply.endswith(b"\r\n\r\n7\r\nRUNNING\r\n0\r\n\r\n"), reply)
        self.assertTrue(self.exchange(post_request(REPORT_FIELDS)).startswith(b"HTTP/1.1 200\r\n"))

    def test_bare_connections_are_recorded(self):
        server = self.start()
        socket.create_connection(self.address).close()
        self.assertTrue(wait_for(lambda: server.records("connect"), 5))
        self.assertEqual(server.records(), [])

    def test_down_file_and_scripted_outage_refuse_connections(self):
        server = self.start({"report": [{"body": "OK", "down": 1.0}, "OK"]})
        with open(self.down_file, "w"):
            pass
        self.assertTrue(wait_for(lambda: any(r["event"] == "down" for r in read_json_lines(server.log)), 5))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(self.address, timeout=2)
        os.unlink(self.down_file)
        self.assertTrue(wait_for(lambda: any(r["event"] == "up" for r in read_json_lines(server.log)), 5))
        self.assertTrue(self.exchange(post_request(REPORT_FIELDS)).endswith(b"\r\n\r\nOK"))
        # The first report's answer took the server down for a second, on the same port.
        self.assertTrue(wait_for(lambda: sum(r["event"] == "down" for r in read_json_lines(server.log)) == 2, 5))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(self.address, timeout=2)
        self.assertTrue(wait_for(lambda: sum(r["event"] == "up" for r in read_json_lines(server.log)) == 2, 5))
        self.assertTrue(self.exchange(post_request(REPORT_FIELDS)).endswith(b"\r\n\r\nOK"))

    def test_flags_run_once_and_default_status(self):
        self.start(None, "--run-once", "--status", "503", "--body", "later")
        self.assertTrue(self.exchange(post_request(REPORT_FIELDS)).endswith(b"\r\n\r\nRUN"))
        reply = self.exchange(post_request(REPORT_FIELDS))
        self.assertTrue(reply.startswith(b"HTTP/1.1 503 Service Unavailable\r\n") and reply.endswith(b"later"), reply)

    def test_a_plan_gives_each_connection_its_mode(self):
        def reply(line, body):
            return (line + "\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
        cases = [  # (mode, the bytes that come back or None for a reset, delivered)
            ("ok", reply("HTTP/1.1 200 OK", "OK"), True),
            ("ok_lower", reply("HTTP/1.1 200 Ok", "OK"), True),
            ("run", reply("HTTP/1.1 200 OK", "RUN"), True),
            ("500", reply("HTTP/1.1 500 Internal Server Error", "no"), False),
            ("run500", reply("HTTP/1.1 500 Internal Server Error", "RUN"), False),
            ("close", b"", False),
            ("garbage", b"SSH-2.0-OpenSSH_9.2 what is this\r\n\r\n", False),
            ("cut_header", b"HTTP/1.1 200 OK\r\nContent-Le", False),
            ("bad_status", b"HTtP/\nHTTP/: 200 OK\n", False),
            ("trickle", b"HTTP/1.1 200 OK\r\n\r\nOK", True),
            ("reset_header", None, False),
            ("reset_accept", None, False),
        ]
        server = self.start(plan={"modes": [mode for mode, _, _ in cases], "trickle_interval": 0.01})
        for mode, expected, _ in cases:
            data, reset = self.exchange_to_its_end(post_request(REPORT_FIELDS))
            if expected is None:
                self.assertTrue(reset, mode)
            else:
                self.assertEqual((data, reset), (expected, False), mode)
        # Each connection is logged once it is over.
        self.assertTrue(wait_for(lambda: len(server.records()) == len(cases), 5))
        records = sorted(server.records(), key=lambda r: r["n"])
        self.assertEqual([(r["n"], r["mode"], r.get("kind"), r["delivered"]) for r in records],
                         [(n, mode, None if mode == "reset_accept" else "report", delivered)
                          for n, (mode, _, delivered) in enumerate(cases, 1)])
        self.assertEqual((records[0]["store"], records[0]["today_total"], records[0]["aux_str"]), ("1", "0", ""))

    def test_kind_modes_come_first_and_calm_sets_the_plan_aside(self):
        self.start(plan={"modes": ["500"], "kind_modes": {"repost": "run"}})
        expected = [(REPORT_FIELDS, b"HTTP/1.1 500 "), (REPOST_FIELDS, b"HTTP/1.1 200 OK\r\n"),
                    (REPORT_FIELDS, b"HTTP/1.1 500 ")]
        for fields, start in expected:
            self.assertTrue(self.exchange(post_request(fields)).startswith(start))
        open(self.calm_file, "w").close()
        for fields in (REPORT_FIELDS, REPOST_FIELDS):
            self.assertTrue(self.exchange(post_request(fields)).endswith(b"\r\n\r\nOK"))

    def test_refuses_to_listen_beyond_loopback(self):
        r = subprocess.run([sys.executable, REFERENCE_SERVER, "--listen", "192.0.2.1:80", "--log", "/dev/null"],
                           capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"only loopback addresses are served", r.stderr)


def dns_query(name, qtype, qid=0x1234):
    q = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack("!HH", qtype, 1)


class DnsResponderTest(unittest.TestCase):
    def start(self, *args):
        self.dir = tempfile.mkdtemp(prefix="qv-tools-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        log = os.path.join(self.dir, "dns.jsonl")
        peer = Peer(self, [sys.executable, DNS_RESPONDER, "--listen", "127.0.0.1:0", "--log", log] + list(args), log)
        host, port = peer.listening["address"].split(":")
        self.address = (host, int(port))
        return peer

    def ask(self, name, qtype):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(dns_query(name, qtype), self.address)
            reply, _ = s.recvfrom(4096)
        qid, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", reply[:12])
        self.assertEqual(qid, 0x1234)
        self.assertTrue(flags & 0x8000, "a reply")
        answer = socket.inet_ntoa(reply[-4:]) if an else None
        return flags & 0xF, an, answer

    def test_answers_with_loopback_and_logs_the_names(self):
        peer = self.start("--map", "acme.*=127.0.0.1", "--default", "127.0.0.2", "--nxdomain", "*.invalid")
        cases = [  # (name, type, rcode, answers, address)
            ("acme.example.net", 1, 0, 1, "127.0.0.1"),
            ("ACME.example.net", 1, 0, 1, "127.0.0.1"),
            ("www.example.org", 1, 0, 1, "127.0.0.2"),
            ("www.example.org", 28, 0, 0, None),
            ("nothing.invalid", 1, 3, 0, None),
        ]
        for name, qtype, rcode, an, address in cases:
            self.assertEqual(self.ask(name, qtype), (rcode, an, address), name)
        self.assertTrue(wait_for(lambda: len(peer.records("query")) == len(cases), 5))
        self.assertEqual([(r["name"], r["type"], r.get("answer")) for r in peer.records("query")],
                         [(n, {1: "A", 28: "AAAA"}[t], a) for n, t, _, _, a in cases])

    def test_refuses_non_loopback_answers(self):
        r = subprocess.run([sys.executable, DNS_RESPONDER, "--log", "/dev/null", "--map", "x=192.0.2.1"],
                           capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"not a loopback address", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
