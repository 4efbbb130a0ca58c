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
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from agent_case import AUTH_KEY, IDENTITY, AgentCase, config_xml, frontoffice, main, tray  # noqa: E402
from harness import request_fields  # noqa: E402


class RestartTest(AgentCase):
    def test_spooled_reports_written_before_a_kill_are_delivered_after_the_restart(self):
        # The probes answer on 127.0.0.2, so the outage leaves the connectivity check alone.
        rig = self.make_rig()
        rig.install.write("bin/.auth_acme_1.key", AUTH_KEY)
        rig.install.write_config(config_xml(tray(), [frontoffice()]))
        rig.start_namespace()
        rig.start_dns(default="127.0.0.2", maps=["acme.*=127.0.0.1"])
        rig.start_server(connect_only=["127.0.0.2:80"])
        self.assertEqual(rig.start_agent().returncode, 0)
        self.need_cycle()
        self.need_reports()
        self.wait(lambda: rig.server_records(kind="report"), 10, "the first report")
        first_pid = rig.agent_nspid()

        rig.server_down()
        self.wait(lambda: len(rig.install.spool_files()) >= 2, 20, "two spooled reports")
        # Killed as a power cut would: in whatever step it is.
        self.assertTrue(rig.kill_agent(), "the agent is killed" + self.context())
        spooled = {name: rig.install.read("bin/" + name) for name in rig.install.spool_files()}
        self.assertGreaterEqual(len(spooled), 2)
        for name, content in spooled.items():
            self.assertRegex(name, r"\A\.post_" + str(first_pid) + r"\d{1,5}\.txt\Z")
            self.assertRegex(content, r"\AVPN_IP=")

        rig.server_down(False)
        self.assertEqual(rig.start_agent().returncode, 0)
        self.wait(lambda: rig.install.spool_files() == [], 20, "the spool delivered after the restart")
        self.assertNotEqual(rig.agent_nspid(), first_pid, "a new process")
        reposts = rig.server_records(kind="repost")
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
