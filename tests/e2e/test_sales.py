#!/usr/bin/env python3
"""End-to-end: today's total of each integrator family as the status report
carries it (Tabelon fixed-column files with open tables, Pennick CSV, Ostrel's
financial report, a command-based type with its program at the fixed path
inside the namespace, a type without a handler), and the instant-sales upload:
each document or row goes up once and only once, again after a refused post,
and not again after a restart.

Run through test_agent.py (see its text).
"""

import base64
import datetime
import os
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

from agent_case import AgentCase, main  # noqa: E402
from qvharness import pos_files  # noqa: E402
from qvharness.common import read_text  # noqa: E402
from qvharness.config import config_xml, frontoffice, tray  # noqa: E402
from qvharness.peers import request_fields  # noqa: E402

ISALES_LINE = "Processing INstant Sales\n"


def identity(store):
    return {"company": "acme", "store": store, "login": f"shop{store}", "passwd": "pw", "host": "shop.acme.example"}


def sales_frontoffice(fo_type, store, **extra):
    fo = frontoffice(type=fo_type, quorvel=identity(store))
    fo.update(extra)
    return fo


def b64_lines(data):
    """Base64 in lines of 76 characters, each ended by a line feed."""
    text = base64.b64encode(data).decode()
    return "".join(text[i:i + 76] + "\n" for i in range(0, len(text), 76))


# Three Tabelon documents: 101 counts (18 + 5), 102 is of type 4 and 103 in state T, so
# neither counts; 101 also has a line whose operation is not 1.
TABELON_DOCUMENTS = [
    (101, {}, [dict(quantity="2", price="10.50", discount="0.50", offer="1", vat="20"),
               dict(quantity="1", price="5", vat="20", item="WATER"),
               dict(quantity="9", price="99", operation="0")], ["PAY CASH 23.00"]),
    (102, {"doc_type": "4"}, [dict(quantity="3", price="100")], ["PAY CARD 300.00"]),
    (103, {"state": "T"}, [dict(quantity="1", price="50")], ["PAY CASH 50.00"]),
]


class TotalsTest(AgentCase):
    def test_todays_total_of_each_integrator_family(self):
        rig = self.make_rig()
        w = rig.workdir
        tabelon = pos_files.TabelonStore(os.path.join(w, "tabelon"), dated=True)
        tabelon.write(TABELON_DOCUMENTS, day_file=False)
        tabelon.write_locals("1:3")
        tabelon.open_table(7, 15.5)   # counted
        tabelon.open_table(2, 100.0)  # table 2 is excluded by the locals file
        pennick = os.path.join(w, "pennick")
        yesterday = pos_files.today() - datetime.timedelta(days=1)
        pos_files.write_pennick(pennick, [pos_files.pennick_row("A1", 99900)], day=yesterday)
        pos_files.write_pennick(pennick, [
            pos_files.pennick_row("A1", 1250),                # 12.50
            pos_files.pennick_row("A2", 5000, movement="7"),  # a movement that does not count
            pos_files.pennick_row("A3", 300, fields=15),      # short row: fields 4 and 13
        ])
        ostrel_till = os.path.join(w, "ostrel")
        export = pos_files.write_ostrel(ostrel_till, "1500.00")
        rig.ns.place_file("/root/Quorvel/bin/pos_today_sales", "#!/bin/sh\nprintf '1234.56\\n'\n", 0o755)

        fos = [
            sales_frontoffice("QV::Client::Tabelon", "T", dir=tabelon.path, use_open_tables="1"),
            sales_frontoffice("QV::Client::Integrators::Pennick", "P", dir=pennick),
            sales_frontoffice("QV::Client::Integrators::Ostrel", "O", till_folder=ostrel_till),
            sales_frontoffice("QV::Client::Integrators::Merrow", "M"),
            sales_frontoffice("QV::Client::Integrators::Umbrix", "U"),  # its program is not installed
            sales_frontoffice("QV::Client::Nowhere", "X"),
        ]
        self.start_world(config_xml(tray(), fos), rig)
        self.wait(lambda: len(self.first_reports()) == len(fos), 35, "a report of every front office")

        totals = {store: fields.get("today_total") for store, fields in self.first_reports().items()}
        expected = {"T": "38.5", "P": "15.5", "O": "1500.00\r\n", "M": "1234.56", "U": "0", "X": "0"}
        self.assertEqual(totals, expected, self.context())
        self.assertIn("Today total: 38.5 (127.0.0.1:80)\n", rig.install.log_tray())

        # Ostrel: journal and check headers archived, the report read and deleted.
        left = sorted(os.listdir(export))
        self.assertEqual(len(left), 2, left)
        self.assertRegex(left[0], r"\Ac\.\d+\Z")
        self.assertEqual(left[1], "j." + left[0][2:])
        self.assertEqual(rig.install.read("log_error.txt"),
                         "ERROR IN today_total - &QV::Client::TrayApp::QV__Client__Nowhere:\n"
                         "Undefined subroutine &QV::Client::TrayApp::QV__Client__Nowhere__today_sells called\n\n")


