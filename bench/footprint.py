#!/usr/bin/env python3
"""Footprint of the agent on a realistic installation: resident memory and CPU.

    python3 bench/footprint.py build/quorvel-agent      (as root: `make footprint`)

The agent runs in a private namespace (tools/qvharness) with two front
offices: a Tabelon point of sale with a day of 5,000 documents (25,000
detail lines) and a Pennick one with a day of 300 rows, both with instant
sales, reporting to a loopback server that accepts everything. Printed:

  - resident memory of the idle detached agent (asleep between two cycles
    at the default interval), with its anonymous and file-backed parts, its
    private pages and proportional share, its peak, and the mappings that
    hold it; then the same after the busy cycles below, and what the
    anonymous memory is made of (the heap, the libraries' data written at
    loading, other anonymous mappings, the stack);
  - CPU per cycle at interval 0: the agent's own time (from
    /proc/PID/schedstat) and that of the tools it runs (ifconfig, hdparm:
    the children's times in /proc/PID/stat), first with the day's sales
    files, then with the same installation but the Tabelon data directory
    empty; the difference is the sales-file reading. Last, with the sales
    files at interval 1: the agent gives the pages of its program and
    libraries back before every sleep, so the difference from interval 0 is
    what that and mapping them again cost.

Aims: under 4 MiB resident, PSS at most 2 MiB, under 50 ms of the agent's
CPU per cycle outside the sales-file reading. Exits 77 without root or namespaces, 0 otherwise
(the figures are printed, not asserted).
"""

import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
sys.dont_write_bytecode = True

from qvharness.case import SKIP, RigCase  # noqa: E402
from qvharness.common import read_text  # noqa: E402
from qvharness.config import config_xml, frontoffice, tray  # noqa: E402
from qvharness.namespace import environment_problem  # noqa: E402
from qvharness.procfs import cpu_ticks, proc_status  # noqa: E402

DOCUMENTS = 5000
LINES_PER_DOCUMENT = 5
PENNICK_ROWS = 300
MEASURED_CYCLES = 60
SLEEPING_CYCLES = 20
SETTLE_CYCLES = 3
SLEEPING = "with the sales files and a second's sleep"
TICK = os.sysconf("SC_CLK_TCK")


def right(text, width):
    return text.rjust(width)


def tabelon_day(root, documents):
    """A Tabelon day under root/files/data: headers, details and footers."""
    data = os.path.join(root, "files", "data")
    os.makedirs(data, exist_ok=True)
    rng = random.Random(2015)
    with open(os.path.join(data, "fdocheader.000"), "w", newline="") as h, \
            open(os.path.join(data, "fdocdetail.000"), "w", newline="") as d, \
            open(os.path.join(data, "fdocfooter.000"), "w", newline="") as f:
        for doc in range(1, documents + 1):
            number = right(str(doc), 9)
            line = list(" " * 120)
            for col, text in ((0, number), (20, "150131 12:00 CASHIER01 TABLE0042"),
                              (57, "4" if rng.random() < 0.02 else "1"), (94, "T" if rng.random() < 0.02 else "F")):
                line[col:col + len(text)] = text
            h.write("".join(line) + "\r\n")
            for _ in range(LINES_PER_DOCUMENT):
                item = list(" " * 97)
                for col, text in ((0, number), (13, "0" if rng.random() < 0.1 else "1"),
                                  (15, f"ARTICLE {rng.randrange(5000)}"), (47, right(str(1 + rng.randrange(4)), 8)),
                                  (55, right(f"{rng.randrange(5000) / 100:.2f}", 12)), (67, right("0.00", 12)),
                                  (79, right("0.00", 12)), (91, right("23.00", 6))):
                    item[col:col + len(text)] = text
                d.write("".join(item) + "\r\n")
            f.write(number + " 4 CASH     " + right(f"{rng.randrange(20000) / 100:.2f}", 12) + "\r\n")
    with open(os.path.join(data, "tblndata.000"), "w") as t:
        t.write("1/31/2015\n")
    return root


def pennick_day(root, rows):
    dados = os.path.join(root, "dados")
    os.makedirs(dados, exist_ok=True)
    rng = random.Random(7)
    with open(os.path.join(dados, "2150131.csv"), "w", newline="") as f:
        for i in range(rows):
            fields = [f"Z{i}", "20150131", "12:00", "1", str(1 + rng.randrange(3)), str(rng.randrange(5000)),
                      "0", "0", "0", "0", "0", "0", "0", "0", "1", "0", "0"]
            f.write(",".join(fields) + "\r\n")
    return root


