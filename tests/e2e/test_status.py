#!/usr/bin/env python3
"""End-to-end: `quorvel-config status` on what the real agent leaves behind.

    python3 tests/e2e/test_status.py BUILD/quorvel-agent BUILD/quorvel-config [unittest options]

The agent runs a few cycles in the end-to-end tests' private world (see
tools/qvharness); quorvel-config status runs inside it too, from the agent's
bin directory, while the agent works, while its server is down, once the
server is back, and after the agent has stopped. Each time its lines, its
JSON and its exit status must tell the same. Exit status 77 when the
namespaces can't be had.
"""

import json
import os
import signal
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

from agent_case import AgentCase  # noqa: E402
from qvharness import case  # noqa: E402
from qvharness.config import config_xml, frontoffice, tray  # noqa: E402
from qvharness.installation import ROOT  # noqa: E402

LOCK = "bin/quorvel-agent.lock"
STOP_LINE = "Stopping on signal SIGTERM...\n"


class StatusTest(AgentCase):
    def status(self, rig):
        """Runs quorvel-config status (and --json) inside; returns (exit status, lines by name, json, output)."""
        tool = rig.ns.copy_in(self.programs[1])
        # In the installation's bin directory (named by its path outside, which nsenter opens).
        bin_dir = rig.install.file("bin")
        text = rig.ns.run([tool, "status"], cwd=bin_dir, env=rig.ns.env())
        as_json = rig.ns.run([tool, "status", "--json"], cwd=bin_dir, env=rig.ns.env())
        out = text.stdout.decode("utf-8", "replace")
        self.assertEqual(text.stderr, b"", out)
        try:
            data = json.loads(as_json.stdout)
        except ValueError as e:
            self.fail(f"--json printed no JSON ({e}): {as_json.stdout!r}")
        lines = {}
        for line in out.splitlines():
            name, _, rest = line.partition(": ")
            lines.setdefault(name, []).append(rest)
        # The two forms agree, and no secret shows in either.
        self.assertEqual(data["exit_status"], text.returncode, out)
        self.assertEqual(as_json.returncode, text.returncode)
        for secret in ("pw1", "pw2", "rs-secret"):
            self.assertNotIn(secret, out)
            self.assertNotIn(secret, as_json.stdout.decode("utf-8", "replace"))
        print(f"\n--- quorvel-config status (exit status {text.returncode})\n{out}", end="", flush=True)
        return text.returncode, lines, data, out

    def two_front_offices(self):
        return config_xml(tray(), [frontoffice("1"), frontoffice("2")])

    def test_a_machine_whose_agent_never_ran(self):
        rig = self.make_rig()
        rig.ns.start()
        code, lines, data, out = self.status(rig)
        self.assertEqual(code, 2, out)
        self.assertEqual(lines["agent"], [f"not running; it has never started here (no {ROOT}/{LOCK})"])
        self.assertEqual(lines["health"], ["not running: it has never started here"])
        self.assertEqual(lines["cycle"], ["none in the agent log yet"])
        self.assertEqual(lines["client run"], ["none: no agent log"])
        self.assertEqual(data["agent"]["state"], "never started")

    def test_working_degraded_back_and_stopped(self):
        # The probes are answered apart from the server, so its outage leaves the connectivity check alone.
        rig = self.start_world(self.two_front_offices(), split=True, script={"report": ["RUN", "OK"]})
        self.wait_cycles(3, 45)
        self.wait(rig.client_job.runs, 10, "the client run the server asked for")

        pid = rig.agent.nspid()
        code, lines, data, out = self.status(rig)
        self.assertEqual(code, 0, out + self.context())
        self.assertRegex(lines["agent"][0], rf"\Arunning, pid {pid}, since \d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d \(")
        self.assertEqual(data["agent"]["pid"], pid)
        self.assertRegex(lines["cycle"][0], r"\Athe (last began at about .* and completed|current one began .*)")
        self.assertEqual(lines["network"], ["on line; acme.quorvel.net is 127.0.0.1; reports go to 127.0.0.1 "
                                            f"(bin/client_config.sh of {data['network']['server_in_use_since']})"])
        self.assertEqual(len(lines["report"]), 2, out)
        for line, store in zip(lines["report"], ("1", "2")):
            self.assertRegex(line, rf"\Astore {store} \(front office {int(store) - 1}, "
                                   r"QV::Client::Integrators::ExportAsCSV\): (delivered|sending) ")
        self.assertEqual(lines["spool"], ["none waiting"])
        self.assertRegex(lines["client run"][0], r"\A(\d+ cycles? earlier|in the (last|current) cycle), asked by the "
                                                 r"server: successful \(res: 0\), took \d+ seconds\Z")
        self.assertEqual(lines["health"], ["healthy"])
        self.assertEqual(data["problems"], [])

        # Another start while it runs is refused and says so in the log.
        self.assertEqual(rig.agent.start().returncode, 0)
        self.wait(lambda: "Another agent is running" in rig.install.log_tray(), 10, "the refused start")
        code, lines, data, out = self.status(rig)
        self.assertIn("; 1 start of another agent was refused while it ran", lines["agent"][0])
        self.assertEqual(data["agent"]["pid"], pid, "still the first agent")

        rig.server.down()
        self.wait(lambda: len(rig.install.spool_files()) >= 2 and rig.install.log_tray().endswith(
            " spool files kept for the next pass...\n") and rig.install.log_tray().count("Post to server failed") >= 2, 20,
            "both reports spooled")
        code, lines, data, out = self.status(rig)
        self.assertEqual(code, 1, out + self.context())
        self.assertEqual([l.split(": ", 1)[1].split(" ")[0] for l in lines["report"]], ["spooled", "spooled"], out)
        self.assertRegex(lines["spool"][0], r"\A\d+ files, the oldest of ")
        self.assertEqual(data["spool"]["files"], len(rig.install.spool_files()))
        self.assertRegex(lines["health"][0], r"\Adegraded: the last report of store 1 was spooled; .*\d+ spool files "
                                             r"wait to be sent")

        rig.server.down(False)
        self.wait(lambda: rig.install.spool_files() == [], 20, "the spool delivered")
        self.wait(lambda: rig.install.log_tray().endswith("Server returned: 200 - OK - OK\n"), 20, "a quiet pass")
        code, lines, data, out = self.status(rig)
        self.assertEqual(lines["spool"], ["none waiting"])

        # Stopped as the service stops it.
        self.assertTrue(rig.agent.kill(sig=signal.SIGTERM), "the agent stops on SIGTERM" + self.context())
        self.assertTrue(rig.install.log_tray().endswith(STOP_LINE), rig.install.log_tray()[-300:])
        code, lines, data, out = self.status(rig)
        self.assertEqual(code, 2, out)
        self.assertRegex(lines["agent"][0], rf"\Anot running; it last started at [^,]*, pid {pid};")
        self.assertEqual(lines["health"], ["not running: the agent stopped: Stopping on signal SIGTERM..."])
        self.assertEqual(data["cycle"]["state"], "stopped")

    def test_stopped_by_a_configuration_it_cannot_load(self):
        rig = self.make_rig()
        rig.ns.start()
        self.assertEqual(rig.agent.start().returncode, 0)
        self.assertTrue(rig.agent.wait_exit(10), "the agent stops" + self.context())
        code, lines, data, out = self.status(rig)
        self.assertEqual(code, 2, out)
        self.assertEqual(lines["health"], ["not running: the agent stopped: You've an error in the config.xml file: "
                                           f"Can't open {ROOT}/etc/config.xml: No such file or directory"])
        self.assertEqual(lines["cycle"], ["none in the agent log; the agent stopped: You've an error in the "
                                          f"config.xml file: Can't open {ROOT}/etc/config.xml: No such file or directory"])
        self.assertEqual(lines["report"], [f"not known: the configuration can't be read: Can't open {ROOT}/etc/"
                                           "config.xml: No such file or directory"])


if __name__ == "__main__":
    sys.exit(case.main(sys.argv, programs=("PATH/quorvel-agent", "PATH/quorvel-config")))
