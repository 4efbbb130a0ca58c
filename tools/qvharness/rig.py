"""One test's world: the real agent binary in private namespaces with its installation,
fake tools and loopback peers.

  workdir/                     (under /var/tmp, seen at the same path inside)
    install/                   what the agent sees as /home/Quorvel     rig.install
    start/                     the agent's start directory               rig.start_dir
    state/                     the fake tools' outputs and calls, and    rig.state_dir
                               whatever else a test keeps outside
    sbin/, bin-fakes/          fake system tools (/usr/sbin, /usr/bin)   rig.tools
    runs/                      one record per run of bin/run_client.sh   rig.client_job
    programs/, placed/         copies of what runs inside, files placed at fixed paths   rig.ns
    dns.jsonl, server.jsonl    what the DNS responder and the reference server saw   rig.dns, rig.server

Inside the namespace (rig.ns) /home, /tmp and /var/log are fresh; when a test
places a file under /root (rig.ns.place_file), /root becomes an overlay whose
changes stay there, so fixed paths such as /root/Quorvel/bin/pos_today_sales
can hold a test's file without touching the machine. The only network is
loopback: a DNS responder on 127.0.0.1:53 answers every name with a loopback
address, and the reference server listens on 127.0.0.1:80. Closing the rig
kills the namespace's first process, which makes the kernel end every process
in it, the detached agent included; `close` then checks that none is left.
"""

import os
import shutil

from .agent import Agent
from .fakes import ClientJob, FakeTools
from .installation import ROOT, Installation
from .namespace import Namespace, loopback_etc, make_workdir
from .peers import PROBE_ADDRESS, SERVER_ADDRESS, DnsResponder, ReferenceServer


class Rig:
    """One test's namespace with its installation, fake tools, DNS responder, reference server and agent."""

    def __init__(self, binary, prefix="qv-e2e-"):
        self.workdir = w = make_workdir(prefix)
        self.keep = os.environ.get("QV_E2E_KEEP") == "1"
        self.start_dir = os.path.join(w, "start")
        self.state_dir = os.path.join(w, "state")
        sbin_dir, bin_dir, runs_dir = (os.path.join(w, d) for d in ("sbin", "bin-fakes", "runs"))
        for d in (self.start_dir, self.state_dir, sbin_dir, bin_dir, runs_dir):
            os.makedirs(d)
        self.install = Installation(os.path.join(w, "install"))
        self.tools = FakeTools(sbin_dir, bin_dir, self.state_dir)
        self.client_job = ClientJob(runs_dir)
        self.install.write("bin/run_client.sh", self.client_job.script(), 0o755)
        self.ns = Namespace(w, self.install.path, sbin_dir, self.tools.bin_mounts(), loopback_etc(w))
        self.agent = Agent(self.ns, self.ns.copy_in(binary), self.start_dir, w)
        self.dns = DnsResponder(self.ns, os.path.join(w, "dns.jsonl"))
        self.server = ReferenceServer(self.ns, os.path.join(w, "server.jsonl"), w)
        self.closed = False

    def start_peers(self, split=False, script=None, plan=None, dns_maps=(), nxdomain=(), server=True,
                    server_args=()):
        """The DNS responder and (unless server is false) the reference server with its script or plan.

        split keeps the connectivity probes apart from the server: every name
        but the server's acme.* answers PROBE_ADDRESS, where a listener only
        accepts connections, so an outage of the server never looks like a
        lost Internet connection. Else every name answers 127.0.0.1, where the
        server listens. dns_maps come after the server's name."""
        if split:
            self.dns.start(default=PROBE_ADDRESS, maps=[f"acme.*={SERVER_ADDRESS}", *dns_maps], nxdomain=nxdomain)
        else:
            self.dns.start(maps=dns_maps, nxdomain=nxdomain)
        if server:
            self.server.start(script=script, plan=plan, listen=[f"{SERVER_ADDRESS}:80"],
                              connect_only=[f"{PROBE_ADDRESS}:80"] if split else [], extra_args=server_args)

    def install_on_tmpfs(self, size):
        """Moves the installation onto a tmpfs of size ("2m") on /home/Quorvel inside the started
        namespace: a small disk to fill. rig.install then points at it as seen from outside."""
        self.ns.mount(("tmpfs", ROOT, size))
        shutil.copytree(self.install.path, self.ns.outside_path(ROOT), dirs_exist_ok=True, symlinks=True)
        self.install.path = self.ns.outside_path(ROOT)

    def report(self):
        """A readable account of the rig's state, for failure messages."""
        log = self.install.log_tray()
        requests = []
        for r in self.server.records()[-40:]:
            outcome = (f"{r.get('mode')}, delivered={r.get('delivered')}" if "mode" in r else r.get("reply"))
            requests.append(f"#{r.get('n')} {r.get('kind')} {r.get('method')} {r.get('target')} -> {outcome}")
        parts = [f"workdir: {self.workdir}",
                 "--- log_tray.txt" + (" (its end)\n..." + log[-3000:] if len(log) > 3000 else "\n" + log),
                 "--- log_network.txt\n" + self.install.log_network(),
                 "--- log_error.txt\n" + self.install.read("log_error.txt"),
                 "--- bin/: " + " ".join(sorted(os.listdir(self.install.file("bin"))))[:2000],
                 "--- server requests (the last 40)\n" + "\n".join(requests),
                 "--- dns queries: " + " ".join(sorted({q["name"] + "/" + q["type"] for q in self.dns.queries()})),
                 "--- namespace processes\n" + "\n".join(f"{p[0]} ({p[1]}) {p[3]}" for p in self.ns.processes())]
        return "\n".join(parts)

    def close(self):
        """Kills the namespace; returns what was left running (always empty unless something escaped)."""
        if self.closed:
            return []
        self.closed = True
        left = self.ns.close()
        if not self.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)
        return left