class Footprint(RigCase):
    def runTest(self):
        rig = self.make_rig()
        day = tabelon_day(os.path.join(rig.state_dir, "tabelon"), DOCUMENTS)
        empty = os.path.join(rig.state_dir, "tabelon-empty")
        os.makedirs(os.path.join(empty, "files", "data"))
        pennick = pennick_day(os.path.join(rig.state_dir, "pennick"), PENNICK_ROWS)

        def config(tabelon_dir, rate):
            return config_xml(tray(refresh_rate_new=rate), [
                frontoffice("1", type="QV::Client::Tabelon", dir=tabelon_dir, use_instant_sales="1"),
                frontoffice("2", type="QV::Client::Integrators::Pennick", dir=pennick, use_instant_sales="1")])

        rig.install.write_config(config(day, "120"))
        rig.ns.start()
        rig.start_peers(split=True, plan={})
        pid = self.start_agent()

        # Idle: the first cycle done, the agent asleep for 120 seconds.
        self.wait(lambda: len(rig.server.delivered("report")) >= 2, 30, "the first cycle's two reports")
        time.sleep(1.0)
        status = proc_status(pid)
        idle = {k: status.get(k, "?") for k in ("VmRSS", "RssAnon", "RssFile", "RssShmem", "VmHWM")}
        idle.update(self.rollup(pid))
        anon_first = self.anonymous(pid)
        totals = [r for r in rig.server.delivered("report")]

        # Busy: a new process cycling at interval 0, with the day's files and without them.
        rig.agent.kill(pid)
        path = rig.install.file("etc/config.xml")

        def set_config(tabelon_dir, rate):
            with open(path + ".new", "w") as f:
                f.write(config(tabelon_dir, rate))
            os.rename(path + ".new", path)

        set_config(day, "00")
        pid = self.start_agent()
        figures = {}
        for label, tabelon_dir, rate, measured in (
                ("with the sales files", day, "00", MEASURED_CYCLES),
                ("without the sales files", empty, "00", MEASURED_CYCLES),
                (SLEEPING, day, "1", SLEEPING_CYCLES)):
            set_config(tabelon_dir, rate)
            # Settle: the first cycle with the new configuration may be under way.
            base = len(rig.server.delivered("report"))
            self.wait(lambda: len(rig.server.delivered("report")) >= base + 2 * SETTLE_CYCLES, 60,
                      "cycles at the new interval")
            before_reports = len(rig.server.delivered("report"))
            run0 = self.schedstat_ns(pid)
            _own0, children0 = cpu_ticks(pid)
            t0 = time.monotonic()
            self.wait(lambda: len(rig.server.delivered("report")) >= before_reports + 2 * measured, 600,
                      "the measured cycles")
            cycles = (len(rig.server.delivered("report")) - before_reports) / 2
            elapsed = time.monotonic() - t0
            own = (self.schedstat_ns(pid) - run0) / 1e6 / cycles
            children = (cpu_ticks(pid)[1] - children0) * 1000 / TICK / cycles
            figures[label] = (own, children, elapsed * 1000 / cycles)

        # Idle again after those cycles: back to the default interval.
        set_config(day, "120")
        self.wait(self.quiet, 60, "the agent asleep")
        status = proc_status(pid)
        idle_after = {k: status.get(k, "?") for k in ("VmRSS", "RssAnon", "RssFile", "VmHWM")}
        idle_after.update(self.rollup(pid))
        anon_after = self.anonymous(pid)
        where = self.mappings(pid)

        with_files, without = figures["with the sales files"], figures["without the sales files"]
        print("\nFootprint of the agent (%s)" % RigCase.binary)
        print(f"  installation: two front offices, a Tabelon day of {DOCUMENTS} documents "
              f"({DOCUMENTS * LINES_PER_DOCUMENT} detail lines), a Pennick day of {PENNICK_ROWS} rows")
        print(f"  today's totals reported: " + ", ".join(
            sorted({f"store {r.get('store')}" for r in totals})))
        print(f"  idle resident memory: {idle['VmRSS']} (anonymous {idle['RssAnon']}, "
              f"file-backed {idle['RssFile']}, shared {idle['RssShmem']}); peak so far {idle['VmHWM']}")
        print(f"  of which its own (private) pages: {idle['Private']} kB; its proportional share (PSS), "
              f"the libraries' pages shared with other processes divided among them: {idle['Pss']} kB")
        print(f"  idle resident memory after {2 * MEASURED_CYCLES + SLEEPING_CYCLES + 3 * SETTLE_CYCLES}-odd busy cycles: {idle_after['VmRSS']} "
              f"(anonymous {idle_after['RssAnon']}, file-backed {idle_after['RssFile']}); peak {idle_after['VmHWM']}; "
              f"private {idle_after['Private']} kB, PSS {idle_after['Pss']} kB")
        for label, anon in (("after the first cycle", anon_first), ("after the busy cycles", anon_after)):
            print(f"  idle anonymous memory {label} (KiB): " + ", ".join(f"{k} {v}" for k, v in anon.items()))
        for label, (own, children, wall) in figures.items():
            print(f"  CPU per cycle {label}: agent {own:.1f} ms, its tools {children:.1f} ms "
                  f"(wall {wall:.0f} ms a cycle)")
        print(f"  sales-file reading: {with_files[0] - without[0]:.1f} ms of the agent's CPU per cycle")
        print(f"  giving the program's and libraries' pages back before each sleep and mapping them again: "
              f"{figures[SLEEPING][0] - with_files[0]:.1f} ms of the agent's CPU per cycle")
        print(f"  agent CPU per cycle outside the sales-file reading: {without[0]:.1f} ms (aim: under 50 ms)")
        print("  where the idle agent's resident memory lies (KiB): " +
              ", ".join(f"{name} {kib}" for name, kib in where[:12] if kib))
        rss_kib = int(idle["VmRSS"].split()[0]) if idle["VmRSS"] != "?" else 0
        print(f"  idle resident memory: {rss_kib / 1024:.2f} MiB (aim: under 4 MiB)")
        print(f"  idle PSS: {idle['Pss'] / 1024:.2f} MiB after the first cycle, {idle_after['Pss'] / 1024:.2f} MiB after "
              f"the busy cycles (aim: at most 2 MiB; the libraries' shared pages count by how many processes map them)")

    def quiet(self):
        """True once no report has come for two seconds (the agent sleeps)."""
        before = len(self.rig.server.delivered("report"))
        time.sleep(2.0)
        return len(self.rig.server.delivered("report")) == before

    @staticmethod
    def rollup(pid):
        """Proportional (Pss) and private (Private_Clean + Private_Dirty) resident KiB."""
        fields = {}
        for line in read_text(f"/proc/{pid}/smaps_rollup").splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                fields[parts[0][:-1]] = int(parts[1])
        return {"Pss": fields.get("Pss", 0), "Private": fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)}

    @staticmethod
    def anonymous(pid):
        """Anonymous resident KiB: the heap, libraries' data (written when they were loaded),
        other anonymous mappings, the stack."""
        out = {"heap": 0, "libraries' data": 0, "other anonymous": 0, "stack": 0}
        kind = None
        for line in read_text(f"/proc/{pid}/smaps").splitlines():
            parts = line.split()
            if parts and "-" in parts[0] and len(parts) >= 5 and not parts[0].endswith(":"):
                name = parts[5] if len(parts) > 5 else ""
                kind = ("heap" if name == "[heap]" else "stack" if name == "[stack]" else
                        "libraries' data" if name.startswith("/") else "other anonymous")
            elif parts and parts[0] == "Anonymous:" and kind:
                out[kind] += int(parts[1])
        return out

    @staticmethod
    def mappings(pid):
        """Resident KiB per mapped file (anonymous memory as "[anonymous]"), largest first."""
        out, name = {}, None
        for line in read_text(f"/proc/{pid}/smaps").splitlines():
            parts = line.split()
            if parts and "-" in parts[0] and len(parts) >= 5 and not parts[0].endswith(":"):
                name = os.path.basename(parts[5]) if len(parts) > 5 and parts[5].startswith("/") else (
                    parts[5] if len(parts) > 5 else "[anonymous]")
            elif parts and parts[0] == "Rss:":
                out[name] = out.get(name, 0) + int(parts[1])
        return sorted(out.items(), key=lambda kv: -kv[1])

    def schedstat_ns(self, pid):
        return int(read_text(f"/proc/{pid}/schedstat").split()[0])


def main(argv):
    args = argv[1:]
    if args and not args[0].startswith("-"):
        RigCase.binary = os.path.realpath(args.pop(0))
    if not RigCase.binary or not os.access(RigCase.binary, os.X_OK):
        print("usage: footprint.py PATH/quorvel-agent (a release build: make build)", file=sys.stderr)
        return 2
    problem = environment_problem()
    if problem:
        print(f"SKIP: the footprint benchmark needs private namespaces: {problem}")
        return SKIP
    import unittest
    result = unittest.TextTestRunner(verbosity=0).run(Footprint())
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
