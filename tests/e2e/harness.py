"""Runs the real agent binary inside private mount, network and pid namespaces.

A `Rig` is one test's world:

  workdir/                     (under /var/tmp, seen at the same path inside)
    install/                   what the agent sees as /home/Quorvel
    start/                     the agent's start directory
    state/                     prepared outputs of the fake tools and their calls
    sbin/                      fake system tools, copied to a tmpfs on /usr/sbin
    runs/                      one record per run of the fake bin/run_client.sh
    placed/                    files put at fixed paths inside (Rig.place_file)
    dns.jsonl, server.jsonl    what the DNS responder and the reference server saw

Inside the namespace /home, /tmp and /var/log are fresh; when a test places a
file under /root (Rig.place_file), /root becomes an overlay whose changes stay
there, so fixed paths such as /root/Quorvel/bin/pos_today_sales can hold a
test's file without touching the machine. The only network is loopback: a DNS responder on
127.0.0.1:53 answers every name with a loopback address, and the reference
server listens on 127.0.0.1:80. Closing the rig kills the namespace's first
process, which makes the kernel end every process in it, the detached agent
included; `close` then checks that none is left.
"""

import base64
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
DNS_RESPONDER = os.path.join(SOURCE_DIR, "tools", "dns_responder", "dns_responder.py")
REFERENCE_SERVER = os.path.join(SOURCE_DIR, "tools", "reference_server", "reference_server.py")
NS_INIT = os.path.join(HERE, "ns_init.py")

ROOT = "/home/Quorvel"  # the installation root as the agent sees it
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Mounted afresh inside the namespace, so a workdir below them would vanish there.
PRIVATE_TREES = ("/tmp", "/var/log", "/home", "/root", "/usr/sbin")

# ifconfig's classic output: one card, the loopback and a VPN tunnel.
IFCONFIG_OUTPUT = """\
eth0      Link encap:Ethernet  HWaddr 00:0C:29:3A:4B:5C  
          inet addr:192.168.7.10  Bcast:192.168.7.255  Mask:255.255.255.0
          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1

lo        Link encap:Local Loopback  
          inet addr:127.0.0.1  Mask:255.0.0.0
          UP LOOPBACK RUNNING  MTU:65536  Metric:1

tun0      Link encap:UNSPEC  HWaddr 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  
          inet addr:10.8.0.6  P-t-P:10.8.0.5  Mask:255.255.255.255
          UP POINTOPOINT RUNNING NOARP MULTICAST  MTU:1500  Metric:1

"""
MAC_LIST = "00-0C-29-3A-4B-5C"
VPN_IP = "10.8.0.6"
DISK_SERIAL = "QVE2E0001"
HDPARM_OUTPUT = f"""
/dev/discs/disc0/disc:

 Model=QV E2E DISK, FwRev=1.0, SerialNo={DISK_SERIAL}
 Config={{ HardSect NotMFM HdSw>15uSec Fixed DTR>10Mbs }}
"""
MOUNT_OUTPUT = "/dev/sda1 on / type ext4 (rw,relatime)\nproc on /proc type proc (rw)\n"

SBIN_FAKES = ("ifconfig", "hdparm", "init2", "internet_stop")
BIN_FAKES = ("mount", "umount")


class HarnessError(Exception):
    pass


# ---------------------------------------------------------------- small helpers


