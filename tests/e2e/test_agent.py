#!/usr/bin/env python3
"""End-to-end tests of the real quorvel-agent binary.

    python3 tests/e2e/test_agent.py BUILD/quorvel-agent [unittest options]

Each test builds a private world (mount, network and pid namespaces; see
tools/qvharness) with fake system tools, a DNS responder and the reference
server on loopback, starts the agent there, watches its files and what the
peers saw, and kills the whole namespace at the end. Nothing leaves loopback.

Exit status 77 (which CTest takes as "skipped") when this machine can't make
the namespaces: not root, or no working unshare.

This file also runs the other scenario modules (agent_case.MODULES): the
configuration's life (test_config.py), the run triggers (test_triggers.py),
today's totals and instant sales (test_sales.py) and a restart in the middle of
an outage (test_restart.py). Name tests as usual to run a few:

    python3 tests/e2e/test_agent.py build/quorvel-agent TriggerTest.test_run_now_flag

Environment: QV_AGENT_BINARY (instead of the argument), QV_E2E_KEEP=1 (keep
each test's work directory to look at afterwards), QV_E2E_TMPDIR (where work
directories go; default /var/tmp, which the namespace does not hide).
"""

import json
import os
import re
import stat
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

from agent_case import (AUTH_KEY, AUX_STR, CLIENT_CONFIG, GOOD_NET_LINE, IDENTITY, NO_NET_LINE,  # noqa: E402
                        RUN_LIST_0, TRACE_START, AgentCase, main)
from qvharness import fakes  # noqa: E402
from qvharness.common import read_text  # noqa: E402
from qvharness.config import config_xml, frontoffice, tray  # noqa: E402
from qvharness.installation import ROOT  # noqa: E402
from qvharness.namespace import PATH  # noqa: E402
from qvharness.peers import request_fields, request_raw  # noqa: E402


# ---------------------------------------------------------------- the harness itself


