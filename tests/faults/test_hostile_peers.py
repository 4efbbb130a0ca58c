#!/usr/bin/env python3
"""Hostile peers on loopback: servers and networks that would hold the agent.

    python3 tests/faults/test_hostile_peers.py BUILD/quorvel-agent [unittest options]

Every case runs quorvel-agent-short-limits (found next to the agent given),
the agent with a connect limit of 2 s per probe and request deadlines of
2 times their wait limit (20 s for the report and the repost), so that a
hostile peer is waited out in seconds. Each case is one row of CASES: what
the peer does, what the agent must do about it, and the longest cycle the
agent may take meanwhile. Each test prints the longest cycle it observed.
QV_FAULTS_FULL=1 runs more cycles per case. Exit status 77 without root or
namespaces.
"""

import os
import re
import sys
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

from faultlib import FaultCase, counting_frontoffice, scale, status_string  # noqa: E402
from qvharness.case import RigCase, main  # noqa: E402
from qvharness.config import NO_PAUSE, config_xml, tray  # noqa: E402

# The short-limits agent's limits.
PROBE_LIMIT = 2
REPORT_WAIT = 10                  # each wait for data of a report or repost
REPORT_DEADLINE = 2 * REPORT_WAIT  # the overall deadline of one report or repost
DOWNLOAD_CAP = 32 << 20
# What a healthy cycle takes at most on a loaded test machine (sanitizers, fake tools).
SLACK = 6

SPOOLED = "Post to server failed...\n"
NO_CONNECTION = "You don't have an active internet connection, will wait for one...\n"
DROPPED = "127.0.0.3"  # the server keeps this address's port 80 dropping every SYN


def short_agent():
    return os.path.join(os.path.dirname(RigCase.binary), "quorvel-agent-short-limits")


def kept_line(n):
    return f"Server unreachable, {n} spool files kept for the next pass...\n"


@dataclass
class Hostile:
    name: str
    plan: dict
    bound: float                      # the longest cycle allowed, seconds
    at_least: float = 0               # the fault must have been met: some cycle lasts this long
    reports: int = 3                  # reports to wait for (the measure of cycles)
    dns: list = field(default_factory=list)
    server_args: list = field(default_factory=list)
    prepare: Optional[Callable] = None    # (test, rig) before the namespace starts
    in_namespace: Optional[Callable] = None  # (test, rig) before the agent starts
    check: Optional[Callable] = None      # (test, rig) after the cycles
    no_reports: bool = False          # cycles are counted in the log instead


# ---------------------------------------------------------------- checks of single cases


def first_report_spooled_and_reposted(t, rig):
    log = rig.install.log_tray()
    t.assertEqual(log.count(SPOOLED), 1, t.context())
    reposted = [r for r in rig.server.delivered("repost") if r["aux_str"] == status_string("1", 1)]
    t.assertEqual(len(reposted), 1, "the first status string arrived in a repost" + t.context())
    t.assert_each_delivered_once("1")


