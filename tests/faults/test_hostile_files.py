#!/usr/bin/env python3
"""Hostile files: what another local user can leave where the agent reads or writes.

    python3 tests/faults/test_hostile_files.py BUILD/quorvel-agent [unittest options]

One case per row of CASES, each in a world of its own: the hostile file is
put in place (before the agent starts, or once its process id is known for
names made from it), then the agent is watched for a few cycles. Every case
checks that the cycles go on, that a root-only secret elsewhere is neither
changed nor sent, and what the case itself promises (a log line, an item
left out, a file left alone). Each prints the longest cycle it observed: the
longest time between two reports, or since the last one when the agent
stopped reporting. QV_FAULTS_FULL=1 watches more cycles. Exit status 77
without root or namespaces.
"""

import base64
import os
import stat
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE), os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

from faultlib import FaultCase, decipher, scale  # noqa: E402
from qvharness.case import main  # noqa: E402
from qvharness.common import wait_for  # noqa: E402
from qvharness.config import NO_PAUSE, config_xml, frontoffice, tray  # noqa: E402
from qvharness.fakes import DISK_SERIAL  # noqa: E402
from qvharness.procfs import rss_kib  # noqa: E402

SECRET = b"root only: the shop's card key\n"
CAP = 1048576
# Memory the agent may take before a case counts it as growing without bound.
RSS_LIMIT_KIB = 400 * 1024
NOT_REGULAR = "{} is not a regular file, skipped...\n"
TOO_LARGE = "{} is larger than 1048576 bytes, not read...\n"


class World:
    """What a case prepares and checks: paths in the rig, the secret, the front office's keys."""

    def __init__(self, test, rig):
        self.test = test
        self.rig = rig
        self.state = rig.state_dir
        self.secret = os.path.join(rig.workdir, "secret")
        with open(self.secret, "wb") as f:
            f.write(SECRET)
        os.chmod(self.secret, 0o600)
        self.keys = {}       # extra keys of the front office
        self.fo_type = None  # front-office type, when not the default
        self.marked = False  # the configuration asks to be enciphered (written once the agent runs)

    def path(self, *parts):
        p = os.path.join(self.state, *parts)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return p

    def link_to_secret(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)

        def planted():
            try:
                os.symlink(self.secret, path)
                return True
            except FileExistsError:  # the agent's own file of that name, for a moment
                return False
        self.test.assertTrue(wait_for(planted, 5, 0.001), f"{path} never free")
        return path

    def config(self, marked=False):
        fo = frontoffice(**self.keys)
        if self.fo_type:
            fo["type"] = self.fo_type
        return config_xml(tray(NO_PAUSE), [fo], tray_attributes=' visible="0"' if marked else "")

    def log(self):
        return self.rig.install.log_tray()

    def assert_logged(self, line):
        self.test.assertTrue(line in self.log(), f"no line {line!r} in the agent log" + self.test.context())

    def aux_strs(self):
        return [r.get("aux_str") or "" for r in self.rig.server.records(kind="report")]

    def secret_intact(self):
        st = os.stat(self.secret)
        with open(self.secret, "rb") as f:
            data = f.read()
        return data == SECRET and stat.S_IMODE(st.st_mode) == 0o600

    def secret_sent(self):
        texts = [r.get("aux_str") or "" for r in self.rig.server.records()]
        return any(SECRET.decode("latin-1") in decoded_items(t) for t in texts)


def decoded_items(aux_str):
    """The status string with every encoded value decoded, for looking for a text in it."""
    out = [aux_str]
    for item in aux_str.split("#"):
        _tag, _, value = item.partition("=")
        if value.endswith("@"):
            try:
                out.append(base64.b64decode(value.replace("@", "")).decode("latin-1"))
            except ValueError:
                pass
    return "\n".join(out)


