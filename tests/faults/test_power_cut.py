#!/usr/bin/env python3
"""Power cuts: the agent killed with SIGKILL while it writes its files.

    python3 tests/faults/test_power_cut.py BUILD/quorvel-agent [unittest options]

Each round changes what the agent is about to write, waits until it touches
the file (inotify on the directory, then a random pause of up to a few
hundred microseconds, or a random moment of the cycle), kills the agent and
checks that the file holds its old or its new content, whole; then it starts
the agent again and waits until the new process has gone on. QV_FAULTS_FULL=1
runs a few hundred cuts, the default a few dozen. Exit status 77 without root
or namespaces.
"""

import os
import random
import re
import stat
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE), os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

from faultlib import (DirWatch, FaultCase, built_numbers, counting_frontoffice, decipher, pass_number,  # noqa: E402
                      scale, spin)
from qvharness.case import main  # noqa: E402
from qvharness.config import NO_PAUSE, config_xml, frontoffice, tray  # noqa: E402

RNG = random.Random(int(os.environ.get("QV_FAULTS_SEED", "20240609")))


def settings(password):
    return ("QUOR_RSYNC_SERVER=127.0.0.1\nQUOR_RSYNC_PORT=80\n"
            f"RSYNC_PASSWORD={password}\nQUORVEL_SERVER=127.0.0.1\nQUORVEL_SERVER_PORT=80\n")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_atomically(path, data):
    """The test's own edits must never be what tears a file."""
    tmp = path + ".test-tmp"
    with open(tmp, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))
    os.rename(tmp, path)


class PowerCutCase(FaultCase):
    def cut(self, pid, watch, match, window):
        """Kills the agent: after a random pause of up to 2 ms once the agent
        touches the file (the first inotify event that match accepts), or at a
        random moment within window seconds.
        Returns what triggered the cut."""
        if RNG.random() < 0.75:
            event = watch.wait(match, 20)
            if event is None:
                self.fail("the agent never touched the file" + self.context())
            spin(RNG.uniform(0, 0.002))
            self.rig.agent.kill(pid)
            return "event"
        time.sleep(RNG.uniform(0, window))
        self.rig.agent.kill(pid)
        return "moment"

    def temporaries(self, directory, prefix):
        """Names in the installation's directory that begin with prefix: a cut's leftovers."""
        return {n for n in os.listdir(self.rig.install.file(directory)) if n.startswith(prefix)}

    def restart(self):
        self.rig.install.write("log_tray.txt", "")
        return self.start_agent()


class ClientSettingsFileTest(PowerCutCase):
    def test_cut_while_writing_the_client_settings_file(self):
        rounds = scale(40, 300)
        config = lambda k: config_xml(tray(NO_PAUSE, rsync_passwd=f"pw{k}"), [frontoffice()])  # noqa: E731
        rig = self.start_world(config(0))
        path = rig.install.file("bin/client_config.sh")
        self.wait(lambda: rig.install.read("bin/client_config.sh") == settings("pw0"), 15, "the first settings file")
        watch = DirWatch(rig.install.file("bin"))
        self.addCleanup(watch.close)
        pid = rig.agent.pid()
        inside = 0
        for k in range(1, rounds + 1):
            watch.drain()
            write_atomically(rig.install.file("etc/config.xml"), config(k))
            self.cut(pid, watch, lambda m, n: n.startswith("client_config.sh"), 0.05)
            if os.path.exists(path + ".new"):
                inside += 1
            content = rig.install.read("bin/client_config.sh")
            self.assertIn(content, (settings(f"pw{k - 1}"), settings(f"pw{k}")),
                          f"round {k}: the settings file is neither the old nor the new one" + self.context())
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, f"round {k}")
            pid = self.restart()
            self.wait(lambda: rig.install.read("bin/client_config.sh") == settings(f"pw{k}"), 15,
                      f"round {k}: the restarted agent's settings file")
        names = [n for n in os.listdir(rig.install.file("bin")) if n.startswith("client_config")]
        self.assertLessEqual(set(names), {"client_config.sh", "client_config.sh.new"})
        print(f"\n  {rounds} cuts, {inside} left the temporary companion behind", file=sys.stderr)