class HarnessTest(AgentCase):
    """The private world is what the agent's tests rely on: check it without the agent."""

    def test_only_loopback_and_the_private_resolver(self):
        rig = self.make_rig()
        rig.ns.start()
        rig.dns.start()
        probe = ("import json, socket\n"
                 "dev = [l.split(':')[0].strip() for l in open('/proc/net/dev').read().splitlines()[2:]]\n"
                 "routes = open('/proc/net/route').read().splitlines()[1:]\n"
                 "addrs = sorted({a[4][0] for a in socket.getaddrinfo('anything.example', 80)})\n"
                 "print(json.dumps([dev, routes, addrs]))\n")
        r = rig.ns.run([sys.executable, "-c", probe], env=rig.ns.env())
        self.assertEqual(r.returncode, 0, r.stderr)
        dev, routes, addresses = json.loads(r.stdout)
        self.assertEqual(dev, ["lo"], "only the loopback interface")
        self.assertEqual(routes, [], "no route besides loopback's own")
        self.assertEqual(addresses, ["127.0.0.1"], "every name is loopback, IPv4 only")
        names = {(q["name"], q["type"]) for q in rig.dns.queries()}
        self.assertIn(("anything.example", "A"), names)

    def test_reference_server_records_posts_made_inside(self):
        rig = self.make_rig()
        rig.ns.start()
        rig.dns.start()
        rig.server.start(script={"report": ["RUN", "OK"]})
        # curl through the private resolver: a multipart form like the agent's.
        r = rig.ns.run(["curl", "-sS", "-i", "-F", "company=ACME", "-F", "store=1", "-F", "today_total=3",
                        "http://shop.example/cgi-bin/control_executions.cgi"], env=rig.ns.env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(b"HTTP/1.1 200 OK\r\n"), r.stdout)
        self.assertTrue(r.stdout.endswith(b"\r\n\r\nRUN"), r.stdout)
        # A byte above 0x7F arrives as its ISO 8859-1 character; the raw bytes are kept.
        body = (b'--xYzZY\r\nContent-Disposition: form-data; name="company"\r\n\r\nCaf\xe9\r\n'
                b'--xYzZY\r\nContent-Disposition: form-data; name="aux_str"\r\n\r\n\r\n--xYzZY--\r\n')
        request = (b"POST /cgi-bin/control_executions.cgi HTTP/1.1\r\nHost: 127.0.0.1:80\r\n"
                   b"Content-Length: %d\r\nContent-Type: multipart/form-data; boundary=xYzZY\r\n\r\n" % len(body)) + body
        send = ("import socket, sys\n"
                "s = socket.create_connection(('127.0.0.1', 80))\n"
                "s.sendall(sys.stdin.buffer.read())\n"
                "sys.stdout.buffer.write(s.makefile('rb').read())\n")
        r = rig.ns.run([sys.executable, "-c", send], env=rig.ns.env(), input=request)
        self.assertTrue(r.stdout.startswith(b"HTTP/1.1 200 OK\r\n"), r.stdout)
        # A bare connection (the connectivity check) is recorded too.
        r = rig.ns.run([sys.executable, "-c", "import socket; socket.create_connection(('127.0.0.1', 80)).close()"],
                       env=rig.ns.env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.wait(lambda: rig.server.records("connect"), 5, "the bare connection's record")

        report, repost = rig.server.records()
        self.assertEqual((report["kind"], report["kind_n"], report["method"], report["target"]),
                         ("report", 1, "POST", "/cgi-bin/control_executions.cgi"))
        self.assertEqual(request_fields(report), [("company", "ACME"), ("store", "1"), ("today_total", "3")])
        self.assertEqual(report["reply"]["body"], "RUN")
        self.assertIn(["Host", "shop.example"], report["headers"])
        self.assertEqual(repost["kind"], "repost")
        self.assertEqual(request_fields(repost), [("company", "Caf\u00e9"), ("aux_str", "")])
        self.assertEqual(request_raw(repost), request)

    def test_fake_tools_stand_only_inside(self):
        rig = self.make_rig()
        program = "/root/Quorvel/bin/pos_today_sales"
        there_before = os.path.exists(program)
        rig.ns.place_file(program, "#!/bin/sh\necho 42\n", 0o755)
        rig.ns.start()
        r = rig.ns.run(["sh", "-c", "/sbin/ifconfig; echo ---; /bin/mount; /bin/umount /mnt/Tabelon; "
                                    "/sbin/hdparm -i /dev/discs/disc0/disc; test -e /sbin/init2 && echo init2; "
                                    "ls -A /home /home/Quorvel; " + program], env=rig.ns.env())
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertTrue(out.startswith(fakes.IFCONFIG_OUTPUT + "---\n" + fakes.MOUNT_OUTPUT), out)
        self.assertIn("SerialNo=" + fakes.DISK_SERIAL, out)
        self.assertIn("init2\n/home:\nQuorvel\n\n/home/Quorvel:\nbin\netc\n42\n", out)
        self.assertEqual(rig.tools.calls(), ["ifconfig ", "mount ", "umount /mnt/Tabelon",
                                            "hdparm -i /dev/discs/disc0/disc"])
        # Outside, the machine is untouched.
        for path in ("/sbin/ifconfig", "/sbin/hdparm", "/sbin/init2", "/sbin/internet_stop", "/usr/bin/mount"):
            if os.path.exists(path):
                self.assertNotIn("Fake", read_text(path)[:200], path)
        self.assertFalse(os.path.exists("/home/Quorvel/bin/run_client.sh"))
        if not there_before:
            self.assertFalse(os.path.exists(program), "the placed program stays inside")

    def test_killing_the_namespace_leaves_nothing_running(self):
        rig = self.make_rig()
        rig.ns.start()
        rig.dns.start()
        # A detached daemon of its own session, like the agent.
        r = rig.ns.run(["sh", "-c", "setsid -f sleep 300 </dev/null >/dev/null 2>&1"], env=rig.ns.env())
        self.assertEqual(r.returncode, 0, r.stderr)
        sleepers = self.wait(lambda: [p for p in rig.ns.processes() if p[3] == "sleep 300"], 5, "the daemon")
        self.assertEqual(rig.close(), [])
        self.assertEqual(rig.ns.processes(), [])
        status = read_text(f"/proc/{sleepers[0][0]}/status")
        self.assertTrue(status == "" or "State:\tZ" in status, status)


# ---------------------------------------------------------------- start-up


class StartupTest(AgentCase):
    def test_detaches_and_stops_without_a_configuration(self):
        rig = self.make_rig()
        rig.install.write("log_tray.txt", "a line of the previous run\n")
        rig.install.write("log_network.txt", "### START\nthe previous cycle's trace\n")
        rig.ns.start()
        started = rig.agent.start()
        self.assertEqual(started.returncode, 0)
        self.assertEqual((started.stdout, started.stderr), ("", ""))
        self.assertLess(started.seconds, 5, "the starting process returns at once")

        expected = ("You've an error in the config.xml file: "
                    f"Can't open {ROOT}/etc/config.xml: No such file or directory\n\n")
        self.wait(lambda: rig.install.log_tray() == expected, 10, "the configuration error in the agent log")
        self.assertTrue(rig.agent.wait_exit(10), "the agent stops" + self.context())
        self.assertEqual(rig.install.log_network(), "### START\nthe previous cycle's trace\n",
                         "nothing of the cycle runs")
        mode = stat.S_IMODE(os.stat(rig.install.file("log_tray.txt")).st_mode)
        self.assertEqual(mode & 0o022, 0, f"agent log mode {mode:o}")

    def test_stops_with_the_reader_error_on_a_malformed_configuration(self):
        rig = self.make_rig()
        rig.install.write_config("<config>\n  <tray_application>\n  </tray_app>\n</config>\n")
        rig.ns.start()
        self.assertEqual(rig.agent.start().returncode, 0)
        self.assertTrue(rig.agent.wait_exit(10), "the agent stops" + self.context())
        log = rig.install.log_tray()
        self.assertRegex(log, r"\AYou've an error in the config.xml file: "
                              r"End tag mismatch \(tray_app != tray_application\) \[Ln: 3, Col: \d+\]\n\n\Z")


# ---------------------------------------------------------------- full cycles


class CycleTest(AgentCase):
    def test_without_a_connection_it_waits_and_tries_again(self):
        # Nothing listens on port 80, so every probe is refused.
        rig = self.start_world(config_xml(tray(), [frontoffice()]), server=False)
        self.wait(lambda: rig.install.log_tray().count(NO_NET_LINE) >= 2, 20,
                  "two connectivity checks 5 seconds apart")
        self.wait(lambda: rig.install.log_network() == TRACE_START + "### HAS NETWORK - 0\n", 5,
                  "the trace of a failed check")
        log = rig.install.log_tray()
        self.assertNotIn(GOOD_NET_LINE, log)
        self.assertFalse(os.path.exists(rig.install.file("bin/client_config.sh")))
        probes = {q["name"] for q in rig.dns.queries() if q["type"] == "A"}
        self.assertEqual(len(probes), 3, f"three probe names asked: {probes}")
        self.assertFalse(any(n.startswith("acme.") for n in probes), "no discovery without a connection")

    def test_discovery_writes_the_client_settings_file(self):
        rig = self.start_world(config_xml(tray(), [frontoffice()]))
        trace_re = (re.escape(TRACE_START + "### HAS NETWORK - 1\n"
                              f"### WILL TRY TO WRITE CONFIG FILE ({CLIENT_CONFIG})\n"
                              "### WILL TRY TO RESOLVE - acme.") + r"([^\n]+)\n### GOT: 127\.0\.0\.1\n\Z")
        match = self.wait(lambda: re.match(trace_re, rig.install.log_network()), 20, "the discovery trace")
        server_name = "acme." + match.group(1)

        # The trace's GOT line comes just before the file is written.
        settings = ("QUOR_RSYNC_SERVER=127.0.0.1\nQUOR_RSYNC_PORT=80\nRSYNC_PASSWORD=rs-secret\n"
                    "QUORVEL_SERVER=127.0.0.1\nQUORVEL_SERVER_PORT=80\n")
        self.wait(lambda: rig.install.read("bin/client_config.sh") == settings, 5, "the client settings file")
        mode = stat.S_IMODE(os.stat(rig.install.file("bin/client_config.sh")).st_mode)
        self.assertEqual(mode, 0o600, f"the settings file holds a password: mode {mode:o}")
        self.assertFalse(os.path.exists(rig.install.file("bin/client_config.sh.new")))
        self.assertIn(GOOD_NET_LINE, rig.install.log_tray())
        self.assertIn((server_name, "A"), {(q["name"], q["type"]) for q in rig.dns.queries()})
        self.assertTrue(rig.server.records("connect"), "the connectivity check connected to port 80")

    def test_custom_dns_takes_a_numeric_host_without_asking_dns(self):
        fo = frontoffice()
        fo["quorvel"] = dict(fo["quorvel"], host="127.1")
        rig = self.start_world(config_xml(tray(custom_dns="1"), [fo]))
        expected = (TRACE_START + "### HAS NETWORK - 1\n"
                    f"### WILL TRY TO WRITE CONFIG FILE ({CLIENT_CONFIG})\n"
                    "### USING custom_dns FLAG...\n"
                    "### WILL TRY TO RESOLVE - 127.1\n"
                    "### GOT: 127.0.0.1\n")
        self.wait(lambda: rig.install.log_network() == expected, 20, "the custom_dns trace")
        self.wait(lambda: "QUORVEL_SERVER=127.0.0.1\n" in rig.install.read("bin/client_config.sh"), 5,
                  "the client settings file")
        self.assertFalse([q for q in rig.dns.queries() if q["name"] in ("127.1", "acme") or q["name"].startswith("acme.")])

    def test_first_start_without_a_resolved_server_stops_the_agent(self):
        rig = self.make_rig()
        rig.install.write_config(config_xml(tray(), [frontoffice()]))
        rig.ns.start()
        rig.start_peers(nxdomain=["acme.*"])
        self.assertEqual(rig.agent.start().returncode, 0)
        self.assertTrue(rig.agent.wait_exit(20), "the agent stops without a client settings file" + self.context())
        self.assertRegex(rig.install.log_network(), re.escape(
            TRACE_START + "### HAS NETWORK - 1\n" f"### WILL TRY TO WRITE CONFIG FILE ({CLIENT_CONFIG})\n"
            "### WILL TRY TO RESOLVE - acme.") + r"[^\n]+\n" + re.escape(
            "### NOTHING RESOLVED, CHECK DNS!!... !!!!! ERROR !!!!!\n") + r"\Z")
        self.assertTrue(rig.install.log_tray().endswith(
            GOOD_NET_LINE + f"Can't open {CLIENT_CONFIG}: No such file or directory\n"), self.context())

    def test_a_failed_discovery_keeps_the_last_good_settings_file(self):
        rig = self.make_rig()
        settings = ("QUOR_RSYNC_SERVER=127.0.0.1\nQUOR_RSYNC_PORT=80\nRSYNC_PASSWORD=old\n"
                    "QUORVEL_SERVER=127.0.0.1\nQUORVEL_SERVER_PORT=80\n")
        rig.install.write("bin/client_config.sh", settings, 0o600)
        self.start_world(config_xml(tray(dont_use_remote_executions="1"), [frontoffice()]), rig, nxdomain=["acme.*"])
        self.wait(lambda: rig.install.log_tray().count(GOOD_NET_LINE) >= 2, 25, "a second cycle")
        self.assertTrue(rig.agent.alive(), "the agent goes on with the old settings" + self.context())
        # Each cycle writes the trace anew: the second one may still be asking.
        self.wait(lambda: "### NOTHING RESOLVED, CHECK DNS!!... !!!!! ERROR !!!!!\n" in rig.install.log_network(), 20,
                  "the failed discovery in the trace")
        self.assertEqual(rig.install.read("bin/client_config.sh"), settings)

    def test_report_reaches_the_server(self):
        rig = self.make_rig()
        rig.install.write("bin/.auth_acme_1.key", AUTH_KEY)
        self.start_world(config_xml(tray(), [frontoffice()]), rig)
        report = self.wait(lambda: rig.server.records(kind="report"), 25, "a status report")[0]

        self.assertEqual((report["method"], report["target"], report["version"]),
                         ("POST", "/cgi-bin/control_executions.cgi", "HTTP/1.1"))
        self.assertEqual(request_fields(report),
                         IDENTITY + [("today_total", "0"), ("aux_str", AUX_STR),
                                     ("mac_addr", fakes.MAC_LIST), ("auth_key", AUTH_KEY)])
        headers = dict((k.lower(), v) for k, v in report["headers"])
        self.assertEqual(headers.get("host"), "shop.acme.example")
        self.assertEqual(headers.get("content-type"), "multipart/form-data; boundary=xYzZY")
        self.assertIn(headers.get("connection"), ("close", "TE, close"))
        self.assertIn("user-agent", headers)
        self.assertLessEqual(set(headers), {"host", "te", "connection", "proxy-authorization", "user-agent",
                                            "content-length", "content-type"})
        for part in report["parts"]:
            self.assertEqual(part["headers"], f'Content-Disposition: form-data; name="{part["name"]}"')

        self.wait(lambda: "Won't execute client on demand." in rig.install.log_tray(), 5, "the answer's line")
        self.assert_in_order(rig.install.log_tray(), [
            GOOD_NET_LINE, RUN_LIST_0, "Trayapp version: 20, Today total: 0 (127.0.0.1:80)\n",
            "Won't execute client on demand.\nServer returned: 200 - OK - OK\n"])
        self.assertIn("hdparm -i /dev/discs/disc0/disc", rig.tools.calls())
        self.assertEqual(rig.install.spool_files(), [])
        self.assertEqual(rig.client_job.runs(), [])

    def test_run_answer_runs_the_client_job_once(self):
        fo = frontoffice(remote_exec_consider_manual="1")
        rig = self.start_world(config_xml(tray(), [fo]), script={"report": ["RUN", "OK"]})
        self.wait(lambda: len(rig.server.records(kind="report")) >= 2, 30, "the report after the RUN answer")
        self.wait(lambda: "Server returned: 200 - OK - OK\n" in rig.install.log_tray(), 5, "the second answer")

        runs = rig.client_job.runs()
        self.assertEqual(len(runs), 1, f"one client run: {runs}" + self.context())
        run = runs[0]
        expected = {"cwd": rig.start_dir, "args": "", "QUOR_PROCESS_LIST": "0", "CLIENT_RUN_MANUAL": "1",
                    "QUORVEL_SERVER": "127.0.0.1", "QUORVEL_SERVER_PORT": "80", "QUOR_RSYNC_SERVER": "127.0.0.1",
                    "QUOR_RSYNC_PORT": "80", "RSYNC_PASSWORD": "rs-secret", "PATH": PATH}
        self.assertEqual({k: run.get(k) for k in expected}, expected)
        self.assert_in_order(rig.install.log_tray(), [
            "Trayapp version: 20, Today total: 0 (127.0.0.1:80)\n",
            "Will execute client onDemand...\n",
            "### start execute_client()\n",
            f"Will call {ROOT}/bin/run_client.sh\n",
            "Successful (res: 0) (took ",
            "### end execute_client()\n",
            "Trayapp version: 20, Today total: 0 (127.0.0.1:80)\n",
            "Won't execute client on demand.\nServer returned: 200 - OK - OK\n"])

    def test_outage_spools_the_report_and_a_later_cycle_reposts_it(self):
        # The probes are answered apart from the server, so its outage leaves
        # the connectivity check alone, as a real outage would.
        rig = self.make_rig()
        rig.install.write("bin/.auth_acme_1.key", AUTH_KEY)
        self.start_world(config_xml(tray(), [frontoffice()]), rig, split=True)
        first = self.wait(lambda: rig.server.records(kind="report"), 25, "the first report")[0]
        aux_str = dict(request_fields(first))["aux_str"]

        rig.server.down()
        spool = self.wait(rig.install.spool_files, 15, "a spool file while the server is down")[0]
        pid = rig.agent.nspid()
        m = re.fullmatch(r"\.post_(\d+)\.txt", spool)
        self.assertTrue(m and m.group(1).startswith(str(pid)) and 1 <= len(m.group(1)) - len(str(pid)) <= 5,
                        f"spool name {spool} for agent pid {pid}")
        self.assertEqual(rig.install.read("bin/" + spool), aux_str, "the spool file holds the status string")
        self.wait(lambda: "Repost failed, will keep file...\n" in rig.install.log_tray(), 10, "the failed repost")
        self.assert_in_order(rig.install.log_tray(), [
            "Post to server failed...\n", f"Will repost file - {spool}\n", "Repost failed, will keep file...\n"])

        rig.server.down(False)
        repost = self.wait(lambda: rig.server.records(kind="repost"), 15, "the repost after the outage")[0]
        self.assertEqual(request_fields(repost), IDENTITY + [("aux_str", aux_str), ("auth_key", AUTH_KEY)])
        self.wait(lambda: spool not in rig.install.spool_files(), 10, "the delivered spool file's removal")
        self.assert_in_order(rig.install.log_tray(), [
            "Post to server failed...\n", f"Will repost file - {spool}\n", "Repost done, removing file...\n"])
        self.assertEqual(rig.install.spool_files(), [])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
