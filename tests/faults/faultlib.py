"""What the fault, soak and footprint suites share, on top of tests/e2e/harness.py.

A `FaultCase` builds a private world (see harness.Rig) whose connectivity
probes answer on 127.0.0.2:80 and whose server, tests/faults/fault_server.py,
listens on 127.0.0.1:80 and misbehaves as the test's plan says; the server's
outages therefore never look like a lost Internet connection.

Environment:
  QV_AGENT_BINARY     the agent (instead of the first argument)
  QV_FAULTS_FULL=1    the full runs: hundreds of power cuts, thousands of
                      soak cycles (the default is the short version CI runs)
  QV_E2E_KEEP=1, QV_E2E_TMPDIR   as for the end-to-end tests
"""

import ctypes
import json
import os
import select
import signal
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))
sys.dont_write_bytecode = True

import harness  # noqa: E402
from harness import ROOT, Rig, read_json_lines, read_text, wait_for  # noqa: E402,F401


def _read_text(path, _read=harness.read_text):
    """harness.read_text, also for a /proc file of a process that ends while it is read."""
    try:
        return _read(path)
    except ProcessLookupError:
        return ""


# The harness reads /proc/PID files of processes that may end meanwhile (the
# agent's short-lived children): such a read fails with ESRCH, not ENOENT.
harness.read_text = _read_text
read_text = _read_text

FAULT_SERVER = os.path.join(HERE, "fault_server.py")
SKIP = 77
FULL = os.environ.get("QV_FAULTS_FULL") == "1"
AGENT = os.environ.get("QV_AGENT_BINARY", "")
GOOD_NET_LINE = "Good... we've an internet connection...\n"
# The key of an enciphered configuration in the rig: the fake ifconfig's one card.
MACHINE_KEY = harness.MAC_LIST.encode()


def scale(short, full):
    return full if FULL else short


# ---------------------------------------------------------------- configurations


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def xml_element(name, value, depth=1):
    pad = "  " * depth
    if isinstance(value, dict):
        inner = "".join(xml_element(k, v, depth + 1) for k, v in value.items())
        return f"{pad}<{name}>\n{inner}{pad}</{name}>\n"
    if isinstance(value, list):
        return "".join(xml_element(name, v, depth) for v in value)
    return f"{pad}<{name}>{xml_escape(str(value))}</{name}>\n"


def config_xml(tray, frontoffices, tray_attributes="", extra=""):
    body = xml_element("tray_application", tray).replace("<tray_application>",
                                                         f"<tray_application{tray_attributes}>", 1)
    if frontoffices:
        body += xml_element("frontoffices", {"frontoffice": list(frontoffices)})
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<config>\n{body}{extra}</config>\n'


def tray(**extra):
    t = {"refresh_rate_new": "00", "rsync_passwd": "rs-secret"}
    t.update(extra)
    return t


def frontoffice(store="1", **extra):
    fo = {"type": "QV::Client::Integrators::ExportAsCSV", "active": "1",
          "quorvel": {"company": "acme", "store": store, "login": "shop" + store, "passwd": "pw" + store,
                      "host": "shop.acme.example"}}
    fo.update(extra)
    return fo


def counting_frontoffice(store, state_dir, padding=0, **extra):
    """A front office whose status string changes every pass.

    Its system_command_on_begin counts its passes in state/count-{store},
    notes each number in state/built-{store} and writes the temperature
    file state/temp-{store} that the status string reads, so the pass's
    status string carries TEMP=1|{store}.{n}:{padding x's}."""
    count = f"{state_dir}/count-{store}"
    built = f"{state_dir}/built-{store}"
    temp = f"{state_dir}/temp-{store}"
    # The padding is made by the shell: a long command line could not be run.
    pad = f"$(head -c {padding} /dev/zero | tr '\\0' x)" if padding else ""
    command = (f"n=$(( $(cat {count} 2>/dev/null || echo 0) + 1 )); echo $n > {count}; "
               f"printf 'Node 1 T=%s\\n' \"{store}.$n:{pad}\" > {temp}; echo $n >> {built}")
    return frontoffice(store, system_command_on_begin=command, temperature_file=temp, **extra)


def status_string(store, n, padding=0):
    """The status string of pass n of a counting front office."""
    return f"TEMP=1|{store}.{n}:{'x' * padding}#VPN_IP={harness.VPN_IP}#HDD_ID={harness.DISK_SERIAL}"


def built_numbers(state_dir, store):
    return [int(x) for x in read_text(f"{state_dir}/built-{store}").split()]


