#!/usr/bin/env python3
"""End-to-end: the three local triggers of the client job. Sync times (the
first check after a start only records; each passed entry then runs the job
once a day, one per cycle), the run-now flag file bin/run_now.txt, and a change
in a watched directory.

The agent's clock is the machine's: sync times are picked just before now.

Run through test_agent.py (see its text).
"""

import datetime
import os
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

from agent_case import GOOD_NET_LINE, RUN_LIST_0, AgentCase, main  # noqa: E402
from qvharness.config import config_xml, frontoffice, tray  # noqa: E402
from qvharness.installation import ROOT  # noqa: E402

START_RUN = "### start execute_client()\n"
WATCH_LINE = "Will execute client because 'watch_files_in_directory' validations...\n"


def sync_entries():
    """Two entries whose times passed a little while ago today, written differently, and one
    that can't have come yet (when the day has room for it)."""
    now = datetime.datetime.now()
    a, b = now - datetime.timedelta(minutes=3), now - datetime.timedelta(minutes=2)
    if a.date() != now.date():
        passed = ["0:00", "00:00"]  # just after midnight: two texts of one time, both passed
    else:
        passed = [f"{a.hour}:{a.minute:02d}", f"{b.hour:02d}:{b.minute:02d}"]
    later = now + datetime.timedelta(hours=2)
    future = [f"{later.hour:02d}:{later.minute:02d}"] if later.date() == now.date() else []
    return passed, future


class TriggerTest(AgentCase):
    def test_sync_times_run_the_client_job_once_each_from_the_second_check_on(self):
        passed, future = sync_entries()
        # "7.30" is not a time and is skipped without a message.
        entries = [passed[0], "7.30"] + future + [passed[1]]
        rig = self.start_world(config_xml(tray(sync_time=entries, dont_use_remote_executions="1"),
                                          [frontoffice()]))
        self.wait_cycles(5, 35)
        # The sync-time check of a cycle comes after its good-connection line.
        starts = [part.count(START_RUN) for part in self.cycle_logs()[:4]]
        self.assertEqual(starts, [0, 1, 1, 0], f"{entries}: runs per cycle" + self.context())
        runs = rig.client_job.runs()
        self.assertEqual(len(runs), 2, f"{entries}: one run per passed entry" + self.context())
        for run in runs:
            self.assertEqual((run.get("QUOR_PROCESS_LIST"), run.get("CLIENT_RUN_MANUAL")), ("", "0"))
            self.assertEqual(run.get("cwd"), rig.start_dir)
        self.assertNotIn("Invalid", rig.install.log_tray())

    def test_the_run_now_flag_runs_the_client_job_manually_and_is_removed(self):
        rig = self.start_world(config_xml(tray(), [frontoffice()]))
        self.wait(lambda: "Won't execute client on demand." in rig.install.log_tray(), 25, "a whole pass")
        self.assertEqual(rig.client_job.runs(), [])

        rig.install.write("bin/run_now.txt", "")
        runs = self.wait(rig.client_job.runs, 15, "the flag's client run")
        self.wait(lambda: not os.path.exists(rig.install.file("bin/run_now.txt")), 5, "the flag's removal")
        self.assertEqual((runs[0].get("QUOR_PROCESS_LIST"), runs[0].get("CLIENT_RUN_MANUAL")), ("0", "1"))
        # That pass ends with the run: no report and nothing else until the next cycle.
        self.wait_cycles(self.cycles() + 1, 15, "the cycle after the run")
        flagged = next(part for part in self.cycle_logs() if START_RUN in part)
        self.assert_in_order(flagged, [GOOD_NET_LINE, RUN_LIST_0, START_RUN,
                                       f"Will call {ROOT}/bin/run_client.sh\n", "### end execute_client()\n"])
        self.assertNotIn("Trayapp version", flagged, "no report in the flag's pass")
        self.wait_cycles(self.cycles() + 1, 15)
        self.assertEqual(len(rig.client_job.runs()), 1, "the flag runs the job once" + self.context())

    def test_a_change_in_the_watched_directory_runs_the_client_job(self):
        rig = self.make_rig()
        watched = os.path.join(rig.workdir, "watched")
        os.makedirs(watched)
        with open(os.path.join(watched, "a.txt"), "w") as f:
            f.write("a\n")
        self.start_world(config_xml(tray(), [frontoffice(watch_files_in_directory=watched)]), rig)
        # The first look is the baseline, the second sees no change.
        self.wait(lambda: rig.install.log_tray().count("md5_from_dir: 1 read...\n") >= 2, 25, "two looks")
        self.assertEqual(rig.client_job.runs(), [])

        with open(os.path.join(watched, "b.txt"), "w") as f:
            f.write("b\n")
        runs = self.wait(rig.client_job.runs, 15, "the watched directory's client run")
        self.assertEqual((runs[0].get("QUOR_PROCESS_LIST"), runs[0].get("CLIENT_RUN_MANUAL")), ("0", "0"))
        self.assert_in_order(rig.install.log_tray(), ["md5_from_dir: 2 read...\n", WATCH_LINE, START_RUN])
        self.wait(lambda: rig.install.log_tray().count("md5_from_dir: 2 read...\n") >= 2, 15, "a look after the run")
        self.assertEqual(len(rig.client_job.runs()), 1, "an unchanged directory runs nothing" + self.context())
        self.assertEqual(rig.install.log_tray().count(WATCH_LINE), 1)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
