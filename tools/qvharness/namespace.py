"""Private mount, network, pid and host-name namespaces, and the processes run in them.

A `Namespace` is set up by ns_init.py, its first process: loopback the only
network, fresh /home, /tmp and /var/log, an installation bound on
/home/Quorvel, our own /etc/resolv.conf, nsswitch.conf and hosts, and only
fake tools in /usr/sbin. Closing it kills that first process, which makes the
kernel end every process of the namespace; `close` then checks that none is
left.
"""

import ctypes
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile

from .common import HERE, HarnessError, read_text, wait_for, write_file

NS_INIT = os.path.join(HERE, "ns_init.py")
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Mounted afresh inside the namespace, so a workdir below them would vanish there.
PRIVATE_TREES = ("/tmp", "/var/log", "/home", "/root", "/usr/sbin")


def environment_problem():
    """Why the namespaces can't be had here, or None when they can."""
    if os.geteuid() != 0:
        return "needs root for private namespaces"
    for tool in ("unshare", "nsenter"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    try:
        r = subprocess.run(["unshare", "--mount", "--net", "--pid", "--uts", "--fork", "--mount-proc",
                            "--propagation", "private", "true"], capture_output=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unshare does not work here: {e}"
    if r.returncode != 0:
        return "unshare does not work here: " + r.stderr.decode(errors="replace").strip()
    return None


def make_workdir(prefix="qv-e2e-"):
    """A new work directory under QV_E2E_TMPDIR (default /var/tmp), which the namespace does not hide."""
    base = os.environ.get("QV_E2E_TMPDIR", "/var/tmp")
    real = os.path.realpath(base)
    for tree in PRIVATE_TREES:
        if real == tree or real.startswith(tree + "/"):
            raise HarnessError(f"QV_E2E_TMPDIR {base} lies in {tree}, which the namespace hides")
    return tempfile.mkdtemp(prefix=prefix, dir=base)


def loopback_etc(workdir):
    """resolv.conf (the DNS responder on 127.0.0.1), nsswitch.conf and hosts for the
    namespace's /etc, written to workdir: {path inside: file outside}."""
    # Hosts from the hosts file and DNS only; everything else as the machine has it.
    nsswitch = read_text("/etc/nsswitch.conf").splitlines() or ["passwd: files", "group: files"]
    nsswitch = [line for line in nsswitch if not line.startswith("hosts:")] + ["hosts: files dns"]
    files = {
        "resolv.conf": "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n",
        "nsswitch.conf": "\n".join(nsswitch) + "\n",
        "hosts": "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n",
    }
    return {f"/etc/{name}": write_file(os.path.join(workdir, name), text) for name, text in files.items()}


def _die_with_parent():
    # The namespace goes down with the harness even if the harness is killed.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Namespace:
    """Private mount, network, pid and host-name namespaces prepared by ns_init.py."""

    def __init__(self, workdir, install_dir, sbin_dir, bin_fakes, etc_files):
        self.workdir = workdir
        self.setup = {
            "install_dir": install_dir,
            "sbin_dir": sbin_dir,
            "bin_fakes": bin_fakes,
            "etc": etc_files,
            "tmpfs": ["/tmp", "/var/log"],
            "overlay": [],
            "files": {},
        }
        self.holder = None   # the unshare process, outside
        self.init_pid = None  # the namespace's first process, as seen outside
        self.pid_ns = None
        self.children = []

    # -- before it starts

    def place_file(self, target, content, mode=0o644):
        """Puts a file at an absolute path inside the namespace only, before it starts.

        The path must lie in one of the namespace's private trees (/root, /tmp,
        /var/log); the sales programs live at /root/Quorvel/bin, for instance.
        A file under /root makes /root an overlay whose changes stay inside."""
        if self.init_pid:
            raise HarnessError("place_file after the namespace has started")
        if target.startswith("/root/") and "/root" not in self.setup["overlay"]:
            self.setup["overlay"].append("/root")
        placed = os.path.join(self.workdir, "placed")
        os.makedirs(placed, exist_ok=True)
        source = write_file(os.path.join(placed, str(len(self.setup["files"]))), content, mode)
        self.setup["files"][target] = source

    # -- its life

    def start(self, timeout=15):
        setup_path = os.path.join(self.workdir, "ns_setup.json")
        with open(setup_path, "w", encoding="utf-8") as f:
            json.dump(self.setup, f)
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--net", "--pid", "--uts", "--fork", "--kill-child", "--mount-proc",
             "--propagation", "private", sys.executable, NS_INIT, setup_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env={"PATH": PATH, "LANG": "C"}, preexec_fn=_die_with_parent)
        line = self._read_line(self.holder.stdout, timeout)
        if line.strip() != "ready":
            err = self.holder.stderr.read().decode(errors="replace") if self.holder.poll() is not None else ""
            self.close()
            raise HarnessError(f"namespace set-up failed: {line.strip()} {err}".strip())
        kids = wait_for(lambda: self._children_of(self.holder.pid), 5)
        if not kids:
            self.close()
            raise HarnessError("can't find the namespace's first process")
        self.init_pid = kids[0]
        self.pid_ns = os.readlink(f"/proc/{self.init_pid}/ns/pid")

    @staticmethod
    def _read_line(stream, timeout):
        ready, _, _ = select.select([stream], [], [], timeout)
        if not ready:
            return "timeout"
        return stream.readline().decode(errors="replace")

    @staticmethod
    def _children_of(pid):
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                return [int(x) for x in f.read().split()]
        except OSError:
            return []

    def close(self, timeout=10):
        """Kills every process of the namespace; returns those still alive after timeout (should be none)."""
        if self.holder and self.holder.poll() is None:
            self.holder.kill()
        if self.holder:
            try:
                self.holder.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
            for stream in (self.holder.stdout, self.holder.stderr):
                if stream:
                    stream.close()
        if self.init_pid and self.pid_ns:
            # Normally the namespace's first process is already gone (unshare
            # takes it down, and the kernel the whole namespace with it); the
            # id is checked so that a recycled one is never hit.
            try:
                if os.readlink(f"/proc/{self.init_pid}/ns/pid") == self.pid_ns:
                    os.kill(self.init_pid, signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError):
                pass
        gone = wait_for(lambda: not self.processes(), timeout)
        left = [] if gone else self.processes()
        if left:
            for pid, *_ in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for p in self.children:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        return left

    # -- programs inside

    @staticmethod
    def env(**extra):
        """The environment of a program run inside: a plain root shell's, with the sanitizers' options."""
        env = {"PATH": PATH, "HOME": "/root", "LANG": "C", "LC_ALL": "C", "PYTHONDONTWRITEBYTECODE": "1"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"):
            if key in os.environ:
                env[key] = os.environ[key]
        env.update(extra)
        return env

    def copy_in(self, path):
        """A copy of the program at path in the work directory, for running inside.

        The source tree and the build may live below a folder the namespace
        mounts afresh (a clone in /tmp or /home): what runs inside comes from
        copies in the work directory."""
        target_dir = os.path.join(self.workdir, "programs")
        os.makedirs(target_dir, exist_ok=True)
        target = os.path.realpath(os.path.join(target_dir, os.path.basename(path)))
        if not os.path.exists(target):
            shutil.copy2(os.path.realpath(path), target)
        return target

    def command(self, argv, cwd="/"):
        return ["nsenter", "-t", str(self.init_pid), "-m", "-n", "-p", "-u", f"--wd={cwd}", "--"] + list(argv)

    def popen(self, argv, cwd="/", env=None, **kwargs):
        """Starts argv inside the namespace; the Popen is nsenter, which waits for it."""
        p = subprocess.Popen(self.command(argv, cwd), env=env if env is not None else {"PATH": PATH, "LANG": "C"},
                             **kwargs)
        self.children.append(p)
        return p

    def run(self, argv, cwd="/", env=None, timeout=30, input=None):
        """Runs argv inside the namespace to its end; returns the CompletedProcess (output as bytes)."""
        return subprocess.run(self.command(argv, cwd), env=env if env is not None else {"PATH": PATH, "LANG": "C"},
                              capture_output=True, timeout=timeout, input=input)

    def processes(self):
        """Live processes of the namespace (zombies left out): [(pid outside, pid inside, exe, cmdline)]."""
        out = []
        if not self.pid_ns:
            return out
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            pid = int(name)
            try:
                if os.readlink(f"/proc/{pid}/ns/pid") != self.pid_ns:
                    continue
                status = read_text(f"/proc/{pid}/status")
                state = next((l.split()[1] for l in status.splitlines() if l.startswith("State:")), "?")
                if state in ("Z", "X"):
                    continue
                nspid = next((int(l.split()[-1]) for l in status.splitlines() if l.startswith("NSpid:")), None)
                try:
                    exe = os.readlink(f"/proc/{pid}/exe")
                except OSError:
                    exe = ""
                cmdline = read_text(f"/proc/{pid}/cmdline").replace("\0", " ").strip()
                out.append((pid, nspid, exe, cmdline))
            except (OSError, ValueError):
                continue
        return out

    # -- mounts made while it runs

    def mount(self, *ops):
        """Mount operations inside this namespace only, in order:
        ("tmpfs", path, size), ("bind", source, target), ("readonly", path), ("umount", path)."""
        r = self.run([sys.executable, self.copy_in(NS_INIT), "--mount", json.dumps(ops)], env=self.env())
        if r.returncode != 0:
            raise HarnessError("mount in the namespace failed: " + r.stderr.decode(errors="replace"))

    def outside_path(self, path):
        """Where a path of the namespace's own mounts is seen from outside."""
        return f"/proc/{self.init_pid}/root{path}"
