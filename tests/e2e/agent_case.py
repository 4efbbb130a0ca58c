"""The common ground of the end-to-end tests: configurations, the base test case, the runner.

Every test module (test_agent.py, test_config.py, test_triggers.py,
test_sales.py, test_restart.py) builds its worlds with `AgentCase`; test_agent.py
runs them all (see its text for how).
"""

import os
import sys
import types
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import ROOT, Rig, wait_for  # noqa: E402

SKIP = 77
STRICT = os.environ.get("QV_E2E_STRICT") == "1"
AGENT = os.environ.get("QV_AGENT_BINARY", "")
# Capabilities still being built: a test that needs one of them skips when its
# probe finds it missing, also under QV_E2E_STRICT=1. Empty while everything
# the suite tests is in the agent, so a missing capability fails.
PENDING = {}

TRACE_START = "### START\n### BEFORE NET DETECTION\n"
NO_NET_LINE = "You don't have an active internet connection, will wait for one...\n"
GOOD_NET_LINE = "Good... we've an internet connection...\n"
CLIENT_CONFIG = f"{ROOT}/bin/client_config.sh"
RUN_LIST_0 = "$VAR1 = [\n          0\n        ];\n"


# ---------------------------------------------------------------- configurations


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def xml_element(name, value, depth):
    pad = "  " * depth
    if isinstance(value, dict):
        inner = "".join(xml_element(k, v, depth + 1) for k, v in value.items())
        return f"{pad}<{name}>\n{inner}{pad}</{name}>\n"
    if isinstance(value, list):
        return "".join(xml_element(name, v, depth) for v in value)
    return f"{pad}<{name}>{xml_escape(str(value))}</{name}>\n"


def config_xml(tray, frontoffices):
    body = xml_element("tray_application", tray, 1)
    if frontoffices is not None:
        body += xml_element("frontoffices", {"frontoffice": list(frontoffices)}, 1)
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<config>\n{body}</config>\n'


def tray(**extra):
    t = {"refresh_rate_new": ":2", "rsync_passwd": "rs-secret"}
    t.update(extra)
    return t


def frontoffice(**extra):
    fo = {"type": "QV::Client::Integrators::ExportAsCSV", "active": "1",
          "quorvel": {"company": "acme", "store": "1", "login": "shop1", "passwd": "pw1",
                      "host": "shop.acme.example"}}
    fo.update(extra)
    return fo


IDENTITY = [("company", "acme"), ("store", "1"), ("login", "shop1"), ("passwd", "pw1"),
            ("host", "shop.acme.example"), ("version", "20"), ("arch", "linux")]
AUX_STR = f"VPN_IP={harness.VPN_IP}#HDD_ID={harness.DISK_SERIAL}"
AUTH_KEY = "k-123\n"


def tail(text, n=300):
    """The end of a log, for a skip reason."""
    return repr(text if len(text) <= n else "..." + text[-n:])


# ---------------------------------------------------------------- the base case