class SpoolFileTest(PowerCutCase):
    PADDING = 48 * 1024  # a status string of about 48 KiB: a longer write to hit

    def spool_contents(self):
        bin_dir = self.rig.install.file("bin")
        return {n: self.rig.install.read("bin/" + n) for n in os.listdir(bin_dir) if n.startswith(".post_")}

    def test_cut_while_writing_spool_files(self):
        rounds = scale(40, 300)
        rig = self.make_rig()
        state = rig.state_dir
        rig.server.down()  # every report is refused and spooled
        # The settings file of an earlier run: discovery works, the server does not.
        rig.install.write("bin/client_config.sh", settings("rs-secret"), 0o600)
        self.start_world(config_xml(tray(NO_PAUSE), [counting_frontoffice("1", state, self.PADDING)]), rig=rig)
        pid = rig.agent.pid()
        self.wait(lambda: self.spool_contents(), 20, "a first spool file")
        watch = DirWatch(rig.install.file("bin"))
        self.addCleanup(watch.close)
        inside = 0
        for k in range(1, rounds + 1):
            watch.drain()
            before = len(self.spool_contents())
            leftovers = self.temporaries("bin", ".spool_")
            self.cut(pid, watch, lambda m, n: n.startswith((".spool_", ".post_")), 0.2)
            spooled = self.spool_contents()
            inside += bool(self.temporaries("bin", ".spool_") - leftovers)
            built = set(built_numbers(state, "1"))
            for name, text in spooled.items():
                if pass_number(text, "1", self.PADDING) not in built:  # the context only when it fails: it is slow
                    self.fail(f"round {k}: {name} holds a torn or unknown status string "
                              f"({len(text)} bytes: {text[:40]!r}...{text[-40:]!r})" + self.context())
            numbers = [re.match(r"TEMP=1\|1\.(\d+)", t).group(1) for t in spooled.values()]
            self.assertEqual(len(numbers), len(set(numbers)), f"round {k}: a status string spooled twice")
            pid = self.restart()
            self.wait(lambda: len(self.spool_contents()) > max(before, len(spooled)), 20,
                      f"round {k}: the restarted agent spooling again")

        # The server comes back: every spool file is delivered once, as it was written.
        rig.agent.kill(pid)
        spooled = self.spool_contents()
        rig.server.down(False)
        self.restart()
        self.wait(lambda: not self.spool_contents(), 60, "every spool file delivered")
        # The server records a request once its connection is over, a moment
        # after the agent may have removed the file.
        self.wait(lambda: len(rig.server.delivered("repost")) >= len(spooled), 10,
                  "the server's records of the reposts")
        reposted = [r["aux_str"] for r in rig.server.delivered("repost")]
        self.assertEqual(sorted(reposted), sorted(spooled.values()),
                         "each spooled status string reposted exactly once")
        print(f"\n  {rounds} cuts, {inside} left a temporary spool file behind, "
              f"{len(spooled)} spool files delivered", file=sys.stderr)


class ConfigEncipheringTest(PowerCutCase):
    PADDING = 40 * 1024  # well under the 128 KiB an environment string may have (CONFIG)

    def plain(self, k):
        comment = f"<!-- round {k} {'p' * self.PADDING} -->\n"
        return config_xml(tray(NO_PAUSE), [frontoffice()], tray_attributes=' visible="0"', extra=comment).encode()

    def test_cut_while_enciphering_the_configuration_in_place(self):
        rounds = scale(30, 200)
        rig = self.start_world(config_xml(tray(NO_PAUSE), [frontoffice()]))
        path = rig.install.file("etc/config.xml")
        self.wait(lambda: rig.server.delivered("report"), 20, "a first report")
        watch = DirWatch(rig.install.file("etc"))
        self.addCleanup(watch.close)
        pid = rig.agent.pid()
        inside = enciphered = 0
        for k in range(1, rounds + 1):
            plain = self.plain(k)
            watch.drain()
            write_atomically(path, plain)
            leftovers = self.temporaries("etc", "config.xml.tmp")
            self.cut(pid, watch, lambda m, n: n.startswith("config.xml.tmp"), 0.3)
            inside += bool(self.temporaries("etc", "config.xml.tmp") - leftovers)
            with open(path, "rb") as f:
                data = f.read()
            if data != plain:
                self.assertEqual(len(data), len(plain) + 4, f"round {k}: neither plain nor whole ciphertext")
                self.assertEqual(decipher(data), plain, f"round {k}: the ciphertext is not of the new text")
                enciphered += 1
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644, f"round {k}: the file keeps its mode")
            # The next start goes on: it enciphers the file when the cut came first, and reports.
            reports = len(rig.server.delivered("report"))
            pid = self.restart()
            self.wait(lambda: len(rig.server.delivered("report")) > reports, 20, f"round {k}: a report after the restart")
            with open(path, "rb") as f:
                self.assertEqual(decipher(f.read()), plain, f"round {k}: enciphered after the restart")
        print(f"\n  {rounds} cuts, {inside} left a temporary file behind, {enciphered} found the new ciphertext",
              file=sys.stderr)


