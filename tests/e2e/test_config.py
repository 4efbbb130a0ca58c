#!/usr/bin/env python3
"""End-to-end: the configuration's life. A broken edit stops a running agent
with its message; the visible="0" marker makes the agent encipher the file in
place with this machine's key, read it back in later cycles and hand its text
to the client job as CONFIG; a file it can't decipher stops it.

Run through test_agent.py (see its text).
"""

import os
import re
import stat
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE), os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

import cipher_vectors  # noqa: E402  (tests/cipher_vectors.py: a second Elijah cipher)
from agent_case import AgentCase, main  # noqa: E402
from qvharness.config import config_xml, frontoffice, tray  # noqa: E402
from qvharness.fakes import MAC_LIST  # noqa: E402

ERROR_PREFIX = "You've an error in the config.xml file: "
MARKER = ' visible="0"'  # in tray_application's start tag
LOOPBACK_ONLY = """\
lo        Link encap:Local Loopback  
          inet addr:127.0.0.1  Mask:255.0.0.0
          UP LOOPBACK RUNNING  MTU:65536  Metric:1

"""


def normalised(text):
    """The deciphered text as the agent hands it on: line breaks gone, a blank after every ="..."."""
    t = text.replace("\r", "").replace("\n", "")
    out, i = [], 0
    while i < len(t):
        if t.startswith('="', i):
            close = t.find('"', i + 2)
            if close < 0:
                out.append(t[i:])
                break
            out.append(t[i:close + 1] + " ")
            i = close + 1
        else:
            out.append(t[i])
            i += 1
    return "".join(out)


def encipher(plain, key, salt=b"1A2B"):
    return cipher_vectors.encipher(plain, cipher_vectors.init(key), salt)


def decipher(data, key):
    return cipher_vectors.decipher(data, cipher_vectors.init(key))


class ConfigurationTest(AgentCase):
    def test_a_broken_edit_stops_the_running_agent_with_its_message(self):
        rig = self.start_world(config_xml(tray(), [frontoffice()]))
        self.wait(lambda: "Won't execute client on demand." in rig.install.log_tray(), 25, "a whole pass")

        # Replaced in one step, as an editor saving the file would.
        new = rig.install.write("etc/config.xml.new", "<config>\n  <tray_application>\n  </tray_app>\n</config>\n")
        os.rename(new, rig.install.file("etc/config.xml"))
        self.assertTrue(rig.agent.wait_exit(15), "the agent stops" + self.context())
        log = rig.install.log_tray()
        self.assertIn("Trayapp version: 20", log, "it had been reporting")
        self.assertRegex(log, re.escape(ERROR_PREFIX) + r"End tag mismatch \(tray_app != tray_application\) "
                                                        r"\[Ln: 3, Col: \d+\]\n\n\Z")
        trace = rig.install.log_network()
        self.assertIn("### GOT: 127.0.0.1\n", trace, "the last good cycle's trace stays: " + trace)

    def test_the_marker_enciphers_the_file_in_place_and_later_cycles_read_it_back(self):
        plain = config_xml(tray(), [frontoffice(remote_exec_consider_manual="1")], tray_attributes=MARKER)
        rig = self.start_world(plain, script={"report": ["RUN", "OK"]})
        self.wait(lambda: len(rig.server.records(kind="report")) >= 3, 35, "three reports from the protected file")
        self.assertTrue(rig.agent.alive(), self.context())

        with open(rig.install.file("etc/config.xml"), "rb") as f:
            stored = f.read()
        self.assertEqual(len(stored), len(plain) + 4, "salt and ciphertext")
        self.assertNotIn(b"tray_application", stored.lower())
        self.assertEqual(decipher(stored, MAC_LIST.encode()), plain.encode(),
                         "enciphered with the machine's MAC string as key")
        mode = stat.S_IMODE(os.stat(rig.install.file("etc/config.xml")).st_mode)
        self.assertEqual(mode, 0o644, "the file keeps its permissions")

        runs = rig.client_job.runs()
        self.assertEqual(len(runs), 1, f"the RUN answer's client run: {runs}" + self.context())
        self.assertEqual(runs[0].get("CONFIG"), normalised(plain), "the client job gets the deciphered text")
        self.assertEqual(runs[0].get("CLIENT_RUN_MANUAL"), "1", "read back with its settings")
        self.assertNotIn("You've an error", rig.install.log_tray())

    def test_a_file_the_agent_cannot_decipher_stops_it(self):
        xml = config_xml(tray(), [frontoffice()], tray_attributes=MARKER)
        cases = [
            # No MAC address and no disk serial number: no key, and the error text is empty.
            ("no machine key", xml.encode(), "machine without key",
             re.escape(ERROR_PREFIX) + r"\n\n\Z"),
            # Enciphered on another machine: its key differs within the first 16 characters.
            ("another machine's file", encipher(xml.encode(), b"00-0C-29-3A-4C-5C"), None,
             re.escape(ERROR_PREFIX) + r"(?s:.+)\n\n\Z"),
        ]
        for name, content, machine, expected in cases:
            with self.subTest(name):
                rig = self.make_rig()
                if machine:
                    rig.tools.set_output("ifconfig", LOOPBACK_ONLY)
                    rig.tools.set_output("hdparm", None, rc=1)
                rig.install.write("etc/config.xml", content)
                rig.ns.start()
                rig.start_peers()
                self.assertEqual(rig.agent.start().returncode, 0)
                self.assertTrue(rig.agent.wait_exit(15), "the agent stops" + self.context())
                self.assertRegex(rig.install.log_tray(), expected)
                with open(rig.install.file("etc/config.xml"), "rb") as f:
                    self.assertEqual(f.read(), content, "the file is left as it was")
                self.assertEqual(rig.server.records(kind="report"), [])
                self.assertEqual(rig.close(), [])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
