#!/usr/bin/env python3
"""A full disk and unwritable directories under the agent.

    python3 tests/faults/test_full_disk.py BUILD/quorvel-agent [unittest options]

Inside the test's namespace the installation root and the start directory
are small tmpfs mounts that the test fills to the last byte; unwritable
directories are read-only bind mounts (the agent runs as root, so file modes
would not stop it). The agent must keep cycling, keep the reports it spooled,
spool again once there is room, and never delete a point-of-sale file it
could not copy. Exit status 77 without root or namespaces.
"""

import os
import signal
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

from faultlib import FaultCase, built_numbers, counting_frontoffice, fill, pass_number, status_string  # noqa: E402
from qvharness.case import main  # noqa: E402
from qvharness.common import read_text, wait_for  # noqa: E402
from qvharness.config import NO_PAUSE, config_xml, frontoffice, tray  # noqa: E402
from qvharness.fakes import DISK_SERIAL  # noqa: E402
from qvharness.installation import ROOT  # noqa: E402

SETTINGS = ("QUOR_RSYNC_SERVER=127.0.0.1\nQUOR_RSYNC_PORT=80\nRSYNC_PASSWORD=rs-secret\n"
            "QUORVEL_SERVER=127.0.0.1\nQUORVEL_SERVER_PORT=80\n")
TILL = ROOT + "/till"
JOURNAL = "journal line 1\njournal line 2\n"


def ostrel_frontoffice():
    return frontoffice("2", type="QV::Client::Integrators::Ostrel", till_folder=TILL)


class DiskCase(FaultCase):
    def world_on_small_mounts(self, make_config, size="2m", plan=None, down=True):
        """A namespace whose installation root and start directory are small tmpfs mounts.

        make_config(rig) gives the configuration (the rig's state directory lies
        outside the small mounts, so the pass counter never runs out of room)."""
        rig = self.make_rig()
        rig.install.write_config(make_config(rig))
        rig.install.write("bin/client_config.sh", SETTINGS, 0o600)
        os.makedirs(rig.install.file("till/export"))
        if down:
            rig.server.down()
        rig.ns.start()
        rig.install_on_tmpfs(size)
        rig.ns.mount(("tmpfs", rig.start_dir, size))
        self.start_dir = rig.ns.outside_path(rig.start_dir)
        self.start_peers(plan or {})
        self.start_agent()
        return rig

    def passes(self, store="1"):
        return len(built_numbers(self.rig.state_dir, store))

    def wait_passes(self, more, what, store="1", timeout=30):
        target = self.passes(store) + more
        self.wait(lambda: self.passes(store) >= target, timeout, what)
        self.assertTrue(self.rig.agent.alive(), "the agent goes on: " + what + self.context())

    def spooled(self):
        bin_dir = self.rig.install.file("bin")
        return {n: self.rig.install.read("bin/" + n) for n in os.listdir(bin_dir) if n.startswith(".post_")}

    def assert_whole_status_strings(self, spooled, store="1"):
        for name, text in spooled.items():
            self.assertIsNotNone(pass_number(text, store), f"{name} holds {text!r}" + self.context())

    def assert_delivered_at_most_once(self):
        # Only the counting front office's status strings differ from pass to pass.
        delivered = [r["aux_str"] for r in self.rig.server.delivered() if (r["aux_str"] or "").startswith("TEMP=")]
        dup = {t for t in delivered if delivered.count(t) > 1}
        self.assertEqual(dup, set(), "a status string delivered twice")


