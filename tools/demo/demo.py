#!/usr/bin/env python3
"""A short life of the real quorvel-agent, told as it happens.

    sudo python3 tools/demo/demo.py build/quorvel-agent [build/quorvel-config]      (or: make demo)

It lays out a demo installation in a temporary directory (a configuration
with a Tabelon and a Pennick front office, their sales files of today, a
bin/run_client.sh that records its runs, an authentication key file), starts
the bundled reference server (tools/reference_server) and runs the unmodified
agent in the end-to-end tests' private world (tools/qvharness): mount,
network and pid namespaces whose only network is loopback, with a DNS
responder that answers every name with a loopback address, so the
connectivity check, server discovery and every request stay on this machine.

Over a handful of 2-second cycles the server answers the first report with
"RUN", goes down for a cycle (the reports are spooled) and comes back (the
spool is delivered). Then it prints the reports received, today's totals, the
instant-sales uploads, the client runs with their environment and the agent
log, and last what `quorvel-config status` (built next to the agent) says
about the installation while the agent still runs; then it removes
everything it made and exits 0 (1 when a step did not happen in time, 2 when
the machine can't make the namespaces: it needs root).
"""

import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from qvharness import pos_files  # noqa: E402
from qvharness.common import HarnessError, read_json_lines, wait_for  # noqa: E402
from qvharness.config import config_xml, tray  # noqa: E402
from qvharness.installation import ROOT  # noqa: E402
from qvharness.namespace import environment_problem  # noqa: E402
from qvharness.peers import PROBE_ADDRESS, request_fields  # noqa: E402
from qvharness.rig import Rig  # noqa: E402

# The agent finds its server (acme.{service domain}) at 127.0.0.1; every other
# name is PROBE_ADDRESS, so the connectivity probes stay up during the outage.
STEP_TIMEOUT = 30
SECRET_FIELDS = {"passwd", "auth_key", "RSYNC_PASSWORD"}

# Today's Tabelon documents: 101 and 102 count, 103 was cancelled (state T).
TABELON_DOCUMENTS = [
    (101, {}, [dict(quantity="2", price="1.20", item="ESPRESSO"), dict(quantity="1", price="3.50", item="TOAST")],
     ["PAY CASH 5.90"]),
    (102, {}, [dict(quantity="2", price="12.50", discount="1.00", item="LUNCH MENU"),
               dict(quantity="2", price="2.00", item="WATER")], ["PAY CARD 27.00"]),
    (103, {"state": "T"}, [dict(quantity="1", price="9.90", item="DESSERT")], ["CANCELLED"]),
]
TABELON_TOTAL = "32.9"
# Today's Pennick rows (hundredths); movement 7 does not count, keys beginning with Z go up as instant sales.
PENNICK_ROWS = [("Z0001", 1250, "1"), ("Z0002", 3000, "1"), ("A0003", 800, "7"), ("Z0004", 300, "1")]
PENNICK_TOTAL = "45.5"


class DemoFailed(Exception):
    pass


def say(text=""):
    print(text, flush=True)


def indent(text, pad="    "):
    return "".join(pad + line + "\n" for line in text.splitlines()) if text else pad + "(empty)\n"


def shown(name, value):
    if name in SECRET_FIELDS:
        return f"(hidden, {len(value)} characters)"
    return repr(value) if value != value.strip() or "\n" in value or value == "" else value


# ---------------------------------------------------------------- the installation


def lay_out(rig):
    """Point-of-sale files, configuration and key files; returns the front offices' descriptions."""
    w = rig.workdir
    tabelon = pos_files.TabelonStore(os.path.join(w, "pos", "tabelon"), dated=True)
    tabelon.write(TABELON_DOCUMENTS)
    pennick = os.path.join(w, "pos", "pennick")
    pos_files.write_pennick(pennick, [pos_files.pennick_row(k, v, movement=m) for k, v, m in PENNICK_ROWS])
    fos = [
        {"type": "QV::Client::Tabelon", "active": "1", "dir": tabelon.path, "use_instant_sales": "1",
         "quorvel": {"company": "acme", "store": "1", "login": "bistro", "passwd": "demo-pw-1",
                     "host": "shop.acme.example", "extra_id": "bistro-main"}},
        {"type": "QV::Client::Integrators::Pennick", "active": "1", "dir": pennick, "use_instant_sales": "1",
         "quorvel": {"company": "acme", "store": "2", "login": "kiosk", "passwd": "demo-pw-2",
                     "host": "shop.acme.example"}},
    ]
    config = config_xml(tray(rsync_passwd="demo-sync"), fos)
    rig.install.write_config(config)
    rig.install.write("bin/.auth_acme_1.key", "demo-key-store-1\n", 0o600)
    rig.install.write("bin/.auth_acme_2.key", "demo-key-store-2\n", 0o600)
    d = pos_files.yymmdd()
    return config, [
        ("1", "Tabelon", f"{tabelon.data}/c{d}.000, d{d}.000, r{d}.000: 3 documents, 103 cancelled",
         TABELON_TOTAL),
        ("2", "Pennick", f"{pennick}/dados/{pos_files.pennick_file_name()}: 4 rows, one of movement 7",
         PENNICK_TOTAL),
    ]


