"""The agent under test: started in its start directory inside the namespace, found,
watched and killed there."""

import os
import signal
import subprocess
import time
from dataclasses import dataclass

from .common import read_text, wait_for
from .procfs import gone, proc_status


@dataclass
class StartResult:
    """How the starting process ended (returncode None: it did not within the limit)."""
    returncode: object
    stdout: str
    stderr: str
    seconds: float


class Agent:
    """The agent binary (a copy at `binary`) run in the namespace `ns` from start_dir."""

    def __init__(self, ns, binary, start_dir, workdir):
        self.ns = ns
        self.binary = binary
        self.start_dir = start_dir
        self.workdir = workdir

    def start(self, timeout=20):
        """Starts the agent in the start directory; returns how the starting process ended.

        Its standard output and error go to files, not pipes, so that a
        daemon that kept them open can't hold the harness up."""
        out_path = os.path.join(self.workdir, "agent-start.out")
        err_path = os.path.join(self.workdir, "agent-start.err")
        t0 = time.monotonic()
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            p = self.ns.popen([self.binary], cwd=self.start_dir, env=self.ns.env(), stdin=subprocess.DEVNULL,
                              stdout=out, stderr=err)
        try:
            rc = p.wait(timeout)
        except subprocess.TimeoutExpired:
            rc = None
        return StartResult(rc, read_text(out_path), read_text(err_path), time.monotonic() - t0)

    def processes(self):
        """The agent's live processes: the binary itself, or a script run by its interpreter."""
        def is_agent(pid, exe):
            if os.path.realpath(exe.removesuffix(" (deleted)")) == self.binary:
                return True
            argv = read_text(f"/proc/{pid}/cmdline").split("\0")[:2]
            return any(a and os.path.realpath(a) == self.binary for a in argv)
        return [p for p in self.ns.processes() if is_agent(p[0], p[2])]

    def daemons(self):
        """[(pid outside, pid inside)] of the agent daemons.

        A child forked to run a tool carries the agent's executable for a moment
        too; a daemon is an agent process whose parent is not one."""
        procs = self.processes()
        pids = {p[0] for p in procs}
        return [(pid, nspid) for pid, nspid, _, _ in procs if int(proc_status(pid).get("PPid", "0")) not in pids]

    def pid(self):
        """The daemon's process id as seen from outside, or None."""
        return next((pid for pid, _ in self.daemons()), None)

    def nspid(self):
        """The daemon's process id as the agent itself sees it (inside the namespace), or None."""
        return next((nspid for _, nspid in self.daemons()), None)

    def alive(self):
        return bool(self.processes())

    def wait_exit(self, timeout):
        return wait_for(lambda: not self.alive(), timeout)

    def kill(self, pid=None, sig=signal.SIGKILL, timeout=10):
        """Sends sig to the daemon (SIGKILL: as a power cut would end it); true once no agent process is left.

        pid, the daemon's id outside, spares a look through /proc when the moment
        counts (a power cut); else every daemon is looked up. An id is checked
        against the namespace right before the signal, so nothing else is hit."""
        for target in [pid] if pid else [p for p, _ in self.daemons()]:
            try:
                if os.readlink(f"/proc/{target}/ns/pid") == self.ns.pid_ns:
                    os.kill(target, sig)
            except (FileNotFoundError, ProcessLookupError):
                pass
        if pid:
            wait_for(lambda: gone(pid), 5, 0.005)
        return wait_for(lambda: not self.alive(), timeout, 0.01)