def wait_for(predicate, timeout, interval=0.05):
    """Calls predicate until it returns something true or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def read_text(path):
    """The file's content as ISO 8859-1 text, or "" when it does not exist
    (also a /proc file of a process that ended while it was read)."""
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except (FileNotFoundError, ProcessLookupError):
        return ""


def read_json_lines(path):
    """The complete JSON lines of a log (a line still being written is left out)."""
    out = []
    for line in read_text(path).split("\n")[:-1]:
        if line:
            out.append(json.loads(line))
    return out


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


def _die_with_parent():
    # The namespace goes down with the harness even if the harness is killed.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def make_workdir(prefix="qv-e2e-"):
    base = os.environ.get("QV_E2E_TMPDIR", "/var/tmp")
    real = os.path.realpath(base)
    for tree in PRIVATE_TREES:
        if real == tree or real.startswith(tree + "/"):
            raise HarnessError(f"QV_E2E_TMPDIR {base} lies in {tree}, which the namespace hides")
    return tempfile.mkdtemp(prefix=prefix, dir=base)


# ---------------------------------------------------------------- fake tools


def fake_tool_script(name, state_dir):
    """A fake system tool: records its call, prints its prepared output, exits with its prepared code.

    Its output is state/{name}.out (nothing when absent), its standard error
    state/{name}.err, its exit code state/{name}.rc (0 when absent); each call
    adds the line "{name} {arguments}" to state/calls.log."""
    return f"""#!/bin/sh
# Fake {name} of the end-to-end tests.
state='{state_dir}'
printf '%s\\n' "{name} $*" >> "$state/calls.log"
[ -f "$state/{name}.out" ] && cat "$state/{name}.out"
[ -f "$state/{name}.err" ] && cat "$state/{name}.err" >&2
rc=0
[ -f "$state/{name}.rc" ] && rc=$(cat "$state/{name}.rc")
exit "$rc"
"""


def run_client_script(runs_dir):
    """A client job that records each run: directory, arguments and environment, NUL-separated."""
    return f"""#!/bin/sh
