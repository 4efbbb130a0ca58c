#!/usr/bin/env python3
"""Hostile processes and process-level faults: what tools, sales programs,
signals, a second agent and the agent's own growth may do to it.

    python3 tests/faults/test_hostile_processes.py BUILD/quorvel-agent [unittest options]

Cases that meet a time limit on purpose run quorvel-agent-short-limits (the
same agent with a 3-second limit on system tools and 4 seconds on sales
programs), found next to the agent given (or QV_AGENT_SHORT_LIMITS). Every
case prints the longest cycle it observed: the longest time between two
front-office passes (each pass notes its start through
system_command_on_begin).

- A hung ifconfig, hdparm or device-listing mount, and a hung sales program,
  are ended with their process group at their limit; the cycle goes on.
- A sales program printing without end neither grows the agent nor holds it.
- A second agent leaves the running one alone: one line, exit status 1.
- SIGTERM and SIGHUP end the command being waited for, its grandchildren
  included, write one line and end the agent with status 0 within 5 seconds.
- A protected configuration too large for one environment string is not
  exported as CONFIG, so every child still starts.
- The agent log is rotated past 10 MiB.

QV_FAULTS_FULL=1 observes more cycles per case. Exit status 77 without root
or namespaces.
"""

import json
import os
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

from faultlib import FaultCase, scale  # noqa: E402
from qvharness.case import RigCase, main  # noqa: E402
from qvharness.common import read_json_lines, read_text, wait_for  # noqa: E402
from qvharness.config import NO_PAUSE, config_xml, frontoffice, tray  # noqa: E402
from qvharness.fakes import fake_tool_script  # noqa: E402
from qvharness.procfs import rss_kib  # noqa: E402

CYCLES = scale(3, 10)
SHORT_TOOL_LIMIT = 3    # what quorvel-agent-short-limits uses
SHORT_SALES_LIMIT = 4
RSS_BOUND_KIB = 400 * 1024  # far above the sanitized agent's own size, far below what a flood reaches
ROTATE_SIZE = 10 * 1024 * 1024
ROTATED_LINE = "Agent log rotated, earlier lines are in log_tray.txt.1...\n"

# A subreaper that starts the agent and records the exit status of every
# process it collects (the detached agent becomes its child), so a test can
# see how the daemon ended.
REAPER = r'''
import ctypes, json, os, subprocess, sys
ctypes.CDLL(None).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER
out = sys.argv[1]
subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while True:
    try:
        pid, status = os.wait()
    except ChildProcessError:
        break
    with open(out, "a") as f:
        f.write(json.dumps({"pid": pid, "status": status}) + "\n")
'''


def short_limits_binary():
    path = os.environ.get("QV_AGENT_SHORT_LIMITS") or os.path.join(os.path.dirname(RigCase.binary),
                                                                   "quorvel-agent-short-limits")
    return os.path.realpath(path)


def hanging_script(state_dir, name, condition="true"):
    """A tool that, when condition holds, ignores SIGTERM, starts a grandchild
    that ignores it too, notes both process ids in state/{name}-pids and never
    ends by itself; otherwise it acts as the harness's fake tool."""
    return f"""#!/bin/sh
if {condition}; then
  trap '' TERM
  sh -c "trap '' TERM; echo \\$\\$ >> {state_dir}/{name}-pids; exec sleep 1000" &
  echo $$ >> {state_dir}/{name}-pids
  while :; do sleep 1; done
fi
{fake_tool_script(name, state_dir).split(chr(10), 2)[2]}"""


def pass_marker(state_dir):
    return f"date +%s.%N >> {state_dir}/passes"


def pass_times(state_dir):
    return [float(x) for x in read_text(os.path.join(state_dir, "passes")).split()]


def longest_gap(times):
    return max((b - a for a, b in zip(times, times[1:])), default=0.0)


def marked_frontoffice(state_dir, **extra):
    return frontoffice("1", system_command_on_begin=pass_marker(state_dir), **extra)