class AgentCase(unittest.TestCase):
    def make_rig(self):
        rig = Rig(AGENT)
        self.rig = rig
        self.addCleanup(self.close_rig, rig)
        return rig

    def close_rig(self, rig):
        left = rig.close()
        self.assertEqual(left, [], "processes left running after the namespace was killed")

    def context(self):
        return "\n" + self.rig.report()

    def need(self, condition, reason, capability=None):
        """Skips (or, with QV_E2E_STRICT=1, fails) when a capability of the agent is missing.

        A capability named in PENDING is skipped also under QV_E2E_STRICT=1."""
        if condition:
            return
        if capability in PENDING:
            self.skipTest(f"{reason} ({PENDING[capability]})")
        if STRICT:
            self.fail(reason + self.context())
        self.skipTest(reason)

    def wait(self, predicate, timeout, what):
        value = wait_for(predicate, timeout)
        if not value:
            self.fail(f"timed out after {timeout}s waiting for {what}" + self.context())
        return value

    def cycles(self):
        """How many cycles with a connection have begun (each writes the good-connection line)."""
        return self.rig.install.log_tray().count(GOOD_NET_LINE)

    def wait_cycles(self, n, timeout, what=None):
        """Waits until n cycles with a connection have begun; fails on timeout or when the agent died."""
        rig = self.rig
        wait_for(lambda: self.cycles() >= n or not rig.agent_alive(), timeout)
        if self.cycles() < n:
            self.fail(f"timed out after {timeout}s waiting for {what or f'{n} cycles'} "
                      f"(agent {'alive' if rig.agent_alive() else 'gone'})" + self.context())

    def cycle_logs(self):
        """The agent log cut into its cycles with a connection (each begins with the good-connection line)."""
        return [GOOD_NET_LINE + part for part in self.rig.install.log_tray().split(GOOD_NET_LINE)[1:]]

    def first_reports(self):
        """The first status report of each store: {store: {field: value}}."""
        out = {}
        for r in self.rig.server_records(kind="report"):
            fields = dict(harness.request_fields(r))
            out.setdefault(fields.get("store"), fields)
        return out

    def assert_in_order(self, text, pieces):
        pos = 0
        for piece in pieces:
            i = text.find(piece, pos)
            if i < 0:
                self.fail(f"{piece!r} missing (in this order) from:\n{text}")
            pos = i + len(piece)

    # -- capability probes

    def need_cycle(self, timeout=5):
        rig = self.rig
        wait_for(lambda: "### BEFORE NET DETECTION" in rig.install.log_network() or not rig.agent_alive(), timeout)
        self.need("### BEFORE NET DETECTION" in rig.install.log_network(),
                  "the polling cycle does not run yet; agent log: " + tail(rig.install.log_tray()))

    def need_discovery(self, timeout=5):
        rig = self.rig
        marker = "### WILL TRY TO WRITE CONFIG FILE"
        wait_for(lambda: marker in rig.install.log_network() or not rig.agent_alive(), timeout)
        self.need(marker in rig.install.log_network(),
                  "server discovery is not built yet; network trace: " + tail(rig.install.log_network()))

    def need_reports(self, timeout=10):
        # A whole cycle with a connection (the next one has begun) and no report line: not built.
        rig = self.rig
        marker = "Trayapp version: "
        wait_for(lambda: marker in rig.install.log_tray() or not rig.agent_alive()
                 or rig.install.log_tray().count(GOOD_NET_LINE) >= 2, timeout)
        self.need(marker in rig.install.log_tray(),
                  "the status report exchange is not built yet; agent log: " + tail(rig.install.log_tray()))

    # -- a usual world

    def start_world(self, config, server=True, script=None, dns_default="127.0.0.1", dns_maps=(),
                    connect_only=()):
        rig = self.make_rig()
        if config is not None:
            rig.install.write_config(config)
        rig.start_namespace()
        rig.start_dns(default=dns_default, maps=dns_maps)
        if server:
            rig.start_server(script=script, connect_only=connect_only)
        started = rig.start_agent()
        self.assertEqual(started.returncode, 0, started.stderr)
        return rig


# ---------------------------------------------------------------- the runner

MODULES = ("test_agent", "test_config", "test_triggers", "test_sales", "test_restart")


def main(argv):
    """Runs the test cases of every module in MODULES; the first argument is the agent binary.

    Further arguments are unittest's (test names such as TriggerTest.test_run_now_flag, -k PATTERN, -f)."""
    global AGENT
    args = argv[1:]
    if args and not args[0].startswith("-"):
        AGENT = args.pop(0)
    if not AGENT:
        print("usage: test_agent.py PATH/quorvel-agent [unittest options]  (or set QV_AGENT_BINARY)",
              file=sys.stderr)
        return 2
    if not os.access(AGENT, os.X_OK):
        print(f"test_agent.py: no agent binary at {AGENT}", file=sys.stderr)
        return 2
    problem = harness.environment_problem()
    if problem:
        print(f"SKIP: end-to-end tests need private namespaces: {problem}")
        return SKIP
    # One module holding every case, so that test names on the command line work as usual.
    everything = types.ModuleType("e2e")
    for name in MODULES:
        module = __import__(name)
        for attr, value in vars(module).items():
            if isinstance(value, type) and issubclass(value, unittest.TestCase) and value.__module__ == name:
                setattr(everything, attr, value)
    prog = unittest.main(module=everything, argv=[argv[0]] + args, exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1
