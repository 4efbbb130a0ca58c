#!/usr/bin/env python3
"""Server faults on loopback: what the agent does when its server misbehaves.

    python3 tests/faults/test_server_faults.py BUILD/quorvel-agent [unittest options]

For every fault the first status report of the agent meets it and every
later request is answered 200 "OK". The status string of each pass is
distinct (see counting_frontoffice in faultlib.py), so the server can tell that
each one arrived exactly once, in a report or in the repost of its spool
file, and how long the agent spent on the faulty exchange. Exit status 77
without root or namespaces.
"""

import os
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

from faultlib import FaultCase, counting_frontoffice, status_string  # noqa: E402
from qvharness.case import main  # noqa: E402
from qvharness.config import NO_PAUSE, config_xml, tray  # noqa: E402
from qvharness.procfs import rss_kib  # noqa: E402

LIMIT = 10  # the status report's time limit, seconds
SPOOLED = "Post to server failed...\n"


class ServerFaultTest(FaultCase):
    def run_fault(self, mode, spooled, plan_extra=None, reports=3, timeout=60, padding=0):
        plan = {"modes": [mode, "ok"]}
        plan.update(plan_extra or {})
        rig = self.make_rig()
        state = rig.state_dir
        self.padding = padding
        rig.install.write_config(config_xml(tray(NO_PAUSE), [counting_frontoffice("1", state, padding)]))
        rig.ns.start()
        self.start_peers(plan)
        t0 = time.monotonic()
        self.start_agent()
        self.wait(lambda: len(rig.server.delivered("report")) >= reports, timeout, f"{reports} delivered reports")
        # A stalled connection is logged once the server gives it up.
        self.wait(lambda: rig.server.records() and rig.server.records()[0]["n"] == 1, 20, "the faulty exchange's record")
        self.assertTrue(rig.agent.alive(), "the agent goes on" + self.context())
        self.assert_each_delivered_once("1")

        log = rig.install.log_tray()
        first = rig.server.records()[0]
        self.assertEqual((first["mode"], first.get("kind", "report")), (mode, "report"), self.context())
        repost = [r for r in rig.server.delivered("repost") if r["aux_str"] == status_string("1", 1, padding)]
        if spooled:
            self.assertEqual(log.count(SPOOLED), 1, self.context())
            self.assertEqual(len(repost), 1, "the first status string came back in a repost" + self.context())
        else:
            self.assertNotIn(SPOOLED, log)
            self.assertEqual(repost, [])
        self.assertEqual(rig.install.spool_files(), [])
        self.assertNotIn("Will execute client onDemand", log)
        self.assertEqual(rig.client_job.runs(), [])
        return time.monotonic() - t0

    def assert_each_delivered_once(self, store):
        super().assert_each_delivered_once(store, getattr(self, "padding", 0))

    def exchange_seconds(self):
        """Seconds from the first report's arrival to the next request (the repost of its spool file)."""
        records = self.rig.server.records()
        return records[1]["start"] - records[0]["start"]

    def test_refused(self):
        rig = self.make_rig()
        state = rig.state_dir
        rig.install.write_config(config_xml(tray(NO_PAUSE), [counting_frontoffice("1", state)]))
        rig.server.down()
        rig.install.write("bin/client_config.sh", "QUORVEL_SERVER=127.0.0.1\nQUORVEL_SERVER_PORT=80\n", 0o600)
        rig.ns.start()
        self.start_peers({"modes": ["ok"]})
        self.start_agent()
        self.wait(lambda: len(rig.install.spool_files()) >= 3, 20, "three spooled reports")
        self.assertIn(SPOOLED + "Will repost file - ", rig.install.log_tray())
        rig.server.down(False)
        self.wait(lambda: len(rig.server.delivered("report")) >= 3, 30, "reports after the outage")
        self.wait(lambda: not rig.install.spool_files(), 10, "the spool emptied")
        self.assert_each_delivered_once("1")

    def test_reset_before_reading(self):
        self.run_fault("reset_accept", spooled=True)

    def test_reset_while_a_large_report_is_being_sent(self):
        # The server resets the connection while the agent still writes a
        # report of a few hundred KiB: no SIGPIPE may end the agent.
        self.run_fault("reset_accept", spooled=True, padding=400 * 1024)

    def test_reset_in_the_middle_of_the_header(self):
        self.run_fault("reset_header", spooled=True)

    def test_closed_unanswered(self):
        self.run_fault("close", spooled=True)

    def test_garbage_status_line(self):
        self.run_fault("garbage", spooled=True)

    def test_500(self):
        self.run_fault("500", spooled=True)

    def test_run_with_a_500_status_runs_nothing(self):
        self.run_fault("run500", spooled=True)

    def test_200_with_another_reason_is_delivered_not_spooled(self):
        self.run_fault("ok_lower", spooled=False)
        self.assertIn("Server returned: 200 - Ok - OK\n", self.rig.install.log_tray())

    def test_stalled_past_the_limit(self):
        self.run_fault("stall", spooled=True, plan_extra={"stall_seconds": LIMIT + 5})
        seconds = self.exchange_seconds()
        self.assertGreaterEqual(seconds, LIMIT - 0.5)
        self.assertLess(seconds, LIMIT + 3, "the agent gave up at its time limit")

    def test_trickling_a_byte_a_second(self):
        # Each wait is shorter than the limit, so the whole reply is read.
        self.run_fault("trickle", spooled=False, timeout=90)
        first = self.rig.server.records()[0]
        self.assertTrue(first["delivered"])
        self.assertGreater(first["seconds"], 15)
        self.assertIn("Server returned: 200 - OK - OK\n", self.rig.install.log_tray())

    def test_huge_body(self):
        size = 64 << 20
        self.run_fault("huge", spooled=False, plan_extra={"huge_bytes": size}, timeout=120)
        pid = self.rig.agent.pid()
        rss = rss_kib(pid)
        log_size = os.path.getsize(self.rig.install.file("log_tray.txt"))
        print(f"\n  after a {size >> 20} MiB body: agent log {log_size} bytes, resident {rss} KiB", file=sys.stderr)
        self.assertLess(log_size, 4 << 20, "a huge reply body does not flood the agent log")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
