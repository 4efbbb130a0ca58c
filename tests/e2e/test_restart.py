#!/usr/bin/env python3
"""End-to-end: a restart in the middle of a day loses nothing. Reports spooled
while the server was down are on disk when the agent is killed, and the
restarted agent delivers every one of them once the server is back.

Run through test_agent.py (see its text).
"""

import os
import re
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

from agent_case import AUTH_KEY, IDENTITY, AgentCase, main  # noqa: E402
from qvharness.config import config_xml, frontoffice, tray  # noqa: E402
from qvharness.peers import request_fields  # noqa: E402


class RestartTest(AgentCase):
    def test_spooled_reports_written_before_a_kill_are_delivered_after_the_restart(self):
        # The probes are answered apart from the server, so the outage leaves the connectivity check alone.
        rig = self.make_rig()
        rig.install.write("bin/.auth_acme_1.key", AUTH_KEY)
        self.start_world(config_xml(tray(), [frontoffice()]), rig, split=True)
        self.wait(lambda: rig.server.records(kind="report"), 25, "the first report")
        first_pid = rig.agent.nspid()

        rig.server.down()
        self.wait(lambda: len(rig.install.spool_files()) >= 2, 20, "two spooled reports")
        # Killed as a power cut would: in whatever step it is.
        self.assertTrue(rig.agent.kill(), "the agent is killed" + self.context())
        spooled = {name: rig.install.read("bin/" + name) for name in rig.install.spool_files()}
        self.assertGreaterEqual(len(spooled), 2)
        for name, content in spooled.items():
            self.assertRegex(name, r"\A\.post_" + str(first_pid) + r"\d{1,5}\.txt\Z")
            self.assertRegex(content, r"\AVPN_IP=")

        rig.server.down(False)
        self.assertEqual(rig.agent.start().returncode, 0)
        self.wait(lambda: rig.install.spool_files() == [], 20, "the spool delivered after the restart")
        self.assertNotEqual(rig.agent.nspid(), first_pid, "a new process")
        reposts = rig.server.records(kind="repost")
        delivered = sorted(dict(request_fields(r))["aux_str"] for r in reposts)
        self.assertEqual(delivered, sorted(spooled.values()), "every spooled report once" + self.context())
        for r in reposts:
            self.assertEqual(request_fields(r)[:7], IDENTITY)
            self.assertEqual(request_fields(r)[-1], ("auth_key", AUTH_KEY))
        log = rig.install.log_tray()
        self.assertNotIn("Post to server failed", log, "the log begins afresh at the restart")
        for name in spooled:
            self.assert_in_order(log, [f"Will repost file - {name}\n", "Repost done, removing file...\n"])
        self.assertEqual(len(re.findall("Repost done", log)), len(spooled))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
