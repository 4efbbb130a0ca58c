"""Point-of-sale data files as the agent reads them, for the end-to-end tests and the demo.

Tabelon keeps fixed-column text files (headers, details, footers) in
{dir}/files/data, one file per day or under fixed names, the day's date in
tblndata.000, and one binary file per open table in {dir}/temp. Pennick writes
one comma-separated sales file per day into {dir}/dados. Ostrel leaves a
financial report, a journal and check headers in {till_folder}/export/.
The helpers here write such files and compute what the agent derives from
them (instant-sales document keys), so tests state their expectations in the
files' own terms.
"""

import datetime
import hashlib
import os
import struct


def replace_file(path, data):
    """Writes data to path through a temporary name, so a reader sees the old or the new content."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


def today():
    return datetime.date.today()


def yymmdd(day=None):
    return (day or today()).strftime("%y%m%d")


def fixed_columns(fields, end="\n"):
    """A line with each text of {column: text} starting at its column (counted from 0), blanks between."""
    line = ""
    for col in sorted(fields):
        line = line.ljust(col) + fields[col]
    return line + end


# ---------------------------------------------------------------- Tabelon


def tabelon_header(number, doc_type="1", state="F", end="\n"):
    """A document header: number in columns 0-8, type at 57, state at 94."""
    return fixed_columns({0: f"{number:>9}", 10: "HDR", 57: doc_type, 60: "TABLE", 94: state, 96: "X"}, end)


def tabelon_detail(number, quantity, price, discount="0", offer="0", vat="23", operation="1", item="ITEM",
                   end="\n"):
    """A detail line: number 0-8, operation 13, quantity 47-54, price 55-66, discount 67-78,
    offer 79-90, VAT rate 91-96."""
    return fixed_columns({0: f"{number:>9}", 13: operation, 16: f"{item:<30}", 47: f"{quantity:>8}",
                          55: f"{price:>12}", 67: f"{discount:>12}", 79: f"{offer:>12}", 91: f"{vat:>6}"}, end)


def tabelon_footer(number, text, end="\n"):
    return fixed_columns({0: f"{number:>9}", 10: text}, end)


def tabelon_document_key(header, details, footers):
    """The instant-sales cache key of a document: header without its last byte, footers
    without line breaks, MD5 of the details."""
    return (header[:-1] + "".join(footers).replace("\r", "").replace("\n", "")
            + hashlib.md5("".join(details).encode("latin-1")).hexdigest())


def tabelon_open_table(amount):
    """An open-table file of 300 bytes holding amount as a little-endian double at byte 156."""
    data = bytearray(300)
    data[156:164] = struct.pack("<d", amount)
    return bytes(data)


def tabelon_day_file(day=None):
    """The content of tblndata.000: the day written month/day/year."""
    d = day or today()
    return f"{d.month:02d}/{d.day:02d}/{d.year}\n"


def tabelon_cache_name(day=None):
    d = day or today()
    return f".tabelon_instant_sales_cache_{d.year}{d.month:02d}{d.day:02d}"


class TabelonStore:
    """A Tabelon installation: write(documents) lays its data files out.

    documents: [(number, header kwargs, [detail kwargs], [footer texts])].
    dated=True uses the day's names (c/d/r{yymmdd}.000), else the fixed ones."""

    def __init__(self, path, dated=False):
        self.path = path
        self.data = os.path.join(path, "files", "data")
        self.temp = os.path.join(path, "temp")
        self.dated = dated
        os.makedirs(self.data, exist_ok=True)
        os.makedirs(self.temp, exist_ok=True)

    def names(self):
        if self.dated:
            d = yymmdd()
            return f"c{d}.000", f"d{d}.000", f"r{d}.000"
        return "fdocheader.000", "fdocdetail.000", "fdocfooter.000"

    def write(self, documents, day_file=True):
        """Writes the three files; returns [(header, details, footers)] as written."""
        out = []
        for number, header_kw, details_kw, footer_texts in documents:
            header = tabelon_header(number, **header_kw)
            details = [tabelon_detail(number, **kw) for kw in details_kw]
            footers = [tabelon_footer(number, t) for t in footer_texts]
            out.append((header, details, footers))
        h, d, f = self.names()
        # Headers last: an agent reading meanwhile finds every document it sees complete.
        self._write(d, "".join("".join(doc[1]) for doc in out))
        self._write(f, "".join("".join(doc[2]) for doc in out))
        self._write(h, "".join(doc[0] for doc in out))
        if day_file:
            self._write("tblndata.000", tabelon_day_file())
        return out

    def write_locals(self, tables):
        """tblntloc.000 with one location line ("4096") excluding the table list text."""
        self._write("tblntloc.000", fixed_columns({0: "LOC", 10: "4096", 47: f"{tables:<32}", 80: "END"}))

    def open_table(self, number, amount):
        with open(os.path.join(self.temp, f"tbln{number:04d}.000"), "wb") as f:
            f.write(tabelon_open_table(amount))

    def _write(self, name, text):
        replace_file(os.path.join(self.data, name), text.encode("latin-1"))


def tabelon_upload_body(documents):
    """The instant-sales body of these documents (no cashier section)."""
    return ("HEADERS\n" + "".join(h[:-1] + "\n" for h, _, _ in documents)
            + "DETAILS\n" + "".join("".join(d) for _, d, _ in documents)
            + "FOOTERS\n" + "".join("".join(f) for _, _, f in documents))


# ---------------------------------------------------------------- Pennick


def pennick_row(key, value, movement="1", fields=17, end="\r\n"):
    """A sales row: value (hundredths) in field 5 and movement type in field 14 for rows of
    17 fields or more, fields 4 and 13 for shorter ones; the key is field 0."""
    cells = [f"c{i}" for i in range(fields)]
    cells[0] = key
    value_at, type_at = (5, 14) if fields >= 17 else (4, 13)
    cells[value_at] = str(value)
    cells[type_at] = movement
    return ",".join(cells) + end


def pennick_file_name(day=None):
    return f"2{yymmdd(day)}.CSV"


def pennick_cache_name(day=None):
    return f".pennick_instant_sales_cache_20{yymmdd(day)}"


def write_pennick(path, rows, day=None, append=False):
    """Writes (or appends) rows to {path}/dados/2{yymmdd}.CSV; returns its path."""
    dados = os.path.join(path, "dados")
    os.makedirs(dados, exist_ok=True)
    p = os.path.join(dados, pennick_file_name(day))
    old = b""
    if append:
        with open(p, "rb") as f:
            old = f.read()
    replace_file(p, old + "".join(rows).encode("latin-1"))
    return p


# ---------------------------------------------------------------- Ostrel


def write_ostrel(till, gross, end="\r\n"):
    """An Ostrel export folder with a journal, check headers and a financial report whose
    quoted "Gross Sales" line carries gross; returns the export folder."""
    export = os.path.join(till, "export")
    os.makedirs(export, exist_ok=True)
    files = {
        "journal.txt": "J,1,open\r\nJ,2,close\r\n",
        "checkheaders.txt": "C,1,table 4\r\n",
        "financialrptz1.txt": f'1,x,"Net Sales",y,999.00{end}3,x,"Gross Sales",y,{gross}{end}',
    }
    for name, text in files.items():
        with open(os.path.join(export, name), "wb") as f:
            f.write(text.encode("latin-1"))
    return export