def fifo(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.mkfifo(path, 0o666)
    return path


# ---------------------------------------------------------------- the cases
#
# Each case is (name, prepare(world), after_start(world, nspid) or None, check(world)).
# prepare runs before the agent starts; after_start once the agent's process
# id (as the agent sees it) is known.


def fifo_temperature_file(w):
    w.keys["temperature_file"] = fifo(w.path("temperature.fifo"))


def check_no_temp(w):
    w.test.assertFalse(any("TEMP=" in a for a in w.aux_strs()), "a TEMP item from a file that can't be read")


def device_temperature_file(w):
    link = w.path("temperature.dev")
    os.symlink("/dev/zero", link)
    w.keys["temperature_file"] = link


def oversize_temperature_file(w):
    path = w.path("temperature.big")
    with open(path, "wb") as f:
        f.write(b"Node 1 T=" + b"x" * (2 * CAP))
    w.keys["temperature_file"] = path


def check_oversize_temperature(w):
    check_no_temp(w)
    w.assert_logged(TOO_LARGE.format(w.keys["temperature_file"]))


def pennick(w, make_sales_file):
    directory = w.path("pennick")
    make_sales_file(os.path.join(directory, "dados", "2150131.csv"))
    w.fo_type = "QV::Client::Integrators::Pennick"
    w.keys["dir"] = directory


def fifo_pennick_sales_file(w):
    pennick(w, fifo)


def device_pennick_sales_file(w):
    def link(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink("/dev/zero", path)
    pennick(w, link)


def fifo_spool_file(w):
    fifo(w.rig.install.file("bin/.post_fifo"))


def check_fifo_spool_file(w):
    # Unreadable, so sent as empty text, and gone once delivered.
    w.test.assertTrue(wait_for(lambda: not os.path.exists(w.rig.install.file("bin/.post_fifo")), 10),
                      "the FIFO spool entry stays")


def fifo_auth_key(w):
    fifo(w.rig.install.file("bin/.auth_acme_1.key"))


def dispense_folder(w):
    folder = os.path.join(w.state, "dispense")
    os.makedirs(folder)
    w.keys["dispense_folder"] = folder
    return folder


def link_dispense_log(w):
    folder = dispense_folder(w)
    w.link_to_secret(os.path.join(folder, "a.log"))


def check_link_dispense_log(w):
    folder = w.keys["dispense_folder"]
    w.assert_logged(NOT_REGULAR.format(folder + "/a.log"))
    w.test.assertTrue(os.path.islink(os.path.join(folder, "a.log")), "the link was taken away")
    w.test.assertFalse(os.path.exists(os.path.join(folder, "dispense.sent")), "the link was archived")


def link_dispense_sent(w):
    folder = dispense_folder(w)
    w.link_to_secret(os.path.join(folder, "dispense.sent"))
    with open(os.path.join(folder, "b.log"), "w") as f:
        f.write("dispensed 1\n")


def check_link_dispense_sent(w):
    folder = w.keys["dispense_folder"]
    w.assert_logged(NOT_REGULAR.format(folder + "/dispense.sent"))
    # The log itself still goes to the server, as when the archive can't be written.
    w.test.assertTrue(any("dispensed 1" in decoded_items(a) for a in w.aux_strs()), "the log was not reported")
    w.test.assertFalse(os.path.exists(os.path.join(folder, "b.log")))


def link_handover_file(w):
    w.keys["temperature_tabelon"] = "1"
    w.keys["temperature_tabelon_file"] = w.link_to_secret(w.path("handover", "temperature.txt"))


def check_link_handover_file(w):
    path = w.keys["temperature_tabelon_file"]
    w.assert_logged(NOT_REGULAR.format(path))
    w.test.assertTrue(os.path.islink(path), "the link was taken away")
    w.test.assertFalse(any("TEMP_TABELON=" in a for a in w.aux_strs()), "a TEMP_TABELON item")


def link_settings_temporary(w):
    w.link_to_secret(w.rig.install.file("bin/client_config.sh.new"))


def check_settings_file(w):
    path = w.rig.install.file("bin/client_config.sh")
    w.test.assertFalse(os.path.islink(path))
    w.test.assertIn("QUORVEL_SERVER=127.0.0.1\n", w.rig.install.read("bin/client_config.sh"))


def plant_config_temporary(w, nspid):
    w.link_to_secret(w.rig.install.file(f"etc/config.xml.tmp.{nspid}"))
    w.marked = True


def check_config_enciphered(w):
    path = w.rig.install.file("etc/config.xml")
    w.test.assertFalse(os.path.islink(path), "config.xml became the planted link")
    ok = wait_for(lambda: decipher(open(path, "rb").read()) == w.config(marked=True).encode(), 10)
    w.test.assertTrue(ok, "the configuration was not enciphered in place")


def failing_total(w):
    # A Tabelon total that fails every cycle ("can't open Tabelon temp dir"),
    # so the error note is written every cycle.
    directory = w.path("tabelon")
    os.makedirs(os.path.join(directory, "files", "data"))
    open(os.path.join(directory, "files", "data", "fdocheader.000"), "w").close()
    w.fo_type = "QV::Client::Tabelon"
    w.keys["dir"] = directory
    w.keys["use_open_tables"] = "1"


def plant_error_note_temporary(w, nspid):
    w.link_to_secret(w.rig.install.file(f"log_error.txt.tmp.{nspid}"))


def check_error_note(w):
    path = w.rig.install.file("log_error.txt")
    w.test.assertFalse(os.path.islink(path), "log_error.txt became the planted link")
    w.test.assertIn("can't open Tabelon temp dir", w.rig.install.read("log_error.txt"))


def link_disk_output(w):
    w.link_to_secret(os.path.join(w.rig.start_dir, "hdd.txt"))


def check_disk_serial(w):
    w.test.assertTrue(any(f"HDD_ID={DISK_SERIAL}" in a for a in w.aux_strs()), "no HDD_ID item")


# Leftovers of earlier runs: (directory, name, kind), kind "file" to be
# removed, "keep" a regular file that is no temporary of the agent, "link"
# and "dir" entries named like temporaries, which are never removed.
LEFTOVERS = [
    ("etc", "config.xml.tmp.4242", "file"),
    ("etc", "config.xml.tmp.aB3dE9", "file"),
    ("etc", "config.xml.tmp.keep-me", "keep"),
    ("etc", "config.xml.tmp.Dir123", "dir"),
    ("bin", ".spool_4242123.tmp", "file"),
    ("bin", ".spool_Qw3rTy.tmp", "file"),
    ("bin", ".spool_LnK123.tmp", "link"),
    ("bin", "client_config.sh.new", "file"),
    ("bin", ".spool_notes.txt", "keep"),
    ("", "log_error.txt.tmp.4242", "file"),
    ("", "log_error.txt.tmp.Zx9Yw8", "file"),
    ("start", ".hdparm.download", "file"),
    ("start", ".hdparm.download.Ab12Cd", "file"),
    ("start", "hdparm.notes", "keep"),
]


def leftover_path(w, directory, name):
    if directory == "start":
        return os.path.join(w.rig.start_dir, name)
    return w.rig.install.file(os.path.join(directory, name))


def leftover_temporaries(w):
    for directory, name, kind in LEFTOVERS:
        path = leftover_path(w, directory, name)
        if kind == "dir":
            os.makedirs(path)
        elif kind == "link":
            w.link_to_secret(path)
        else:
            with open(path, "w") as f:
                f.write("half written\n")


def check_leftovers(w):
    for directory, name, kind in LEFTOVERS:
        path = leftover_path(w, directory, name)
        if kind == "file":
            # The agent still cycles and may be writing a temporary of the
            # same name right now: a removed leftover is gone soon after.
            w.test.wait(lambda: not os.path.lexists(path), 5, f"leftover {directory}/{name} to go")
        else:
            w.test.assertTrue(os.path.lexists(path), f"{directory}/{name} ({kind}) was removed")
    w.test.assertTrue(os.path.islink(leftover_path(w, "bin", ".spool_LnK123.tmp")))
    w.test.assertTrue(os.path.isdir(leftover_path(w, "etc", "config.xml.tmp.Dir123")))


CASES = [
    ("fifo_as_temperature_file", fifo_temperature_file, None, check_no_temp),
    ("device_as_temperature_file", device_temperature_file, None, check_no_temp),
    ("oversize_temperature_file", oversize_temperature_file, None, check_oversize_temperature),
    ("fifo_as_pennick_sales_file", fifo_pennick_sales_file, None, None),
    ("device_as_pennick_sales_file", device_pennick_sales_file, None, None),
    ("fifo_as_spool_file", fifo_spool_file, None, check_fifo_spool_file),
    ("fifo_as_auth_key", fifo_auth_key, None, None),
    ("link_as_dispense_log", link_dispense_log, None, check_link_dispense_log),
    ("link_at_dispense_sent", link_dispense_sent, None, check_link_dispense_sent),
    ("link_as_handover_file", link_handover_file, None, check_link_handover_file),
    ("link_at_settings_temporary", link_settings_temporary, None, check_settings_file),
    ("link_at_config_temporary", None, plant_config_temporary, check_config_enciphered),
    ("link_at_error_note_temporary", failing_total, plant_error_note_temporary, check_error_note),
    ("link_at_disk_tool_output", link_disk_output, None, check_disk_serial),
    ("leftover_temporaries", leftover_temporaries, None, check_leftovers),
]


class HostileFilesTest(FaultCase):
    CYCLES = scale(3, 12)
    # Longer than any cycle of these worlds, short enough not to wait for a hang.
    PATIENCE = scale(20, 60)

    def report_times(self):
        return [r["start"] for r in self.rig.server.records(kind="report")]

    def watch_cycles(self, since, count, pid):
        """Waits for count reports after since; returns (longest cycle, how it ended).

        Fails the case at once when the agent's memory passes RSS_LIMIT_KIB."""
        deadline = time.monotonic() + self.PATIENCE
        peak = 0
        while time.monotonic() < deadline:
            rss = rss_kib(pid) or 0
            peak = max(peak, rss)
            if rss > RSS_LIMIT_KIB:
                self.rig.agent.kill()
                return None, f"memory grew past {RSS_LIMIT_KIB // 1024} MiB"
            if len([t for t in self.report_times() if t > since]) >= count:
                break
            time.sleep(0.01)
        times = [since] + [t for t in self.report_times() if t > since]
        gaps = [b - a for a, b in zip(times, times[1:])]
        if len(times) <= count:
            gaps.append(time.time() - times[-1])
            return max(gaps), f"no report for {gaps[-1]:.1f} s"
        return max(gaps), f"peak memory {peak // 1024} MiB"

    def run_case(self, name, prepare, after_start, check):
        rig = self.make_rig()
        world = World(self, rig)
        if prepare:
            prepare(world)
        self.start_world(world.config(), rig=rig)
        pid = rig.agent.pid()
        since = time.time()
        if after_start:
            self.wait(lambda: self.report_times(), self.PATIENCE, "a first report")
            after_start(world, rig.agent.nspid())
            if world.marked:
                tmp = rig.install.file("etc/config.xml.test-tmp")
                with open(tmp, "w") as f:
                    f.write(world.config(marked=True))
                os.rename(tmp, rig.install.file("etc/config.xml"))
            since = time.time()
        longest, ending = self.watch_cycles(since, self.CYCLES, pid)
        shown = "unbounded" if longest is None else f"{longest:.2f} s"
        print(f"\n  {name}: longest cycle {shown} ({ending})", file=sys.stderr)
        self.assertIsNotNone(longest, ending + self.context())
        self.assertTrue(ending.startswith("peak"), f"the cycles stopped: {ending}" + self.context())
        self.assertTrue(rig.agent.alive(), "the agent ended" + self.context())
        self.assertTrue(world.secret_intact(), "the root-only secret was changed" + self.context())
        self.assertFalse(world.secret_sent(), "the root-only secret was sent to the server" + self.context())
        if check:
            check(world)


def make_test(case):
    name, prepare, after_start, check = case
    return lambda self: self.run_case(name, prepare, after_start, check)


for _case in CASES:
    setattr(HostileFilesTest, "test_" + _case[0], make_test(_case))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