class CacheFileTest(PowerCutCase):
    """The instant-sales cache: only appended to, after an accepted upload."""

    DOCS_PER_ROUND = 300

    def tabelon_day(self, rig, first, count):
        """Adds documents first..first+count-1 to a Tabelon day under state/tabelon."""
        data = os.path.join(rig.state_dir, "tabelon", "files", "data")
        os.makedirs(data, exist_ok=True)
        if not os.path.exists(os.path.join(data, "tblndata.000")):  # the day is read from it: written once
            with open(os.path.join(data, "tblndata.000"), "w") as f:
                f.write("1/31/2015\n")
        with open(os.path.join(data, "fdocheader.000"), "a") as h, \
                open(os.path.join(data, "fdocdetail.000"), "a") as d, \
                open(os.path.join(data, "fdocfooter.000"), "a") as r:
            for doc in range(first, first + count):
                number = f"{doc:>9}"
                h.write((number + " " * 48 + "1" + " " * 36 + "F" + " " * 20)[:120] + "\r\n")
                d.write((number + "    1" + " " * 33 + f"{1:>8}{'2.50':>12}{'0.00':>12}{'0.00':>12}{'23.00':>6}")
                        + "\r\n")
                r.write(number + " footer\r\n")
        return os.path.dirname(os.path.dirname(data))

    def caches(self):
        return [n for n in os.listdir(self.rig.start_dir) if "instant_sales_cache" in n]

    def test_cut_while_appending_to_the_cache_file(self):
        rounds = scale(20, 150)
        rig = self.make_rig()
        tabelon_dir = self.tabelon_day(rig, 1, self.DOCS_PER_ROUND)
        fo = frontoffice(type="QV::Client::Tabelon", dir=tabelon_dir, use_instant_sales="1")
        self.start_world(config_xml(tray(NO_PAUSE), [fo]), rig=rig)
        pid = rig.agent.pid()
        self.wait(self.caches, 30, "the instant-sales cache file")
        cache = os.path.join(rig.start_dir, self.caches()[0])
        watch = DirWatch(rig.start_dir)
        self.addCleanup(watch.close)
        docs = self.DOCS_PER_ROUND
        torn = 0
        for k in range(1, rounds + 1):
            self.wait(lambda: len(read_bytes(cache).splitlines()) >= docs, 30, f"round {k}: all keys noted")
            old = read_bytes(cache)
            watch.drain()
            self.tabelon_day(rig, docs + 1, self.DOCS_PER_ROUND)
            docs += self.DOCS_PER_ROUND
            self.cut(pid, watch, lambda m, n: "instant_sales_cache" in n, 0.5)
            now = read_bytes(cache)
            self.assertTrue(now.startswith(old), f"round {k}: the cache lost keys")
            added = now[len(old):]
            if added and not added.endswith(b"\n"):
                torn += 1
            self.assertTrue(added == b"" or added.endswith(b"\n"),
                            f"round {k}: a torn append ({len(added)} bytes, no final line feed)" + self.context())
            pid = self.restart()
        self.wait(lambda: len(read_bytes(cache).splitlines()) >= docs, 60, "all keys noted at the end")
        print(f"\n  {rounds} cuts, {torn} torn appends", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