class FullDiskTest(DiskCase):
    def test_full_disk_keeps_cycling_and_keeps_spooled_reports(self):
        rig = self.world_on_small_mounts(
            lambda r: config_xml(tray(NO_PAUSE), [counting_frontoffice("1", r.state_dir)]))
        self.wait(lambda: len(self.spooled()) >= 2, 20, "reports spooled while the server is down")

        # Full: nothing more can be written under the root or the start directory.
        fillers = [fill(rig.install.path), fill(self.start_dir)]
        before = self.spooled()
        self.assert_whole_status_strings(before)
        self.wait_passes(5, "cycles on a full disk")
        now = self.spooled()
        self.assertLessEqual(set(before.items()), set(now.items()), "spool files kept, unchanged")
        self.assert_whole_status_strings(now)
        self.assertEqual(rig.install.read("bin/client_config.sh"), SETTINGS)

        # The server comes back while the disk is still full: what was spooled is delivered.
        rig.server.down(False)
        self.wait(lambda: not self.spooled(), 30, "the spool delivered on a full disk")
        # The server records a request once its connection is over, a moment
        # after the agent may have removed the file.
        self.wait(lambda: set(now.values()) <= {r["aux_str"] for r in rig.server.delivered("repost")}, 10,
                  "the server's records of the reposts")
        delivered = {r["aux_str"] for r in rig.server.delivered("repost")}
        self.assertLessEqual(set(now.values()), delivered)
        self.wait(lambda: len(rig.server.delivered("report")) >= 3, 20, "reports on a full disk")

        # Room again: the next outage is spooled again.
        for path in fillers:
            os.unlink(path)
        rig.server.down()
        self.wait(lambda: len(self.spooled()) >= 2, 20, "spooling once there is room")
        self.assert_whole_status_strings(self.spooled())
        rig.server.down(False)
        self.wait(lambda: not self.spooled(), 30, "the second spool delivered")
        self.assert_delivered_at_most_once()
        self.assertTrue(rig.agent.alive())

    def test_ostrel_journal_is_kept_when_its_copy_fails(self):
        rig = self.world_on_small_mounts(
            lambda r: config_xml(tray(NO_PAUSE), [counting_frontoffice("1", r.state_dir), ostrel_frontoffice()]), down=False)
        self.wait(lambda: len(rig.server.delivered("report")) >= 2, 20, "reports")
        export = rig.install.file("till/export")
        # The check headers can be renamed in place: moved aside whole, full disk or not.
        with open(os.path.join(export, "checkheaders.txt"), "w") as f:
            f.write(JOURNAL)
        self.wait(lambda: not os.path.exists(os.path.join(export, "checkheaders.txt")), 20, "the check headers moved")
        fillers = [fill(rig.install.path), fill(self.start_dir)]
        # A journal that can't be renamed (a mount point: its content lies
        # outside the full disk) must be copied; on the full disk the copy
        # fails, and the journal has to stay as it was.
        journal = os.path.join(rig.state_dir, "journal.txt")
        with open(journal, "w") as f:
            f.write(JOURNAL)
        # Held still while the mount point is made, so it is not moved aside first.
        pid = rig.agent.pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            open(os.path.join(export, "journal.txt"), "w").close()
            rig.ns.mount(("bind", journal, TILL + "/export/journal.txt"))
        finally:
            os.kill(pid, signal.SIGCONT)
        self.wait_passes(4, "cycles with the journal in place", timeout=40)
        self.assertEqual(read_text(os.path.join(export, "journal.txt")), JOURNAL)
        names = sorted(os.listdir(export))
        self.assertFalse([n for n in names if n.startswith("j.")], f"no partial copy left: {names}")
        # The check headers could be renamed in place: moved aside whole.
        moved = [n for n in names if n.startswith("c.")]
        self.assertEqual(len(moved), 1, names)
        self.assertEqual(read_text(os.path.join(export, moved[0])), JOURNAL)
        self.assertTrue(rig.agent.alive())
        for path in fillers:
            os.unlink(path)


class UnwritableTest(DiskCase):
    def test_read_only_start_directory_and_export_folder(self):
        rig = self.make_rig()
        config = config_xml(tray(NO_PAUSE), [counting_frontoffice("1", rig.state_dir), ostrel_frontoffice()])
        os.makedirs(rig.install.file("till/export"))
        rig.install.write("till/export/journal.txt", JOURNAL)
        rig.install.write("till/export/checkheaders.txt", JOURNAL)
        rig.install.write_config(config)
        rig.ns.start()
        rig.ns.mount(("readonly", rig.start_dir), ("readonly", TILL + "/export"))
        self.start_peers({"modes": ["500", "ok"]})
        self.start_agent()
        self.wait(lambda: len(rig.server.delivered("report")) >= 3, 30, "reports")
        self.wait_passes(1, "cycles")
        log = rig.install.log_tray()
        self.assertIn(f"TrayApp: Error writing to {TILL}/export/journal.txt.", log)
        self.assertIn(f"TrayApp: Error writing to {TILL}/export/checkheaders.txt.", log)
        for name in ("journal.txt", "checkheaders.txt"):
            self.assertEqual(rig.install.read("till/export/" + name), JOURNAL, name)
        self.assertEqual(sorted(os.listdir(rig.install.file("till/export"))), ["checkheaders.txt", "journal.txt"])
        # The report of the first pass was answered 500, spooled and reposted.
        self.assertEqual(rig.install.spool_files(), [])
        reposted = [r["aux_str"] for r in rig.server.delivered("repost")]
        # Without a writable start directory the disk tool's output file can't
        # be made, so the status string has no HDD_ID item.
        self.assertEqual(reposted, [status_string("1", 1).replace("#HDD_ID=" + DISK_SERIAL, "")])
        self.assert_delivered_at_most_once()

    def test_read_only_bin_directory_stops_the_agent_with_its_message(self):
        # The client settings file's companion can't be created: the one
        # failure of discovery that ends the agent.
        rig = self.make_rig()
        rig.install.write_config(config_xml(tray(NO_PAUSE), [frontoffice()]))
        rig.install.write("bin/client_config.sh", SETTINGS, 0o600)
        rig.ns.start()
        rig.ns.mount(("readonly", ROOT + "/bin"))
        self.start_peers({})
        # The agent may end before the harness first looks for it, so only
        # its detaching is waited for here, not a running daemon.
        started = rig.agent.start()
        self.assertEqual(started.returncode, 0, started.stderr)
        self.assertTrue(wait_for(lambda: not rig.agent.alive(), 15), "the agent stops" + self.context())
        self.assertTrue(rig.install.log_tray().endswith("error - Read-only file system\n"), self.context())
        self.assertEqual(rig.install.read("bin/client_config.sh"), SETTINGS)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
