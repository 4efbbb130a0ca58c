#!/usr/bin/env python3
"""Soak: thousands of cycles at interval 0 against a server that fails at random.

    python3 tests/soak/test_soak.py BUILD/quorvel-agent [unittest options]

Two front offices report in every cycle; their status strings differ from
pass to pass (counting_frontoffice in tests/faults/faultlib.py), so the server
can count them. The server (tools/reference_server with a plan) answers at
random: 200 "OK", "RUN", 200 "Ok", 500, "RUN" with 500, closed unanswered,
reset before reading or in the middle of the header, a garbage status line,
and short outages with connections refused. At the end it calms down until the spool is empty.

Checked: every status string built up to the last one delivered arrived
exactly once, in a report or a repost; the agent's open descriptors (counted
at the same point of every pass) and resident memory (sampled all along) are
flat from cycle 100 to the end.
QV_FAULTS_FULL=1 runs 3,000 cycles, the default 200 (CI). Exit status 77
without root or namespaces.
"""

import os
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(os.path.dirname(HERE), "faults"), os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

from faultlib import FaultCase, built_numbers, counting_frontoffice, pass_number, scale  # noqa: E402
from qvharness.case import main  # noqa: E402
from qvharness.config import NO_PAUSE, config_xml, tray  # noqa: E402
from qvharness.common import read_text  # noqa: E402
from qvharness.procfs import rss_kib  # noqa: E402

STORES = ("1", "2")
PLAN = {
    "random": {"ok": 60, "run": 2, "ok_lower": 3, "500": 6, "run500": 2, "close": 4, "reset_accept": 3,
               "reset_header": 3, "garbage": 2},
    "down_chance": 0.01,
    "down_seconds": [0.05, 0.6],
    "seed": int(os.environ.get("QV_FAULTS_SEED", "4242")),
}
WARM_UP = 100  # cycles before the footprint must be flat
# Resident memory may move by a page or so between samples; a leak of a few
# hundred bytes a cycle shows over thousands of cycles.
RSS_SLACK_KIB = 256


class SoakTest(FaultCase):
    def test_soak(self):
        cycles = scale(200, 3000)
        # A sanitized agent keeps freed memory in quarantine, which would look
        # like growth: let it free at once (no effect on other builds).
        extra = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
        os.environ["ASAN_OPTIONS"] = ":".join(x for x in (os.environ.get("ASAN_OPTIONS"), extra) if x)
        rig = self.make_rig()
        state = rig.state_dir
        rig.install.write_config(config_xml(tray(NO_PAUSE), [counting_frontoffice(s, state, count_fds=s == "1")
                                                              for s in STORES]))
        rig.ns.start()
        self.start_peers(PLAN)
        t0 = time.monotonic()
        pid = self.start_agent()

        samples = []  # (cycle, resident KiB)
        deadline = time.monotonic() + max(600, cycles * 1.0)
        while True:
            done = len(built_numbers(state, "1"))
            rss = rss_kib(pid)
            if rss is None:
                self.fail(f"the agent ended after {done} cycles" + self.context())
            samples.append((done, rss))
            if done >= cycles:
                break
            if time.monotonic() > deadline:
                self.fail(f"only {done} of {cycles} cycles in time" + self.context())
            time.sleep(0.02)
        seconds = time.monotonic() - t0

        rig.server.calm()
        self.wait(lambda: not rig.install.spool_files(), 60, "the spool emptied once the server is calm")
        last = {s: len(built_numbers(state, s)) for s in STORES}
        self.wait(lambda: all(self.delivered_numbers(s) and max(self.delivered_numbers(s)) > last[s] for s in STORES),
                  30, "reports of every front office after the spool emptied")
        rig.agent.kill(pid)

        for store in STORES:
            numbers = self.delivered_numbers(store)
            built = built_numbers(state, store)
            upto = [n for n in built if n <= max(numbers)]
            twice = sorted({n for n in numbers if numbers.count(n) > 1})
            missing = sorted(set(upto) - set(numbers))
            self.assertEqual((twice, missing), ([], []),
                             f"front office {store}: status strings delivered twice / never" + self.context())
            self.assertEqual(sorted(numbers), upto)

        window = max(20, cycles // 20)
        early = [s for s in samples if WARM_UP <= s[0] < WARM_UP + window]
        late = [s for s in samples if s[0] >= cycles - window]
        self.assertTrue(early and late, f"too few samples: {len(samples)}")
        rss_early, rss_late = max(s[1] for s in early), max(s[1] for s in late)
        # Descriptors as the agent holds them at the same point of each pass
        # (while it runs the front office's first command).
        fds = [int(x) for x in read_text(f"{state}/fds-1").split()]
        fd_early, fd_late = max(fds[WARM_UP:WARM_UP + window]), max(fds[cycles - window:cycles])
        modes = {}
        for r in rig.server.records():
            modes[r["mode"]] = modes.get(r["mode"], 0) + 1
        outages = len(rig.server.records("down"))
        print(f"\n  {cycles} cycles in {seconds:.0f} s ({1000 * seconds / cycles:.0f} ms a cycle), "
              f"{len(rig.server.records())} requests {modes}, {outages} outages, "
              f"{sum(len(self.delivered_numbers(s)) for s in STORES)} status strings delivered, "
              f"{len(rig.client_job.runs())} client runs\n"
              f"  open descriptors at cycle {WARM_UP}: {fd_early}, at the end: {fd_late}; "
              f"resident memory at cycle {WARM_UP}: {rss_early} KiB, at the end: {rss_late} KiB", file=sys.stderr)
        self.assertEqual(fd_late, fd_early, "open descriptors flat")
        self.assertLessEqual(rss_late, rss_early + RSS_SLACK_KIB, "resident memory flat")

    def delivered_numbers(self, store):
        out = []
        for r in self.rig.server.delivered():
            n = pass_number(r.get("aux_str"), store)
            if n is not None:
                out.append(n)
            elif not (r.get("aux_str") or "").startswith("TEMP=1|"):
                self.fail(f"a status string nobody built was delivered: {r.get('aux_str')!r}")
        return out


if __name__ == "__main__":
    sys.exit(main(sys.argv))