def trickled_body_kept(t, rig):
    log = rig.install.log_tray()
    t.assertNotIn(SPOOLED, log)
    # The status stands, with the body received up to the deadline.
    m = re.search(r"Server returned: 200 - OK - OK(a*)\n", log)
    t.assertTrue(m, "the trickled reply keeps its status and body" + t.context())
    t.assertGreaterEqual(len(m.group(1)), REPORT_DEADLINE // 2 - 2, t.context())


def repost_cut_kept(t, rig):
    log = rig.install.log_tray()
    t.assertIn("Repost failed, will keep file...\n" + kept_line(1), log, t.context())
    t.assert_each_delivered_once("1")


def huge_download_abandoned(t, rig):
    downloads = rig.server.records(kind="download")
    t.assertTrue(downloads, "the disk tool was asked for" + t.context())
    for d in downloads:
        # Abandoned at the cap: what the server got out before the agent hung
        # up is the cap plus what the socket buffers hold.
        t.assertIn("sent", d, f"the download was read to its end: {d}" + t.context())
        t.assertLess(d["sent"], DOWNLOAD_CAP + (16 << 20), d)
    # Every cycle fetches the tool again; one may be under way now.
    start = rig.ns.outside_path(rig.start_dir)
    left = {n: os.path.getsize(os.path.join(start, n)) for n in os.listdir(start)}
    t.assertNotIn("hdparm", left)
    t.assertLessEqual(max(left.values(), default=0), DOWNLOAD_CAP, left)
    t.assertNotIn(SPOOLED, rig.install.log_tray())


def plant_spool_files(t, rig):
    for i in range(20):
        rig.install.write(f"bin/.post_9{i:04d}.txt", f"TEMP=1|old.{i}")


def outage_keeps_the_rest(t, rig):
    log = rig.install.log_tray()
    t.assertIn("Repost failed, will keep file...\n" + kept_line(21), log, t.context())
    t.assertEqual(log.count("Repost failed, will keep file...\n"),
                  len(re.findall(r"Server unreachable, \d+ spool files kept", log)), "one repost tried per pass" + t.context())
    # Back from the outage, every report arrives once.
    rig.server.calm()
    t.wait(lambda: not rig.install.spool_files(), 30, "the spool emptied")
    t.wait_for_server_records()
    reposted = {r["aux_str"] for r in rig.server.delivered("repost")}
    t.assertTrue({f"TEMP=1|old.{i}" for i in range(20)} <= reposted, t.context())
    t.assert_each_delivered_once("1")


def remove_hdparm(t, rig):
    rig.tools.remove("hdparm")


def start_dir_on_tmpfs(t, rig):
    rig.ns.mount(("tmpfs", rig.start_dir, "160m"))


CASES = [
    Hostile("trickling_header", {"modes": ["trickle_header", "ok"], "trickle_interval": 1.0},
            bound=REPORT_DEADLINE + SLACK, at_least=REPORT_DEADLINE - 1, reports=2,
            check=first_report_spooled_and_reposted),
    Hostile("trickling_body", {"modes": ["trickle_body", "ok"], "trickle_interval": 1.0},
            bound=REPORT_DEADLINE + SLACK, at_least=REPORT_DEADLINE - 1, reports=2, check=trickled_body_kept),
    Hostile("dropped_first_probe", {"modes": ["ok"]}, bound=PROBE_LIMIT + SLACK, at_least=PROBE_LIMIT - 0.5,
            dns=[f"www.google.com={DROPPED}"], server_args=["--drop", f"{DROPPED}:80"]),
    Hostile("dropped_probes", {"modes": ["ok"]}, bound=3 * PROBE_LIMIT + 5 + SLACK, at_least=3 * PROBE_LIMIT,
            dns=[f"www.*={DROPPED}"], server_args=["--drop", f"{DROPPED}:80"], no_reports=True),
    Hostile("huge_download", {"modes": ["ok"], "kind_modes": {"download": "huge"}, "huge_bytes": 96 << 20},
            bound=SLACK + 4, prepare=remove_hdparm, in_namespace=start_dir_on_tmpfs, check=huge_download_abandoned),
    Hostile("cut_header", {"modes": ["cut_header", "ok"]}, bound=SLACK, check=first_report_spooled_and_reposted),
    Hostile("malformed_status_line", {"modes": ["bad_status", "ok"]}, bound=SLACK,
            check=first_report_spooled_and_reposted),
    Hostile("cut_header_on_repost", {"modes": ["500", "cut_header", "ok"]}, bound=SLACK, check=repost_cut_kept),
    # A silent server: the report and one repost wait REPORT_WAIT each, the
    # other 20 spool files are not tried.
    Hostile("repost_outage", {"modes": ["stall"], "stall_seconds": REPORT_WAIT + 2}, bound=2 * REPORT_WAIT + SLACK,
            at_least=2 * REPORT_WAIT - 1, reports=2, prepare=plant_spool_files, check=outage_keeps_the_rest),
]


class HostilePeerTest(FaultCase):
    def run_case(self, case):
        rig = self.make_rig(short_agent())
        rig.install.write_config(config_xml(tray(NO_PAUSE), [counting_frontoffice("1", rig.state_dir)]))
        if case.prepare:
            case.prepare(self, rig)
        rig.ns.start()
        if case.in_namespace:
            case.in_namespace(self, rig)
        self.start_peers(case.plan, dns_maps=case.dns, server_args=case.server_args)
        self.start_agent()

        reports = scale(case.reports, case.reports + 2)
        # Enough time for the cycles at their bound; an agent held by the
        # fault (minutes per cycle before the mends) fails here.
        timeout = reports * case.bound + 20
        if case.no_reports:
            starts = self.cycle_starts_in_log(NO_CONNECTION, reports, timeout)
        else:
            # A connection is logged when it is over: wait until every one
            # that came in before the last logged is, the slow ones included.
            def reports_over():
                ns = [r["n"] for r in self.rig.server.records()]
                return len(self.rig.server.records(kind="report")) >= reports and ns == list(range(1, len(ns) + 1))
            self.wait(reports_over, timeout, f"{reports} reports")
            starts = [r["start"] for r in self.rig.server.records(kind="report")]
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        longest = max(gaps)
        print(f"\n  {case.name}: longest cycle {longest:.1f} s over {len(gaps)} (bound {case.bound} s)",
              file=sys.stderr)
        self.assertLessEqual(longest, case.bound, self.context())
        self.assertGreaterEqual(longest, case.at_least, "the fault was met" + self.context())
        self.assertTrue(rig.agent.alive(), "the agent goes on" + self.context())
        if case.check:
            case.check(self, rig)
        self.assertEqual(rig.client_job.runs(), [])

    def cycle_starts_in_log(self, line, count, timeout):
        """When each of the first count occurrences of line appeared in the agent log."""
        seen = []
        deadline = time.monotonic() + timeout
        while len(seen) < count:
            if time.monotonic() > deadline:
                self.fail(f"timed out after {timeout}s waiting for {count} times {line!r}" + self.context())
            n = self.rig.install.log_tray().count(line)
            seen += [time.time()] * (n - len(seen))
            time.sleep(0.05)
        return seen[:count]

    def assert_each_delivered_once(self, store):
        # The outage case plants spool files of its own ("TEMP=1|old.{i}").
        super().assert_each_delivered_once(store, planted_prefix="TEMP=1|old.")


def _test_for(case):
    return lambda self: self.run_case(case)


for _case in CASES:
    setattr(HostilePeerTest, f"test_{_case.name}", _test_for(_case))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
