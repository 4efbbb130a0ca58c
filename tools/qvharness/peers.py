"""The agent's peers on the namespace's loopback: the DNS responder (tools/dns_responder)
and the reference server (tools/reference_server), each with its JSON-lines log."""

import base64
import json
import os
import subprocess
import sys

from .common import TOOLS_DIR, HarnessError, read_json_lines, read_text, wait_for, write_file

DNS_RESPONDER = os.path.join(TOOLS_DIR, "dns_responder", "dns_responder.py")
REFERENCE_SERVER = os.path.join(TOOLS_DIR, "reference_server", "reference_server.py")

SERVER_ADDRESS = "127.0.0.1"  # the server's names (acme.*) in a world that keeps the probes apart
PROBE_ADDRESS = "127.0.0.2"   # every other name there: the connectivity probes, accepted and closed


class Peer:
    """A program of tools/ run inside the namespace, which logs one JSON line per event."""

    PROGRAM = None
    WHAT = None

    def __init__(self, ns, log):
        self.ns = ns
        self.log = log

    def _start(self, args):
        argv = [sys.executable, self.ns.copy_in(self.PROGRAM), "--log", self.log] + list(args)
        with open(self.log + ".stderr", "wb") as err:
            p = self.ns.popen(argv, cwd=self.ns.workdir, env=self.ns.env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=err)
        ok = wait_for(lambda: any(r.get("event") == "listening" for r in read_json_lines(self.log))
                      or p.poll() is not None, 10)
        if p.poll() is not None or not ok:
            raise HarnessError(f"{self.WHAT} did not start: {read_text(self.log + '.stderr')}")

    def events(self, event):
        return [r for r in read_json_lines(self.log) if r.get("event") == event]


class DnsResponder(Peer):
    """The namespace's resolver on 127.0.0.1:53: every name is a loopback address."""

    PROGRAM = DNS_RESPONDER
    WHAT = "DNS responder"

    def start(self, default="127.0.0.1", maps=(), nxdomain=()):
        args = ["--listen", "127.0.0.1:53", "--default", default]
        for m in maps:
            args += ["--map", m]
        for n in nxdomain:
            args += ["--nxdomain", n]
        self._start(args)

    def queries(self):
        return self.events("query")


class ReferenceServer(Peer):
    """The agent's server, answering from a script or misbehaving as a plan says.

    Its outage (`down`) is a file the server watches; so is `calm`, which sets
    a plan aside."""

    PROGRAM = REFERENCE_SERVER
    WHAT = "reference server"

    def __init__(self, ns, log, workdir):
        super().__init__(ns, log)
        self.workdir = workdir
        self.down_file = os.path.join(workdir, "server.down")
        self.calm_file = os.path.join(workdir, "server.calm")

    def start(self, script=None, plan=None, listen=("127.0.0.1:80",), connect_only=(), download_file=None,
              extra_args=()):
        """script: answers by kind (see reference_server.py); plan: faults by connection instead."""
        args = ["--down-file", self.down_file, "--calm-file", self.calm_file]
        for ep in listen:
            args += ["--listen", ep]
        for ep in connect_only:
            args += ["--connect-only", ep]
        for option, content in (("--script", script), ("--plan", plan)):
            if content is not None:
                path = os.path.join(self.workdir, f"server-{option[2:]}.json")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(content, f, indent=1)
                args += [option, path]
        if download_file:
            args += ["--download-file", download_file]
        self._start(args + list(extra_args))

    def records(self, event="request", kind=None):
        """What the server logged: the requests (of one kind) in the order they came in, or other events."""
        out = [r for r in self.events(event) if kind is None or r.get("kind") == kind]
        return sorted(out, key=lambda r: r.get("n", 0)) if event == "request" else out

    def delivered(self, *kinds):
        """The requests (reports and reposts unless kinds are named) whose reply's
        status header went out whole with status 200: what the agent counts as delivered.
        Only a server started with a plan notes it."""
        kinds = kinds or ("report", "repost")
        return [r for r in self.records() if r.get("kind") in kinds and r.get("delivered")]

    def down(self, down=True):
        """Takes the server down (its listeners closed: connections refused) or back up."""
        if down:
            write_file(self.down_file, "down\n")
        elif os.path.exists(self.down_file):
            os.unlink(self.down_file)

    def calm(self):
        """From now on the server answers everything 200 "OK" and never goes down by itself."""
        write_file(self.calm_file, "calm\n")


def request_fields(record):
    """The form fields of a recorded request as an ordered list of (name, value) pairs."""
    return [tuple(f) for f in record.get("fields", [])]


def request_raw(record):
    return base64.b64decode(record.get("raw_b64", ""))
