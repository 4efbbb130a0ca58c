"""What the end-to-end tests share on top of the harness (tools/qvharness): the agent's
lines and fields they expect, the base test case, the runner. The test modules
put tools/ in sys.path before they import it.

Every test module (test_agent.py, test_config.py, test_triggers.py,
test_sales.py, test_restart.py) builds its worlds with `AgentCase`; test_agent.py
runs them all (see its text for how).
"""

import types
import unittest

from qvharness import case, fakes
from qvharness.common import wait_for
from qvharness.installation import ROOT
from qvharness.peers import request_fields

TRACE_START = "### START\n### BEFORE NET DETECTION\n"
NO_NET_LINE = "You don't have an active internet connection, will wait for one...\n"
GOOD_NET_LINE = "Good... we've an internet connection...\n"
CLIENT_CONFIG = f"{ROOT}/bin/client_config.sh"
RUN_LIST_0 = "$VAR1 = [\n          0\n        ];\n"

IDENTITY = [("company", "acme"), ("store", "1"), ("login", "shop1"), ("passwd", "pw1"),
            ("host", "shop.acme.example"), ("version", "20"), ("arch", "linux")]
AUX_STR = f"VPN_IP={fakes.VPN_IP}#HDD_ID={fakes.DISK_SERIAL}"
AUTH_KEY = "k-123\n"


class AgentCase(case.RigCase):
    def cycles(self):
        """How many cycles with a connection have begun (each writes the good-connection line)."""
        return self.rig.install.log_tray().count(GOOD_NET_LINE)

    def wait_cycles(self, n, timeout, what=None):
        """Waits until n cycles with a connection have begun; fails on timeout or when the agent died."""
        rig = self.rig
        wait_for(lambda: self.cycles() >= n or not rig.agent.alive(), timeout)
        if self.cycles() < n:
            self.fail(f"timed out after {timeout}s waiting for {what or f'{n} cycles'} "
                      f"(agent {'alive' if rig.agent.alive() else 'gone'})" + self.context())

    def cycle_logs(self):
        """The agent log cut into its cycles with a connection (each begins with the good-connection line)."""
        return [GOOD_NET_LINE + part for part in self.rig.install.log_tray().split(GOOD_NET_LINE)[1:]]

    def first_reports(self):
        """The first status report of each store: {store: {field: value}}."""
        out = {}
        for r in self.rig.server.records(kind="report"):
            fields = dict(request_fields(r))
            out.setdefault(fields.get("store"), fields)
        return out

    def assert_in_order(self, text, pieces):
        pos = 0
        for piece in pieces:
            i = text.find(piece, pos)
            if i < 0:
                self.fail(f"{piece!r} missing (in this order) from:\n{text}")
            pos = i + len(piece)


MODULES = ("test_agent", "test_config", "test_triggers", "test_sales", "test_restart")


def main(argv):
    """Runs the test cases of every module in MODULES; the first argument is the agent binary.

    Further arguments are unittest's (test names such as TriggerTest.test_run_now_flag, -k PATTERN, -f)."""
    # One module holding every case, so that test names on the command line work as usual.
    everything = types.ModuleType("e2e")
    for name in MODULES:
        module = __import__(name)
        for attr, value in vars(module).items():
            if isinstance(value, type) and issubclass(value, unittest.TestCase) and value.__module__ == name:
                setattr(everything, attr, value)
    return case.main(argv, module=everything)