# ---------------------------------------------------------------- the story


def step(what, predicate, timeout=STEP_TIMEOUT):
    value = wait_for(predicate, timeout)
    if not value:
        raise DemoFailed(f"timed out after {timeout}s waiting for {what}")
    return value


def run_story(rig):
    """Drives the server through its day; returns the outage's spool file names."""
    reports = lambda: rig.server.records(kind="report")  # noqa: E731
    say("The agent started; it detached at once. Waiting for the server's \"RUN\" to start the client job...")
    step("the RUN answer's client run", rig.client_job.runs)
    step("the next cycle's reports", lambda: len(reports()) >= 4)
    say("The server goes down for a cycle...")
    rig.server.down()
    step("the spooled reports of both front offices", lambda: len(rig.install.spool_files()) >= 2)
    spooled = rig.install.spool_files()
    say(f"  spooled: {', '.join(spooled)}")
    say("The server comes back...")
    rig.server.down(False)
    step("the spool's delivery", lambda: rig.install.spool_files() == [] and len(rig.server.records(kind="repost")) >= 2)
    n = len(reports())
    step("a quiet cycle", lambda: len(reports()) >= n + 2)
    # Stop between passes, so the log shows whole ones.
    step("the end of a pass", lambda: rig.install.log_tray().endswith("Server returned: 200 - OK - OK\n")
         and rig.install.log_tray().count("Trayapp version") == len(reports()) + len(spooled))
    say("Done; here is what happened.")
    return spooled


# ---------------------------------------------------------------- the account


