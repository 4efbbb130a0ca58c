#!/usr/bin/env python3
"""A tiny DNS responder for loopback test networks.

Answers every A query with a loopback address (127.0.0.1 unless told
otherwise), answers other query types with an empty NOERROR reply, and writes
every question it gets as a JSON line to a log file:

    {"event": "query", "name": "www.example.com", "type": "A", "answer": "127.0.0.1"}

It only ever hands out addresses in 127.0.0.0/8, so whatever resolves through
it stays on this machine.

    dns_responder.py --listen 127.0.0.1:53 --log dns.jsonl
                     [--default 127.0.0.1] [--map 'acme.*=127.0.0.1']
                     [--nxdomain 'nowhere.*']

--map and --nxdomain take shell-style patterns (fnmatch, case-insensitive) and
may be repeated; the first matching rule wins, --nxdomain rules first.
Standard library only.
"""

import argparse
import fnmatch
import ipaddress
import json
import os
import signal
import socket
import struct
import sys
import threading

QTYPE_NAMES = {1: "A", 2: "NS", 5: "CNAME", 6: "SOA", 12: "PTR", 15: "MX", 16: "TXT", 28: "AAAA", 33: "SRV",
               65: "HTTPS", 255: "ANY"}

RCODE_NOERROR = 0
RCODE_FORMERR = 1
RCODE_NXDOMAIN = 3
RCODE_NOTIMP = 4


class ParseError(Exception):
    pass


def loopback_address(text):
    """Returns text when it is an IPv4 address in 127.0.0.0/8; raises ValueError otherwise."""
    addr = ipaddress.IPv4Address(text)
    if not addr.is_loopback:
        raise ValueError(f"{text} is not a loopback address")
    return str(addr)


def parse_query(packet):
    """Returns (id, flags, name, qtype, qclass, question_end) of a DNS query.

    Only the first question is looked at; compression pointers are not
    expected in a query's question and are refused."""
    if len(packet) < 12:
        raise ParseError("short header")
    qid, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if qdcount < 1:
        raise ParseError("no question")
    pos = 12
    labels = []
    while True:
        if pos >= len(packet):
            raise ParseError("name runs past the packet")
        length = packet[pos]
        pos += 1
        if length == 0:
            break
        if length & 0xC0:
            raise ParseError("compressed name in question")
        if pos + length > len(packet):
            raise ParseError("label runs past the packet")
        labels.append(packet[pos:pos + length].decode("latin-1"))
        pos += length
    if pos + 4 > len(packet):
        raise ParseError("question without type and class")
    qtype, qclass = struct.unpack("!HH", packet[pos:pos + 4])
    return qid, flags, ".".join(labels), qtype, qclass, pos + 4


def build_reply(query, qid, flags, question_end, rcode, address=None):
    """Builds the reply to query: the question copied, one A record when address is given."""
    opcode_rd = flags & 0x7900  # opcode and RD copied from the query
    reply_flags = 0x8000 | opcode_rd | 0x0400 | 0x0080 | rcode  # QR, AA, RA
    ancount = 1 if address else 0
    header = struct.pack("!HHHHHH", qid, reply_flags, 1, ancount, 0, 0)
    out = header + query[12:question_end]
    if address:
        out += struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
    return out


class Responder:
    def __init__(self, log_path, default, maps, nxdomains):
        self.log_path = log_path
        self.default = default
        self.maps = maps          # [(pattern, address)]
        self.nxdomains = nxdomains  # [pattern]
        self.lock = threading.Lock()

    def log(self, record):
        line = json.dumps(record, sort_keys=True) + "\n"
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(line)

    def answer_for(self, name):
        """Returns (rcode, address or None) for an A query of name."""
        lower = name.lower().rstrip(".")
        for pattern in self.nxdomains:
            if fnmatch.fnmatchcase(lower, pattern.lower()):
                return RCODE_NXDOMAIN, None
        for pattern, address in self.maps:
            if fnmatch.fnmatchcase(lower, pattern.lower()):
                return RCODE_NOERROR, address
        return RCODE_NOERROR, self.default

    def handle(self, packet, peer):
        """Returns the reply packet for one query packet, or None to stay silent."""
        try:
            qid, flags, name, qtype, qclass, end = parse_query(packet)
        except ParseError as e:
            self.log({"event": "bad_query", "error": str(e), "peer": f"{peer[0]}:{peer[1]}"})
            if len(packet) >= 12:
                qid, flags = struct.unpack("!HH", packet[:4])
                return struct.pack("!HHHHHH", qid, 0x8000 | (flags & 0x7900) | RCODE_FORMERR, 0, 0, 0, 0)
            return None
        if flags & 0x8000:
            return None  # a reply, not a query
        type_name = QTYPE_NAMES.get(qtype, str(qtype))
        record = {"event": "query", "name": name, "type": type_name, "peer": f"{peer[0]}:{peer[1]}"}
        if (flags >> 11) & 0xF != 0:
            rcode, address = RCODE_NOTIMP, None
        elif qtype == 1 and qclass == 1:
            rcode, address = self.answer_for(name)
        else:
            # Other types: the name exists (unless refused) but holds no such record.
            rcode, _ = self.answer_for(name)
            address = None
        record["rcode"] = {RCODE_NOERROR: "NOERROR", RCODE_NXDOMAIN: "NXDOMAIN", RCODE_NOTIMP: "NOTIMP"}[rcode]
        if address:
            record["answer"] = address
        self.log(record)
        return build_reply(packet, qid, flags, end, rcode, address)


def parse_endpoint(text):
    host, _, port = text.rpartition(":")
    return loopback_address(host), int(port)


def parse_args(argv):
    p = argparse.ArgumentParser(description="Answers A queries with loopback addresses.")
    p.add_argument("--listen", default="127.0.0.1:53", help="loopback address and UDP port (port 0: any free one)")
    p.add_argument("--log", required=True, help="JSON-lines log of the questions asked")
    p.add_argument("--default", default="127.0.0.1", help="address for names no rule matches")
    p.add_argument("--map", action="append", default=[], metavar="PATTERN=ADDR",
                   help="answer names matching PATTERN with ADDR (loopback only)")
    p.add_argument("--nxdomain", action="append", default=[], metavar="PATTERN",
                   help="answer names matching PATTERN with NXDOMAIN")
    args = p.parse_args(argv)
    try:
        args.listen = parse_endpoint(args.listen)
        args.default = loopback_address(args.default)
        maps = []
        for item in args.map:
            pattern, sep, address = item.rpartition("=")
            if not sep or not pattern:
                raise ValueError(f"--map wants PATTERN=ADDR, not {item!r}")
            maps.append((pattern, loopback_address(address)))
        args.map = maps
    except ValueError as e:
        p.error(str(e))
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    responder = Responder(args.log, args.default, args.map, args.nxdomain)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(args.listen)
    host, port = sock.getsockname()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    responder.log({"event": "listening", "address": f"{host}:{port}", "pid": os.getpid()})
    while True:
        packet, peer = sock.recvfrom(4096)
        reply = responder.handle(packet, peer)
        if reply is not None:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
