#!/usr/bin/env python3
"""Client job and command faults: what the agent's children may do to it.

    python3 tests/faults/test_client_faults.py BUILD/quorvel-agent [unittest options]

- A command that ignores SIGTERM and leaves grandchildren that ignore it too
  is ended with its whole process group at its limit. The client job's limit
  is 1200 seconds, too long to wait for here: the same runner is shown at the
  30-second limit of "/bin/mount /mnt/Tabelon" (a fake mount that hangs), and
  at unit level with short limits (src/base/process_test.cpp,
  src/agent/command_runner_test.cpp).
- A client job that closes its standard streams, or floods the agent log
  (which is its standard error) until the disk is full, leaves the agent
  cycling, reporting and running it again.

Exit status 77 without root or namespaces.
"""

import os
import re
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

from faultlib import FaultCase, built_numbers, counting_frontoffice  # noqa: E402
from qvharness.case import main  # noqa: E402
from qvharness.common import read_text, wait_for  # noqa: E402
from qvharness.config import NO_PAUSE, config_xml, tray  # noqa: E402

CLIENT_RUN_END = "### end execute_client()\n"


def hanging_mount(state_dir):
    """A fake /bin/mount: for /mnt/Tabelon it ignores SIGTERM, starts two
    grandchildren that ignore it too (their process ids in state/hang-pids),
    and never ends by itself."""
    return f"""#!/bin/sh
if [ "$1" = /mnt/Tabelon ]; then
  trap '' TERM
  sh -c "trap '' TERM; echo \\$\\$ >> {state_dir}/hang-pids; exec sleep 1000" &
  sh -c "trap '' TERM; echo \\$\\$ >> {state_dir}/hang-pids; while :; do sleep 1; done" &
  echo $$ >> {state_dir}/hang-pids
  while :; do sleep 1; done
fi
exit 0
"""


class CommandLimitTest(FaultCase):
    def test_a_command_ignoring_sigterm_is_ended_with_its_group_at_its_limit(self):
        rig = self.make_rig()
        state = rig.state_dir
        rig.tools.replace("mount", hanging_mount(state))
        rig.install.write_config(config_xml(tray(NO_PAUSE, mount_tabelon="1"), [counting_frontoffice("1", state)]))
        rig.ns.start()
        self.start_peers({})
        self.start_agent()
        pids_file = os.path.join(state, "hang-pids")
        self.wait(lambda: len(read_text(pids_file).split()) >= 3, 20, "the hanging mount and its grandchildren")
        # Counted now: the report after the hung mount may go out before the
        # checks below are done.
        reports = len(rig.server.delivered("report"))
        t0 = time.monotonic()
        # At the limit the group gets SIGTERM, and SIGKILL 2 seconds later: 32
        # seconds, and a few more on a loaded machine, never the hours of a
        # mount that is left to hang.
        hung = re.compile(r"Will call /bin/mount /mnt/Tabelon\nThe process hung\.\.\. was killed\.\.\. \(3[0-9] secs waiting\)\n")
        self.wait(lambda: hung.search(rig.install.log_tray()), 50, "the mount ended at its limit")
        self.assertLess(time.monotonic() - t0, 40, "ended at the 30-second limit")
        # Every process of the group is gone, the grandchildren included.
        hung = [int(p) for p in read_text(pids_file).split()]
        inner = {p[1]: p[0] for p in rig.ns.processes()}
        self.assertTrue(wait_for(lambda: not [p for p in hung if p in {q[1] for q in rig.ns.processes()}], 5),
                        f"processes of the hung command left: {hung} in {inner}")
        # The cycle goes on to its report.
        self.wait(lambda: len(rig.server.delivered("report")) > reports, 20, "the report after the hung mount")
        self.assertTrue(rig.agent.alive())


class ClientJobTest(FaultCase):
    def world_with_job(self, make_job, plan, small_root=False):
        """The agent with the client job make_job(state directory); every report is answered plan."""
        rig = self.make_rig()
        rig.install.write_config(config_xml(tray(NO_PAUSE), [counting_frontoffice("1", rig.state_dir)]))
        rig.install.write("bin/run_client.sh", make_job(rig.state_dir), 0o755)
        rig.ns.start()
        if small_root:
            # The installation root on a 1 MiB tmpfs, so that a flood fills the disk.
            rig.install_on_tmpfs("1m")
        self.start_peers(plan)
        self.start_agent()
        return rig

    def job_runs(self):
        return len(read_text(os.path.join(self.rig.state_dir, "job-runs")).split())

    def test_a_job_that_closes_its_standard_streams(self):
        rig = self.world_with_job(
            lambda state: (f"#!/bin/sh\nexec 0<&- 1>&- 2>&-\necho run >> {state}/job-runs\n"
                           "sleep 0.2\n(sleep 5 &)\nexit 3\n"), {"modes": ["run"]})
        self.wait(lambda: self.job_runs() >= 3, 30, "three client runs")
        self.assertIn("Successful (res: 768)", rig.install.log_tray())
        self.assertTrue(rig.agent.alive())
        reports = len(rig.server.delivered("report"))
        self.wait(lambda: len(rig.server.delivered("report")) > reports, 20, "reports after the runs")

    def test_a_job_that_floods_the_log_until_the_disk_is_full(self):
        # Each run writes 4 MiB to its standard error, the agent log, on a
        # 1 MiB installation root; the next run empties the log first.
        rig = self.world_with_job(
            lambda state: ("#!/bin/sh\nhead -c 4194304 /dev/zero | tr '\\0' 'L' >&2\n"
                           f"echo run >> {state}/job-runs\n"), {"modes": ["run"]}, small_root=True)
        self.wait(lambda: self.job_runs() >= 3, 40, "three client runs")
        passes = len(built_numbers(rig.state_dir, "1"))
        self.wait(lambda: len(built_numbers(rig.state_dir, "1")) > passes + 2, 20, "cycles after the floods")
        self.assertTrue(rig.agent.alive(), self.context())
        reports = len(rig.server.delivered("report"))
        self.wait(lambda: len(rig.server.delivered("report")) > reports, 20, "reports after the floods")
        # The log was emptied by a run: it begins with a run's first line.
        self.assertTrue(rig.install.log_tray().startswith("### start execute_client()\n"),
                        rig.install.log_tray()[:200])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