# ---------------------------------------------------------------- the cipher


def decipher(data, key=MACHINE_KEY):
    """The plain text of an enciphered configuration (the salt is dropped)."""
    import cipher_vectors
    return bytes(cipher_vectors.decipher(data, cipher_vectors.init(key)))


# ---------------------------------------------------------------- processes


def proc_status(pid):
    """The fields of /proc/PID/status; empty when the process is gone."""
    out = {}
    try:
        text = read_text(f"/proc/{pid}/status")
    except OSError:
        return out
    for line in text.splitlines():
        k, _, v = line.partition(":")
        out[k] = v.strip()
    return out


def rss_kib(pid):
    v = proc_status(pid).get("VmRSS", "")
    return int(v.split()[0]) if v else None


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def cpu_ticks(pid):
    """(utime + stime, cutime + cstime) of pid in clock ticks."""
    fields = read_text(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
    # fields[0] is the state, the 3rd field of the line; utime is the 14th.
    u, s, cu, cs = (int(fields[i]) for i in (11, 12, 13, 14))
    return u + s, cu + cs


# ---------------------------------------------------------------- inotify


class DirWatch:
    """inotify on one directory: which names were created, written or renamed."""

    IN_MODIFY = 0x2
    IN_CLOSE_WRITE = 0x8
    IN_MOVED_TO = 0x80
    IN_CREATE = 0x100

    def __init__(self, path, mask=IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if self.libc.inotify_add_watch(self.fd, path.encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {path}")

    def wait(self, match, timeout):
        """Returns the first (mask, name) for which match(mask, name) is true, or None after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            pos = 0
            while pos + 16 <= len(data):
                _wd, mask, _cookie, size = struct.unpack_from("iIII", data, pos)
                name = data[pos + 16:pos + 16 + size].rstrip(b"\0").decode("latin-1")
                pos += 16 + size
                if match(mask, name):
                    return mask, name

    def drain(self):
        try:
            while os.read(self.fd, 65536):
                pass
        except BlockingIOError:
            pass

    def close(self):
        os.close(self.fd)


def spin(seconds):
    """Waits a very short time more precisely than time.sleep."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


# ---------------------------------------------------------------- the test case


class FaultCase(unittest.TestCase):
    """A rig with the fault server; helpers to start, watch and kill the agent."""

    def make_rig(self, binary=None):
        rig = Rig(binary or AGENT)
        self.rig = rig
        self.server_log = os.path.join(rig.workdir, "faults.jsonl")
        self.addCleanup(self.close_rig, rig)
        return rig

    def close_rig(self, rig):
        left = rig.close()
        self.assertEqual(left, [], "processes left running after the namespace was killed")

    def context(self):
        rig = self.rig
        log = rig.install.log_tray()
        requests = [f"#{r.get('n')} {r.get('mode')} {r.get('kind')} delivered={r.get('delivered')}"
                    for r in self.requests()][-40:]
        return (f"\nworkdir: {rig.workdir}\n--- log_tray.txt (end)\n{log[-3000:]}\n"
                f"--- bin/: {' '.join(sorted(os.listdir(rig.install.file('bin'))))[:2000]}\n"
                "--- last requests\n" + "\n".join(requests))

    def wait(self, predicate, timeout, what):
        value = wait_for(predicate, timeout)
        if not value:
            self.fail(f"timed out after {timeout}s waiting for {what}" + self.context())
        return value

    def start_world(self, config, plan=None, start_agent=True, before_namespace=None):
        """Namespace, DNS (probes on 127.0.0.2, the server acme.* on 127.0.0.1), fault server, agent."""
        rig = self.make_rig()
        if config is not None:
            rig.install.write_config(config)
        if before_namespace:
            before_namespace(rig)
        rig.start_namespace()
        rig.start_dns(default="127.0.0.2", maps=["acme.*=127.0.0.1"])
        self.start_fault_server(plan or {})
        if start_agent:
            self.start_agent()
        return rig

    def start_fault_server(self, plan, extra_args=()):
        rig = self.rig
        path = os.path.join(rig.workdir, "plan.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(plan, f)
        argv = [sys.executable, self.rig.copy_in(FAULT_SERVER), "--listen", "127.0.0.1:80", "--probe", "127.0.0.2:80",
                "--log", self.server_log, "--plan", path, "--down-file", rig.down_file,
                "--calm-file", self.calm_file()] + list(extra_args)
        rig._start_logged_peer(argv, self.server_log, "fault server")

    def calm_file(self):
        return os.path.join(self.rig.workdir, "server.calm")

    def calm_server(self):
        """From now on the fault server answers everything 200 "OK" and stays up."""
        with open(self.calm_file(), "w") as f:
            f.write("calm\n")

    def start_agent(self):
        started = self.rig.start_agent()
        self.assertEqual(started.returncode, 0, started.stderr)
        pid = self.wait(self.agent_pid, 10, "the detached agent")
        return pid

    def agent_pid(self):
        """The daemon's process id as seen from outside, or None."""
        procs = self.rig.agent_processes()
        pids = {p[0] for p in procs}
        for pid, _nspid, _exe, _cmd in procs:
            ppid = int(proc_status(pid).get("PPid", "0"))
            if ppid not in pids:
                return pid
        return None

    def kill_agent(self, pid):
        """SIGKILL, the nearest thing to a power cut a process can get; waits until it is gone."""
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        wait_for(lambda: proc_status(pid).get("State", "Z").startswith(("Z", "X")) or not os.path.exists(
            f"/proc/{pid}"), 5, 0.005)
        wait_for(lambda: not self.rig.agent_alive(), 5, 0.01)

    def requests(self, kind=None):
        """The server's records of the requests that are over, in the order they came in."""
        return sorted((r for r in read_json_lines(self.server_log)
                       if r.get("event") == "request" and (kind is None or r.get("kind") == kind)),
                      key=lambda r: r["n"])

    def delivered(self, kinds=("report", "repost")):
        return [r for r in self.requests() if r.get("kind") in kinds and r.get("delivered")]


def main(module_name, argv):
    """Runs a suite's tests: `python3 test_x.py BUILD/quorvel-agent [unittest options]`."""
    global AGENT
    args = argv[1:]
    if args and not args[0].startswith("-"):
        AGENT = args.pop(0)
    if not AGENT:
        print(f"usage: {argv[0]} PATH/quorvel-agent [unittest options]  (or set QV_AGENT_BINARY)", file=sys.stderr)
        return 2
    AGENT = os.path.realpath(AGENT)
    if not os.access(AGENT, os.X_OK):
        print(f"{argv[0]}: no agent binary at {AGENT}", file=sys.stderr)
        return 2
    problem = harness.environment_problem()
    if problem:
        print(f"SKIP: the fault tests need private namespaces: {problem}")
        return SKIP
    prog = unittest.main(module=module_name, argv=[argv[0]] + args, exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


# ---------------------------------------------------------------- mounts inside the namespace

_MOUNT_SCRIPT = r'''
import ctypes, json, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
MS_RDONLY, MS_REMOUNT, MS_BIND = 1, 32, 4096
for op in json.loads(sys.argv[1]):
    kind, target = op[0], op[1].encode()
    if kind == "tmpfs":
        rc = libc.mount(b"tmpfs", target, b"tmpfs", 0, ("size=%s,mode=0755" % op[2]).encode())
    elif kind == "bind":
        rc = libc.mount(target, op[2].encode(), None, MS_BIND, None)
    elif kind == "readonly":
        rc = libc.mount(target, target, None, MS_BIND, None)
        if rc == 0:
            rc = libc.mount(b"none", target, None, MS_BIND | MS_REMOUNT | MS_RDONLY, None)
    elif kind == "umount":
        rc = libc.umount2(target, 2)  # MNT_DETACH
    if rc != 0:
        sys.exit("%s: %s" % (op, os.strerror(ctypes.get_errno())))
'''


def ns_mount(rig, *ops):
    """Mount operations inside the rig's namespace only, in order:
    ("tmpfs", path, size), ("bind", source, target), ("readonly", path), ("umount", path)."""
    r = rig.ns.run([sys.executable, "-c", _MOUNT_SCRIPT, json.dumps(ops)], env=rig.env())
    if r.returncode != 0:
        raise harness.HarnessError("mount in the namespace failed: " + r.stderr.decode(errors="replace"))


def inside(rig, path):
    """Where a path of the namespace's own mounts is seen from outside."""
    return f"/proc/{rig.ns.init_pid}/root{path}"


def fill(directory, name="filler"):
    """Fills the file system of directory to its last byte; returns the filler's path."""
    path = os.path.join(directory, name)
    with open(path, "ab", buffering=0) as f:
        for size in (1 << 20, 64 << 10, 4096, 512, 64, 1):
            block = b"f" * size
            while True:
                try:
                    f.write(block)
                except OSError:
                    break
    return path
