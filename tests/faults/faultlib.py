"""What the fault and soak suites share on top of the harness (tools/qvharness).

Their worlds keep the connectivity probes apart from the server (Rig.start_peers
with split=True: probes answer on 127.0.0.2:80, the server on 127.0.0.1:80), so
the server's outages never look like a lost Internet connection, and the
server misbehaves as the test's plan says (tools/reference_server, --plan).
The test modules put tools/ in sys.path before they import this.

Environment:
  QV_AGENT_BINARY     the agent (instead of the first argument)
  QV_FAULTS_FULL=1    the full runs: hundreds of power cuts, thousands of
                      soak cycles (the default is the short version CI runs)
  QV_E2E_KEEP=1, QV_E2E_TMPDIR   as for the end-to-end tests
"""

import ctypes
import os
import re
import select
import struct
import time

from qvharness.case import RigCase
from qvharness.common import read_text
from qvharness.config import frontoffice
from qvharness.fakes import DISK_SERIAL, MAC_LIST, VPN_IP

FULL = os.environ.get("QV_FAULTS_FULL") == "1"
# The key of an enciphered configuration in the rig: the fake ifconfig's one card.
MACHINE_KEY = MAC_LIST.encode()


def scale(short, full):
    return full if FULL else short


# ---------------------------------------------------------------- the test case


class FaultCase(RigCase):
    """A rig whose probes are answered apart from the server, which follows a plan (by default
    every request "ok")."""

    def start_peers(self, plan=None, **peers):
        self.rig.start_peers(split=True, plan=plan or {}, **peers)

    def start_world(self, config, plan=None, rig=None, **peers):
        return super().start_world(config, rig, split=True, plan=plan or {}, **peers)

    def wait_for_server_records(self, timeout=10):
        """Waits until the server has recorded every report and repost that the agent logged as
        delivered: the server records a request once its connection is over, which may be a
        moment after the agent logged the answer and removed the spool file."""
        def caught_up():
            log = self.rig.install.log_tray()
            reports = log.count("Server returned: 200 ") + log.count("Will execute client onDemand...")
            reposts = log.count("Repost done, removing file...")
            return (len(self.rig.server.delivered("report")) >= reports
                    and len(self.rig.server.delivered("repost")) >= reposts)
        self.wait(caught_up, timeout, "the server's records of every delivery the agent logged")

    def assert_each_delivered_once(self, store, padding=0, planted_prefix=None):
        """Every status string of the counting front office store (built with padding) up to the
        last delivered one arrived exactly once. Anything else delivered fails the test, unless it
        begins with planted_prefix: a spool file the test itself put there."""
        self.wait_for_server_records()
        numbers = []
        for r in self.rig.server.delivered():
            text = r["aux_str"]
            n = pass_number(text, store, padding)
            if n is not None:
                numbers.append(n)
            elif planted_prefix is not None:
                self.assertTrue(text.startswith(planted_prefix), f"nobody built {text!r}")
            else:
                self.fail(f"a status string nobody built was delivered: {text!r}")
        self.assertTrue(numbers, "some status string arrived" + self.context())
        built = built_numbers(self.rig.state_dir, store)
        self.assertEqual(sorted(numbers), [n for n in built if n <= max(numbers)],
                         "each status string delivered exactly once" + self.context())


# ---------------------------------------------------------------- a front office that counts its passes


def counting_frontoffice(store, state_dir, padding=0, count_fds=False, **extra):
    """A front office whose status string changes every pass.

    Its system_command_on_begin counts its passes in state/count-{store},
    notes each number in state/built-{store} and writes the temperature
    file state/temp-{store} that the status string reads, so the pass's
    status string carries TEMP=1|{store}.{n}:{padding x's}. With count_fds
    it also notes, in state/fds-{store}, how many descriptors the agent has
    open while it runs the command: the same point of every pass. The agent
    closes the pipe that would report a failed exec only once it sees the
    exec happen, which on a loaded machine may be after the command has
    started: the count waits (at most 2 s) until the agent holds no pipe."""
    count = f"{state_dir}/count-{store}"
    built = f"{state_dir}/built-{store}"
    temp = f"{state_dir}/temp-{store}"
    # The padding is made by the shell: a long command line could not be run.
    pad = f"$(head -c {padding} /dev/zero | tr '\\0' x)" if padding else ""
    command = (f"n=$(( $(cat {count} 2>/dev/null || echo 0) + 1 )); echo $n > {count}; "
               f"printf 'Node 1 T=%s\\n' \"{store}.$n:{pad}\" > {temp}; echo $n >> {built}")
    if count_fds:
        command += (f"; i=0; while ls -l /proc/$PPID/fd | grep -q pipe: && [ $i -lt 100 ]; do sleep 0.02; i=$((i+1)); "
                    f"done; ls /proc/$PPID/fd | wc -l >> {state_dir}/fds-{store}")
    return frontoffice(store, system_command_on_begin=command, temperature_file=temp, **extra)


def status_string(store, n, padding=0):
    """The status string of pass n of a counting front office."""
    return f"TEMP=1|{store}.{n}:{'x' * padding}#VPN_IP={VPN_IP}#HDD_ID={DISK_SERIAL}"


def pass_number(aux_str, store, padding=0):
    """The pass whose status string a counting front office's aux_str is, or None for any other text."""
    m = re.fullmatch(re.escape(f"TEMP=1|{store}.") + r"(\d+):" + re.escape(status_string(store, 0, padding)[len(
        f"TEMP=1|{store}.0:"):]), aux_str or "")
    return int(m.group(1)) if m else None


def built_numbers(state_dir, store):
    return [int(x) for x in read_text(f"{state_dir}/built-{store}").split()]


# ---------------------------------------------------------------- the cipher


def decipher(data, key=MACHINE_KEY):
    """The plain text of an enciphered configuration (the salt is dropped); needs tests/ in sys.path."""
    import cipher_vectors
    return bytes(cipher_vectors.decipher(data, cipher_vectors.init(key)))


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


# ---------------------------------------------------------------- disks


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