class HostileProcessesTest(FaultCase):
    # ------------------------------------------------------------ plumbing

    def world(self, name, binary, config, prepare=None, reaper=False):
        """The namespace, DNS, a calm server and the agent (through the
        recording subreaper when asked); returns the rig."""
        rig = self.make_rig(binary)
        self.case = name
        if prepare:
            prepare(rig)
        rig.install.write_config(config(rig.state_dir))
        rig.ns.start()
        self.start_peers({})
        if reaper:
            self.exits = os.path.join(rig.workdir, "exits.jsonl")
            rig.ns.popen([sys.executable, "-c", REAPER, self.exits, rig.agent.binary], cwd=rig.start_dir, env=rig.ns.env(),
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.wait(rig.agent.pid, 10, "the detached agent")
        else:
            self.start_agent()
        return rig

    def exit_status(self, nspid):
        for r in read_json_lines(self.exits):
            if r["pid"] == nspid:
                return r["status"]
        return None

    def watch_cycles(self, cycles, timeout, during=None):
        """Waits for `cycles` more passes (calling during() meanwhile); returns the longest cycle so far."""
        first = len(pass_times(self.rig.state_dir))

        def enough():
            if during:
                during()
            return len(pass_times(self.rig.state_dir)) >= max(first, 1) + cycles
        self.wait(enough, timeout, f"{cycles} more cycles")
        return longest_gap(pass_times(self.rig.state_dir))

    def longest_cycle(self):
        """Prints and returns the longest time between two passes so far."""
        times = pass_times(self.rig.state_dir)
        longest = longest_gap(times)
        print(f"\n  case {self.case}: longest cycle {longest:.1f} s over {max(0, len(times) - 1)} cycles", flush=True)
        return longest

    def no_leftover(self, pids_file, running_at_most):
        """At most running_at_most of the processes noted in pids_file are still alive (the current run's)."""
        pids = {int(p) for p in read_text(pids_file).split()}
        alive = pids & {p[1] for p in self.rig.ns.processes()}
        self.assertLessEqual(len(alive), running_at_most, f"hung processes pile up: {sorted(alive)}" + self.context())

    def guard_memory(self):
        pid = self.rig.agent.pid()
        rss = rss_kib(pid) if pid else None
        if rss and rss > RSS_BOUND_KIB:
            self.rig.agent.kill()
            self.fail(f"the agent grew to {rss // 1024} MiB" + self.context())

    # ------------------------------------------------------------ tools and sales programs

    def test_hung_tools_and_sales_programs_are_ended_at_their_limit(self):
        def hang_sbin(name):
            def prepare(rig):
                rig.tools.replace(name, hanging_script(rig.state_dir, name))
                # Without init2 the disks to query come from mount's list: one.
                rig.tools.remove("init2")
            return prepare

        def hang_mount_listing(rig):
            # Only the run without arguments (the device list) hangs.
            rig.tools.replace("mount", hanging_script(rig.state_dir, "mount", '[ $# -eq 0 ]'))
            rig.tools.remove("init2")

        def sales_program(script):
            def prepare(rig):
                rig.ns.place_file("/root/Quorvel/bin/pos_today_sales", "#!/bin/sh\n" + script, 0o755)
            return prepare

        merrow = {"type": "QV::Client::Integrators::Merrow"}
        # name, prepare, front office extras, runs per cycle, limit, pids file or None,
        # a line the log must show
        cases = [
            # ifconfig runs for the configuration key, the VPN address and the report's addresses.
            ("hung ifconfig", hang_sbin("ifconfig"), {}, 3, SHORT_TOOL_LIMIT, "ifconfig-pids",
             "/sbin/ifconfig did not end within 3 seconds, it was killed and its output ignored...\n"),
            ("hung hdparm", hang_sbin("hdparm"), {}, 1, SHORT_TOOL_LIMIT, "hdparm-pids",
             "/sbin/hdparm did not end within 3 seconds, it was killed and its output ignored...\n"),
            ("hung device-listing mount", hang_mount_listing, {}, 1, SHORT_TOOL_LIMIT, "mount-pids",
             "/bin/mount did not end within 3 seconds, it was killed and its output ignored...\n"),
            ("hung sales program", sales_program("exec sleep 1000\n"), merrow, 1,
             SHORT_SALES_LIMIT, None,
             "/root/Quorvel/bin/pos_today_sales did not end within 4 seconds, it was killed and its output ignored...\n"),
            ("endless-output sales program", sales_program("exec yes 1234567890\n"), merrow, 1, SHORT_SALES_LIMIT,
             None,
             "/root/Quorvel/bin/pos_today_sales did not end within 4 seconds, it was killed and its output ignored...\n"),
        ]
        for name, prepare, extras, runs, limit, pids, line in cases:
            with self.subTest(case=name):
                rig = self.world(name, short_limits_binary(),
                                 lambda state: config_xml(tray(NO_PAUSE), [marked_frontoffice(state, **extras)]), prepare)
                # Each run: the limit, then at most the 2 seconds between SIGTERM and SIGKILL.
                bound = runs * (limit + 2) + 5
                self.watch_cycles(CYCLES, CYCLES * bound + 30, during=self.guard_memory)
                longest = self.longest_cycle()
                self.assertLess(longest, bound, self.context())
                self.assertIn(line, rig.install.log_tray(), self.context())
                if pids:
                    self.no_leftover(os.path.join(rig.state_dir, pids), 2)
                reports = rig.server.delivered("report")
                self.assertTrue(reports, "no report delivered" + self.context())
                if extras:
                    self.assertEqual({r.get("today_total") for r in reports}, {"0"}, "a hung program gives no value")
                self.assertTrue(rig.agent.alive())
                self.doCleanups()

    # ------------------------------------------------------------ a second agent

    def test_a_second_agent_leaves_the_running_one_alone(self):
        rig = self.world("second agent", RigCase.binary,
                         lambda state: config_xml(tray(refresh_rate_new="1"), [marked_frontoffice(state)]), reaper=True)
        self.watch_cycles(1, 30)
        first = rig.agent.nspid()
        lock = rig.install.file("bin/quorvel-agent.lock")
        self.assertEqual(read_text(lock), f"{first}\n")
        before = rig.install.log_tray()

        r = rig.ns.popen([sys.executable, "-c", REAPER, self.exits, rig.agent.binary], cwd=rig.start_dir, env=rig.ns.env())
        r.wait(20)
        line = f"Another agent is running (pid {first}), exiting...\n"
        self.wait(lambda: line in rig.install.log_tray(), 10, "the second agent's line")
        # The second daemon is gone with status 1; the first runs on and kept its log.
        self.wait(lambda: len(rig.agent.processes()) == 1 or None, 10, "one agent left")
        self.assertEqual(rig.agent.nspid(), first)
        self.assertTrue(rig.install.log_tray().startswith(before), "the log was emptied by the second agent")
        seconds = [json.loads(l) for l in read_text(self.exits).splitlines()]
        self.assertIn(1 << 8, [e["status"] for e in seconds], f"no exit status 1 among {seconds}")
        self.assertEqual(read_text(lock), f"{first}\n")
        self.watch_cycles(2, 30)
        self.longest_cycle()

    # ------------------------------------------------------------ stop signals

    def test_stop_signals_end_the_command_group_and_the_agent(self):
        def during_command(state):
            # Run by the shell. From the third cycle on it ignores SIGTERM and
            # waits for a grandchild that ignores it too.
            hang = (f"trap '' TERM; sh -c \"trap '' TERM; exec sleep 1000\" & echo $! > {state}/grandchild; "
                    f"echo $$ > {state}/shell; wait")
            return tray(refresh_rate_new="1",
                        init_command=f"n=$(( $(cat {state}/runs 2>/dev/null || echo 0) + 1 )); echo $n > {state}/runs; "
                                     f"if [ $n -ge 3 ]; then {hang}; fi")

        def command_started(state):
            return read_text(f"{state}/grandchild").strip()

        def during_sleep(state):
            return tray(refresh_rate_new="5")

        def third_report(state):
            return len(self.rig.server.delivered("report")) >= 3

        cases = [
            # name, signal, tray settings, what shows that the moment has come, seconds to wait then
            ("SIGTERM during a command", signal.SIGTERM, during_command, command_started, 0.5),
            ("SIGHUP during the refresh sleep", signal.SIGHUP, during_sleep, third_report, 1.5),
        ]
        for name, sig, settings, moment, pause in cases:
            with self.subTest(case=name):
                rig = self.world(name, RigCase.binary,
                                 lambda state: config_xml(settings(state), [marked_frontoffice(state)]), reaper=True)
                state = rig.state_dir
                self.wait(lambda: moment(state), 60, "the moment to send the signal")
                time.sleep(pause)
                self.longest_cycle()
                pid, nspid = rig.agent.pid(), rig.agent.nspid()
                t0 = time.monotonic()
                os.kill(pid, sig)
                gone = wait_for(lambda: not rig.agent.alive(), 10, 0.01)
                took = time.monotonic() - t0
                print(f"  case {name}: the agent ended {took:.2f} s after the signal", flush=True)
                self.assertTrue(gone, "the agent did not stop" + self.context())
                self.assertLess(took, 5, self.context())
                self.assertTrue(rig.install.log_tray().endswith(f"Stopping on signal {sig.name}...\n"),
                                self.context())
                self.assertTrue(wait_for(lambda: self.exit_status(nspid) is not None, 5),
                                "the agent's exit was not seen")
                self.assertEqual(self.exit_status(nspid), 0, "exit status 0")
                if sig == signal.SIGTERM:
                    # Ended with the agent: SIGTERM, then SIGKILL 2 seconds later.
                    self.assertGreater(took, 1.5, "a command ignoring SIGTERM gets SIGKILL 2 seconds later")
                    group = {int(read_text(f"{state}/{n}")) for n in ("grandchild", "shell")}
                    self.assertTrue(wait_for(lambda: not group & {p[1] for p in rig.ns.processes()}, 1),
                                    f"the command outlived the agent: {group}" + self.context())
                self.doCleanups()

    # ------------------------------------------------------------ CONFIG too large

    def test_a_configuration_too_large_for_the_environment_is_not_exported(self):
        padding = 140 * 1024

        def config(state):
            return config_xml(tray(NO_PAUSE), [marked_frontoffice(state)], tray_attributes=' visible="0"',
                              extra=f"<padding>{'x' * padding}</padding>\n")
        rig = self.world("oversized CONFIG", RigCase.binary, config)
        self.watch_cycles(CYCLES, 60)
        longest = self.longest_cycle()
        log = rig.install.log_tray()
        self.assertRegex(log, r"CONFIG not exported: the configuration is 14\d{4} bytes, too large for one "
                              r"environment string\.\.\.\n")
        self.assertNotIn("Successful (res: -1)", log, "a child could not be started" + self.context())
        self.assertLess(longest, 10)
        self.assertTrue(rig.agent.alive(), self.context())
        self.assertTrue(rig.server.delivered("report"))

    # ------------------------------------------------------------ log size

    def test_the_agent_log_is_rotated_past_10_mib(self):
        chunk = 4 * 1024 * 1024

        def config(state):
            # Every cycle writes 4 MiB to the agent log (the command's standard error).
            flood = f"head -c {chunk} /dev/zero | tr '\\0' L >&2"
            return config_xml(tray(NO_PAUSE, init_command=flood), [marked_frontoffice(state)])
        rig = self.world("log rotation", RigCase.binary, config)
        rotated = rig.install.file("log_tray.txt.1")
        self.wait(lambda: os.path.exists(rotated), 60, "the rotation")
        self.assertGreater(os.path.getsize(rotated), ROTATE_SIZE)
        self.wait(lambda: rig.install.log_tray().startswith(ROTATED_LINE), 5, "the new log's first line")
        sizes = []

        def note_size():
            try:
                sizes.append(os.path.getsize(rig.install.file("log_tray.txt")))
            except FileNotFoundError:
                pass  # between the rename and the new file
        self.watch_cycles(CYCLES + 3, 90, during=note_size)
        self.longest_cycle()
        # Bounded: never much more than the limit plus one cycle's lines.
        self.assertLess(max(sizes), ROTATE_SIZE + 2 * chunk)
        self.assertLess(os.path.getsize(rotated), ROTATE_SIZE + 2 * chunk)
        self.assertTrue(rig.agent.alive())


if __name__ == "__main__":
    sys.exit(main(sys.argv))