class InstantSalesTest(AgentCase):
    def wait_first_report(self):
        """The first report, which comes after the pass's upload."""
        self.wait(lambda: self.rig.server.records(kind="report"), 25, "the first report")

    def uploads(self):
        return [dict(request_fields(r)) | {"reply": r["reply"]} for r in self.rig.server.records(kind="instant_sales")]

    def test_tabelon_documents_go_up_once_and_again_only_after_a_refusal(self):
        rig = self.make_rig()
        store = pos_files.TabelonStore(os.path.join(rig.workdir, "tabelon"))
        documents = store.write(TABELON_DOCUMENTS)
        fo = sales_frontoffice("QV::Client::Tabelon", "T", dir=store.path, use_instant_sales="1")
        fo["quorvel"]["extra_id"] = "X-7"
        refused = {"status": 500, "reason": "Internal Server Error", "body": "try later"}
        self.start_world(config_xml(tray(), [fo]), rig, script={"instant_sales": [refused, "OK"]})
        self.wait_first_report()
        self.assertIn(ISALES_LINE, rig.install.log_tray(), self.context())

        self.wait(lambda: len(rig.server.records(kind="report")) >= 4, 20, "four cycles")
        uploads = self.uploads()
        self.assertEqual([u["reply"]["status"] for u in uploads], [500, 200],
                         "refused, sent again, then nothing more" + self.context())
        body = pos_files.tabelon_upload_body(documents)
        expected_fields = ["company", "store", "login", "passwd", "host", "fo_type", "extra_id", "map_sale_locals",
                           "instant_sales"]
        for u in uploads:
            self.assertEqual([k for k in u if k != "reply"], expected_fields)
            self.assertEqual((u["company"], u["store"], u["login"], u["passwd"], u["host"], u["fo_type"]),
                             ("acme", "T", "shopT", "pw", "shop.acme.example", "QV::Client::Tabelon"))
            self.assertEqual(u["extra_id"], b64_lines(b"X-7"))
            self.assertEqual(u["map_sale_locals"], b64_lines(b"$VAR1 = [];\n"))
            self.assertEqual(u["instant_sales"], body)
        cache = os.path.join(rig.start_dir, pos_files.tabelon_cache_name())
        keys = [pos_files.tabelon_document_key(*doc) + "\n" for doc in documents]
        self.assertEqual(read_text(cache), "".join(keys), "the accepted documents' keys, once")
        # The upload's snapshot of the day's files, in the namespace's own /tmp.
        r = rig.ns.run(["ls", "/tmp/isales"], env=rig.ns.env())
        self.assertEqual(r.stdout.decode().split(), ["fdocdetail.000", "fdocfooter.000", "fdocheader.000"])

        # A new document of the day goes up alone, once.
        documents += store.write(TABELON_DOCUMENTS + [(104, {}, [dict(quantity="1", price="7")], ["PAY CASH 7"])])[3:]
        self.wait(lambda: len(self.uploads()) >= 3, 15, "the new document's upload")
        n = len(rig.server.records(kind="report"))
        self.wait(lambda: len(rig.server.records(kind="report")) >= n + 2, 15, "two more cycles")
        uploads = self.uploads()
        self.assertEqual(len(uploads), 3, self.context())
        self.assertEqual(uploads[2]["instant_sales"], pos_files.tabelon_upload_body(documents[3:]))
        self.assertEqual(read_text(cache), "".join(keys) + pos_files.tabelon_document_key(*documents[3]) + "\n")

    def test_pennick_rows_go_up_once_also_across_a_restart(self):
        rig = self.make_rig()
        pennick = os.path.join(rig.workdir, "pennick")
        rows = [pos_files.pennick_row("Z100", 1000), pos_files.pennick_row("A100", 500),
                pos_files.pennick_row("z100", 700), pos_files.pennick_row("Z100", 300, movement="7")]
        pos_files.write_pennick(pennick, rows)
        fo = sales_frontoffice("QV::Client::Integrators::Pennick", "P", dir=pennick, use_instant_sales="1")
        self.start_world(config_xml(tray(), [fo]), rig)
        self.wait_first_report()
        self.assertTrue(self.uploads(), "the upload comes before the report" + self.context())

        name = pos_files.pennick_file_name()
        # Keys beginning with Z or z go up; a key on two lines sends both and is noted once.
        self.assertEqual(self.uploads()[0]["instant_sales"], f"#{name}#" + rows[0] + rows[2] + rows[3])
        cache = os.path.join(rig.start_dir, pos_files.pennick_cache_name())
        self.wait(lambda: sorted(read_text(cache).splitlines()) == ["Z100", "z100"], 5, "the cache")
        self.wait(lambda: len(rig.server.records(kind="report")) >= 3, 15, "three cycles")
        self.assertEqual(len(self.uploads()), 1, self.context())

        # After a restart the day's cache still holds: nothing goes up again but the new row.
        # The kill comes right after a report, which follows the pass's upload.
        n = len(rig.server.records(kind="report"))
        self.wait(lambda: len(rig.server.records(kind="report")) > n, 10, "a report")
        self.assertTrue(rig.agent.kill(), "the agent is killed" + self.context())
        new_row = pos_files.pennick_row("Z200", 2500)
        pos_files.write_pennick(pennick, [new_row], append=True)
        n = len(rig.server.records(kind="report"))
        self.assertEqual(rig.agent.start().returncode, 0)
        self.wait(lambda: len(rig.server.records(kind="report")) >= n + 3, 20, "three cycles after the restart")
        uploads = self.uploads()
        self.assertEqual([u["instant_sales"] for u in uploads[1:]], [f"#{name}#" + new_row], self.context())
        self.assertEqual(sorted(read_text(cache).splitlines()), ["Z100", "Z200", "z100"])
        totals = [dict(request_fields(r))["today_total"] for r in rig.server.records(kind="report")]
        self.assertEqual((totals[0], totals[-1]), ("22", "47"), "the total counts the same rows")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