def account(rig, config, stores, spooled, config_tool):
    say()
    say("=" * 78)
    say("CONFIGURATION (etc/config.xml)")
    say(indent(config.rstrip("\n")))

    say("REQUESTS THE REFERENCE SERVER RECEIVED")
    records = rig.server.records()
    for r in records:
        reply = r.get("reply", {})
        fields = dict(request_fields(r))
        what = {"report": f"today_total={shown('today_total', fields.get('today_total', ''))}",
                "repost": "a spooled status string",
                "instant_sales": f"{fields.get('fo_type', '').split('::')[-1]} upload"}.get(r["kind"],
                                                                                         r.get("target", ""))
        say(f"  #{r['n']:<3} {r['kind']:13} store {fields.get('store', '-'):3} {what:28} "
            f"-> {reply.get('status')} {reply.get('reason')} {reply.get('body', '')!r}")
    for kind, note in (("report", "the status report"), ("repost", "no today_total and no mac_addr")):
        first = next((r for r in records if r["kind"] == kind), None)
        if first:
            say(f"  The fields of #{first['n']} ({note}):")
            for name, value in request_fields(first):
                say(f"      {name:13} {shown(name, value)}")
    down = [r for r in read_json_lines(rig.server.log) if r.get("event") in ("down", "up")]
    say(f"  The server went {' and '.join(r['event'] for r in down)}: the reports of that cycle never arrived;")
    say(f"  they were spooled as {', '.join('bin/' + s for s in spooled)} and came afterwards as reposts.")
    probes = len(rig.server.records(event="connect"))
    say(f"  Besides: {probes} bare connections of the connectivity check to {PROBE_ADDRESS}:80.")
    say()

    say("TODAY'S TOTALS")
    last = {}
    for r in rig.server.records(kind="report"):
        fields = dict(request_fields(r))
        last[fields.get("store")] = fields.get("today_total")
    for store, family, files, expected in stores:
        got = last.get(store)
        check = "as the files say" if got == expected else f"the files say {expected}!"
        say(f"  store {store} ({family}): {got}  ({check})")
        say(f"      {files}")
    say()

    say("INSTANT SALES")
    uploads = rig.server.records(kind="instant_sales")
    if not uploads:
        say("  none")
    seen = {}
    for r in uploads:
        fields = dict(request_fields(r))
        body = fields.get("instant_sales", "")
        again = f" (the same as #{seen[body]})" if body in seen else ""
        seen.setdefault(body, r["n"])
        reply = r.get("reply", {})
        say(f"  #{r['n']} store {fields.get('store')} {fields.get('fo_type')}: answered {reply.get('status')} "
            f"{reply.get('reason')}{again}")
        if not again:
            say(indent(body.rstrip("\n"), "      | ").rstrip("\n"))
    if len(seen) < len(uploads):
        say("  Each integrator's first upload of a process removes the other integrator's cache of the day,\n"
            "  so with a Tabelon and a Pennick front office one of them sends its day once more.")
    caches = sorted(n for n in os.listdir(rig.start_dir) if "instant_sales_cache" in n)
    if caches:
        say(f"  Cache files in the start directory: {', '.join(caches)}")
    say()

    say(f"CLIENT RUNS ({ROOT}/bin/run_client.sh)")
    runs = rig.client_job.runs()
    if not runs:
        say("  none")
    for i, run in enumerate(runs, 1):
        say(f"  run {i}: in {run.get('cwd')}")
        for name in ("QUOR_PROCESS_LIST", "CLIENT_RUN_MANUAL", "QUORVEL_SERVER", "QUORVEL_SERVER_PORT",
                     "QUOR_RSYNC_SERVER", "QUOR_RSYNC_PORT", "RSYNC_PASSWORD"):
            say(f"      {name}={shown(name, run.get(name, '(unset)'))}")
    say()

    say("NAMES THE AGENT LOOKED UP (all answered with loopback addresses)")
    answers = {}
    for q in rig.dns.queries():
        if q.get("type") == "A":
            answers[q["name"]] = q.get("answer")
    for name, address in sorted(answers.items()):
        say(f"  {name} -> {address}")
    say()

    say(f"AGENT LOG ({ROOT}/log_tray.txt)")
    say(indent(rig.install.log_tray().rstrip("\n")))
    say(f"NETWORK TRACE OF THE LAST CYCLE ({ROOT}/log_network.txt)")
    say(indent(rig.install.log_network().rstrip("\n")))

    say(f"quorvel-config status, run in {ROOT}/bin while the agent still runs")
    bin_dir = rig.install.file("bin")  # nsenter opens the directory by its path outside
    status = rig.ns.run([rig.ns.copy_in(config_tool), "status"], cwd=bin_dir, env=rig.ns.env())
    say(indent(status.stdout.decode("utf-8", "replace").rstrip("\n")).rstrip("\n"))
    say(f"    (exit status {status.returncode}: 0 healthy, 1 degraded, 2 not running)")
    say("=" * 78)


# ---------------------------------------------------------------- main


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: demo.py PATH/quorvel-agent [PATH/quorvel-config]", file=sys.stderr)
        return 2
    binary = argv[1]
    config_tool = argv[2] if len(argv) == 3 else os.path.join(os.path.dirname(binary), "quorvel-config")
    for program, what in ((binary, "agent binary"), (config_tool, "quorvel-config")):
        if not os.access(program, os.X_OK):
            print(f"demo: no {what} at {program} (make build makes it)", file=sys.stderr)
            return 2
    problem = environment_problem()
    if problem:
        print(f"demo: the agent runs only inside private namespaces here, and {problem}", file=sys.stderr)
        return 2
    t0 = time.monotonic()
    rig = Rig(binary, prefix="qv-demo-")
    failed = None
    try:
        config, stores = lay_out(rig)
        say(f"Demo installation in {rig.workdir} (the agent sees it as {ROOT}).")
        rig.ns.start()
        rig.start_peers(split=True, script={"report": ["RUN", "OK"]})
        started = rig.agent.start()
        if started.returncode != 0:
            raise DemoFailed(f"the agent's start ended with {started.returncode}: {started.stderr}")
        spooled = []
        try:
            spooled = run_story(rig)
        except DemoFailed as e:
            failed = e
        account(rig, config, stores, spooled, config_tool)
    except (DemoFailed, HarnessError) as e:
        failed = e
    finally:
        left = rig.close()
    if left:
        failed = failed or DemoFailed(f"processes left running: {left}")
    if failed:
        print(f"demo failed: {failed}", file=sys.stderr)
        return 1
    say(f"The namespace is gone and {rig.workdir} removed; {time.monotonic() - t0:.0f} seconds in all.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