# Fake client job of the end-to-end tests.
f='{runs_dir}'/run-$(date +%s%N)-$$
{{ printf 'cwd=%s\\0' "$(pwd)"; printf 'args=%s\\0' "$*"; env -0; }} > "$f.tmp"
mv "$f.tmp" "$f.env"
"""


def parse_run(path):
    data = read_text(path)
    entries = [e for e in data.split("\0") if e]
    out = {}
    for e in entries:
        k, _, v = e.partition("=")
        out.setdefault(k, v)  # cwd and args come first
    return out


# ---------------------------------------------------------------- the installation


class Installation:
    """The directory the agent sees as /home/Quorvel, at its path outside the namespace."""

    def __init__(self, path):
        self.path = path
        os.makedirs(os.path.join(path, "bin"))
        os.makedirs(os.path.join(path, "etc"))

    def file(self, relative):
        return os.path.join(self.path, relative)

    def read(self, relative):
        return read_text(self.file(relative))

    def write(self, relative, content, mode=0o644):
        p = self.file(relative)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content.encode("latin-1") if isinstance(content, str) else content)
        os.chmod(p, mode)
        return p

    def write_config(self, xml):
        return self.write("etc/config.xml", xml)

    def log_tray(self):
        return self.read("log_tray.txt")

    def log_network(self):
        return self.read("log_network.txt")

    def spool_files(self):
        return sorted(n for n in os.listdir(self.file("bin")) if n.startswith(".post_"))


# ---------------------------------------------------------------- the namespace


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
        import select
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

    def command(self, argv, cwd="/"):
        return ["nsenter", "-t", str(self.init_pid), "-m", "-n", "-p", "-u", f"--wd={cwd}", "--"] + list(argv)

    def popen(self, argv, cwd="/", env=None, **kwargs):
        """Starts argv inside the namespace; the Popen is nsenter, which waits for it."""
        p = subprocess.Popen(self.command(argv, cwd), env=env if env is not None else {"PATH": PATH, "LANG": "C"},
                             **kwargs)
        self.children.append(p)
        return p

    def run(self, argv, cwd="/", env=None, timeout=30, input=None):
        """Runs argv inside the namespace to its end; returns the CompletedProcess (output as text)."""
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


# ---------------------------------------------------------------- the rig


class StartResult:
    def __init__(self, returncode, stdout, stderr, seconds):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.seconds = seconds


class Rig:
    """One test's namespace with its installation, fake tools, DNS responder, reference server and agent."""

    def __init__(self, binary, prefix="qv-e2e-"):
        self.workdir = make_workdir(prefix)
        # The source tree and the build may live below a folder the namespace
        # mounts afresh (a clone in /tmp or /home): what runs inside comes
        # from copies in the work directory.
        self.binary = self.copy_in(binary)
        self.keep = os.environ.get("QV_E2E_KEEP") == "1"
        w = self.workdir
        self.install = Installation(os.path.join(w, "install"))
        self.start_dir = os.path.join(w, "start")
        self.state_dir = os.path.join(w, "state")
        self.sbin_dir = os.path.join(w, "sbin")
        self.bin_dir = os.path.join(w, "bin-fakes")
        self.runs_dir = os.path.join(w, "runs")
        self.dns_log = os.path.join(w, "dns.jsonl")
        self.server_log = os.path.join(w, "server.jsonl")
        self.down_file = os.path.join(w, "server.down")
        self.placed_dir = os.path.join(w, "placed")
        for d in (self.start_dir, self.state_dir, self.sbin_dir, self.bin_dir, self.runs_dir, self.placed_dir):
            os.makedirs(d)
        os.chmod(self.runs_dir, 0o777)
        for name in SBIN_FAKES:
            self._write(os.path.join(self.sbin_dir, name), fake_tool_script(name, self.state_dir), 0o755)
        for name in BIN_FAKES:
            self._write(os.path.join(self.bin_dir, name), fake_tool_script(name, self.state_dir), 0o755)
        self.set_tool_output("ifconfig", IFCONFIG_OUTPUT)
        self.set_tool_output("hdparm", HDPARM_OUTPUT)
        self.set_tool_output("mount", MOUNT_OUTPUT)
        self._write(os.path.join(w, "resolv.conf"), "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n")
        self._write(os.path.join(w, "nsswitch.conf"), self._nsswitch())
        self._write(os.path.join(w, "hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n")
        self.install.write("bin/run_client.sh", run_client_script(self.runs_dir), 0o755)
        self.ns = Namespace(
            w, self.install.path, self.sbin_dir,
            {f"/usr/bin/{n}": os.path.join(self.bin_dir, n) for n in BIN_FAKES},
            {"/etc/resolv.conf": os.path.join(w, "resolv.conf"),
             "/etc/nsswitch.conf": os.path.join(w, "nsswitch.conf"),
             "/etc/hosts": os.path.join(w, "hosts")})
        self.agent_start = None
        self.closed = False

    def copy_in(self, path):
        """A copy of the program at path in the work directory, for running inside the namespace."""
        target_dir = os.path.join(self.workdir, "programs")
        os.makedirs(target_dir, exist_ok=True)
        target = os.path.realpath(os.path.join(target_dir, os.path.basename(path)))
        if not os.path.exists(target):
            shutil.copy2(os.path.realpath(path), target)
        return target

    @staticmethod
    def _write(path, text, mode=0o644):
        with open(path, "w", encoding="latin-1") as f:
            f.write(text)
        os.chmod(path, mode)

    @staticmethod
    def _nsswitch():
        # Hosts from the hosts file and DNS only; everything else as the machine has it.
        lines = read_text("/etc/nsswitch.conf").splitlines() or ["passwd: files", "group: files"]
        lines = [l for l in lines if not l.startswith("hosts:")]
        return "\n".join(lines + ["hosts: files dns"]) + "\n"

    # -- fake tools

    def set_tool_output(self, name, text, rc=None):
        """What the fake tool `name` prints from now on (None: nothing), and its exit code."""
        path = os.path.join(self.state_dir, f"{name}.out")
        if text is None:
            if os.path.exists(path):
                os.unlink(path)
        else:
            self._write(path, text)
        rc_path = os.path.join(self.state_dir, f"{name}.rc")
        if rc is not None:
            self._write(rc_path, f"{rc}\n")

    def tool_calls(self):
        return read_text(os.path.join(self.state_dir, "calls.log")).splitlines()

    def remove_fake(self, name):
        """Removes a fake from /usr/sbin before the namespace starts (the tool is then missing)."""
        os.unlink(os.path.join(self.sbin_dir, name))

    def place_file(self, target, content, mode=0o644):
        """Puts a file at an absolute path inside the namespace only, before it starts.

        The path must lie in one of the namespace's private trees (/root, /tmp,
        /var/log); the sales programs live at /root/Quorvel/bin, for instance."""
        if self.ns.init_pid:
            raise HarnessError("place_file after the namespace has started")
        if target.startswith("/root/") and "/root" not in self.ns.setup["overlay"]:
            self.ns.setup["overlay"].append("/root")
        source = os.path.join(self.placed_dir, str(len(self.ns.setup["files"])))
        with open(source, "wb") as f:
            f.write(content.encode("latin-1") if isinstance(content, str) else content)
        os.chmod(source, mode)
        self.ns.setup["files"][target] = source

    # -- the namespace and its peers

    def env(self, **extra):
        env = {"PATH": PATH, "HOME": "/root", "LANG": "C", "LC_ALL": "C", "PYTHONDONTWRITEBYTECODE": "1"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"):
            if key in os.environ:
                env[key] = os.environ[key]
        env.update(extra)
        return env

    def start_namespace(self):
        self.ns.start()

    def start_dns(self, default="127.0.0.1", maps=(), nxdomain=()):
        argv = [sys.executable, self.copy_in(DNS_RESPONDER), "--listen", "127.0.0.1:53", "--log", self.dns_log,
                "--default", default]
        for m in maps:
            argv += ["--map", m]
        for n in nxdomain:
            argv += ["--nxdomain", n]
        self._start_logged_peer(argv, self.dns_log, "DNS responder")

    def start_server(self, script=None, listen=("127.0.0.1:80",), connect_only=(), download_file=None,
                     extra_args=()):
        argv = [sys.executable, self.copy_in(REFERENCE_SERVER), "--log", self.server_log, "--down-file", self.down_file]
        for ep in listen:
            argv += ["--listen", ep]
        for ep in connect_only:
            argv += ["--connect-only", ep]
        if script is not None:
            path = os.path.join(self.workdir, "server-script.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(script, f, indent=1)
            argv += ["--script", path]
        if download_file:
            argv += ["--download-file", download_file]
        argv += list(extra_args)
        self._start_logged_peer(argv, self.server_log, "reference server")

    def _start_logged_peer(self, argv, log, what):
        with open(log + ".stderr", "wb") as err:
            p = self.ns.popen(argv, cwd=self.workdir, env=self.env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=err)
        ok = wait_for(lambda: any(r.get("event") == "listening" for r in read_json_lines(log)) or p.poll() is not None,
                      10)
        if p.poll() is not None or not ok:
            raise HarnessError(f"{what} did not start: {read_text(log + '.stderr')}")

    # -- the agent

    def start_agent(self, timeout=20):
        """Starts the agent in the start directory; returns how the starting process ended.

        Its standard output and error go to files, not pipes, so that a
        daemon that kept them open can't hold the harness up."""
        out_path = os.path.join(self.workdir, "agent-start.out")
        err_path = os.path.join(self.workdir, "agent-start.err")
        t0 = time.monotonic()
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            p = self.ns.popen([self.binary], cwd=self.start_dir, env=self.env(), stdin=subprocess.DEVNULL,
                              stdout=out, stderr=err)
        try:
            rc = p.wait(timeout)
        except subprocess.TimeoutExpired:
            rc = None
        self.agent_start = time.monotonic()
        return StartResult(rc, read_text(out_path), read_text(err_path), time.monotonic() - t0)

    def agent_processes(self):
        """The agent's live processes: the binary itself, or a script run by its interpreter."""
        def is_agent(pid, exe):
            if os.path.realpath(exe.removesuffix(" (deleted)")) == self.binary:
                return True
            argv = read_text(f"/proc/{pid}/cmdline").split("\0")[:2]
            return any(a and os.path.realpath(a) == self.binary for a in argv)
        return [p for p in self.ns.processes() if is_agent(p[0], p[2])]

    def agent_alive(self):
        return bool(self.agent_processes())

    def agent_nspid(self):
        """The daemon's process id as the agent itself sees it (inside the namespace).

        A child forked to run a tool carries the agent's executable for a moment
        too; the daemon is the agent process whose parent is not one."""
        procs = self.agent_processes()
        pids = {p[0] for p in procs}
        for pid, nspid, _, _ in procs:
            status = read_text(f"/proc/{pid}/status")
            ppid = next((int(l.split()[1]) for l in status.splitlines() if l.startswith("PPid:")), None)
            if ppid not in pids:
                return nspid
        return None

    def wait_agent_exit(self, timeout):
        return wait_for(lambda: not self.agent_alive(), timeout)

    def kill_agent(self, timeout=10, sig=signal.SIGKILL):
        """Kills the agent daemon (SIGKILL, as a power cut would end it, or sig); true when it is gone.

        The daemon is found by its process id outside, and that id is checked
        against the namespace right before the signal, so nothing else is hit."""
        for pid, _, _, _ in self.agent_processes():
            status = read_text(f"/proc/{pid}/status")
            ppid = next((int(l.split()[1]) for l in status.splitlines() if l.startswith("PPid:")), None)
            if ppid in {p[0] for p in self.agent_processes()}:
                continue
            try:
                if os.readlink(f"/proc/{pid}/ns/pid") == self.ns.pid_ns:
                    os.kill(pid, sig)
            except (FileNotFoundError, ProcessLookupError):
                pass
        return self.wait_agent_exit(timeout)

    # -- what the peers saw

    def server_records(self, event="request", kind=None):
        return [r for r in read_json_lines(self.server_log)
                if r.get("event") == event and (kind is None or r.get("kind") == kind)]

    def dns_queries(self):
        return [r for r in read_json_lines(self.dns_log) if r.get("event") == "query"]

    def runs(self):
        """Records of the client job's runs, oldest first."""
        names = sorted(n for n in os.listdir(self.runs_dir) if n.endswith(".env"))
        return [parse_run(os.path.join(self.runs_dir, n)) for n in names]

    def server_down(self, down=True):
        if down:
            self._write(self.down_file, "down\n")
        elif os.path.exists(self.down_file):
            os.unlink(self.down_file)

    # -- diagnostics and the end

    def report(self):
        """A readable account of the rig's state, for failure messages."""
        parts = [f"workdir: {self.workdir}",
                 "--- log_tray.txt\n" + self.install.log_tray(),
                 "--- log_network.txt\n" + self.install.log_network(),
                 "--- log_error.txt\n" + self.install.read("log_error.txt"),
                 "--- bin/: " + " ".join(sorted(os.listdir(self.install.file("bin"))))]
        reqs = [f"#{r.get('n')} {r.get('kind')} {r.get('method')} {r.get('target')} -> {r.get('reply')}"
                for r in self.server_records()]
        parts.append("--- server requests\n" + "\n".join(reqs))
        parts.append("--- dns queries: " + " ".join(sorted({q["name"] + "/" + q["type"] for q in self.dns_queries()})))
        parts.append("--- namespace processes\n" + "\n".join(f"{p[0]} ({p[1]}) {p[3]}" for p in self.ns.processes()))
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


def request_fields(record):
    """The form fields of a recorded request as an ordered list of (name, value) pairs."""
    return [tuple(f) for f in record.get("fields", [])]


def request_raw(record):
    return base64.b64decode(record.get("raw_b64", ""))
