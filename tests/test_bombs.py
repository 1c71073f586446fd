"""Files that expand: workbooks a few hundred KB on disk that unpack into
millions of cells or strings, CSV of nothing but separators or blank lines,
a workbook of 10,000 sheets.  Each is read in a process of its own, by the
reader every tool uses and by the check a server runs on an upload (and,
for hand-ins, by tools/grade itself), and must be refused in one short line
within a few seconds and well under 200 MB."""

import json
import os
import subprocess
import sys
import zipfile

import pytest

from support.sets import write_set
from probe import ROOT
from support.tools import load
from support.web import instructor, process  # noqa: F401 (process: a fixture)

MOST_MB = 200
MOST_S = 5              # on an idle machine: times the load (support.tools.load)

TYPES = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">\
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>\
<Default Extension="xml" ContentType="application/xml"/>\
<Override PartName="/xl/workbook.xml" \
ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>\
</Types>"""
ROOT_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">\
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/\
relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>"""
REL = ('<Relationship Id="rId%d" Type="http://schemas.openxmlformats.org/officeDocument/'
       '2006/relationships/%s" Target="%s"/>')
MAIN = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
R = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'


def workbook(path, sheet, sheets=1, strings=None):
    """A workbook as a spreadsheet lays it out: `sheet` (an iterable of XML
    text) is each sheet's sheetData, `strings` the shared strings' <si>."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", TYPES)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml", '<?xml version="1.0"?><workbook %s %s><sheets>%s'
                   '</sheets></workbook>' % (MAIN, R, "".join(
                       '<sheet name="Sheet%d" sheetId="%d" r:id="rId%d"/>' % (n, n, n)
                       for n in range(1, sheets + 1))))
        links = [REL % (n, "worksheet", "worksheets/sheet%d.xml" % n)
                 for n in range(1, sheets + 1)]
        if strings is not None:
            links.append(REL % (sheets + 1, "sharedStrings", "sharedStrings.xml"))
        z.writestr("xl/_rels/workbook.xml.rels", '<?xml version="1.0"?><Relationships '
                   'xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '%s</Relationships>' % "".join(links))
        for n in range(1, sheets + 1):
            with z.open("xl/worksheets/sheet%d.xml" % n, "w", force_zip64=False) as f:
                f.write(('<?xml version="1.0"?><worksheet %s><dimension ref="A1:B2"/>'
                         '<sheetData>' % MAIN).encode())
                for part in (sheet() if n == 1 else [header()]):
                    f.write(part.encode())
                f.write(b"</sheetData></worksheet>")
        if strings is not None:
            with z.open("xl/sharedStrings.xml", "w") as f:
                f.write(('<?xml version="1.0"?><sst %s count="1" uniqueCount="1">'
                         % MAIN).encode())
                for part in strings():
                    f.write(part.encode())
                f.write(b"</sst>")


def header():
    return '<row r="1"><c r="A1" t="inlineStr"><is><t>id</t></is></c></row>'


def last_column():           # every row's one cell in column XFD: 16,384 cells a row
    yield header()
    for start in range(2, 40002, 1000):
        yield "".join('<row r="%d"><c r="XFD%d" t="inlineStr"><is><t>x</t></is></c></row>'
                      % (n, n) for n in range(start, start + 1000))


def wide_rows():             # within the columns, but 2,000 cells a row once padded
    yield header()
    for start in range(2, 100002, 1000):
        yield "".join('<row r="%d"><c r="BXX%d"><v>1</v></c></row>' % (n, n)
                      for n in range(start, start + 1000))


def empty_cells():           # 200 MB of <c/>, 1,000 to a row
    yield header()
    row = "<row>" + "<c/>" * 1000 + "</row>"
    for _ in range(500):
        yield row * 100


def one_long_row():          # empty cells without end in one row
    yield '<row r="1">'
    for _ in range(2000):
        yield "<c/>" * 10000
    yield "</row>"


def uses_strings():
    yield '<row r="1"><c r="A1" t="s"><v>0</v></c></row>'


def ten_million_strings():
    for _ in range(1000):
        yield "<si><t>x</t></si>" * 10000


def empty_rows():             # a million rows without a cell
    yield header()
    for start in range(2, 1000002, 1000):
        yield "".join('<row r="%d"/>' % n for n in range(start, start + 1000))


def bomb(kind, path):
    """The file of a bomb, written at `path`."""
    if kind == "commas":
        with open(path, "w") as f:
            f.write("," * (63 << 20) + "\nid\nada\n")
    elif kind == "blank-lines":
        with open(path, "w") as f:
            f.write("id,answer\n" + "\n" * (60 << 20) + "ada,x\n")
    elif kind == "blank-rows":             # fewer lines than the bound, each a row
        with open(path, "w") as f:
            f.write("id,answer\n" + ",\n" * 1900000 + "ada,x\n")
    elif kind == "sheets":
        workbook(path, lambda: [header()], sheets=10000)
    elif kind == "strings":
        workbook(path, uses_strings, strings=ten_million_strings)
    else:
        workbook(path, {"last-column": last_column, "wide-rows": wide_rows,
                        "empty-cells": empty_cells, "one-long-row": one_long_row,
                        "empty-rows": empty_rows}[kind])
    return path


CHILD = """
import json, sys, time
from course import errors
from course.tables import table
path, sheet = sys.argv[1], sys.argv[2] or None
said = {}
for how in ("load", "check"):
    begun = time.monotonic()
    try:
        if how == "load":
            table.load(path, sheet=sheet)
        else:
            table.check(path, open(path, "rb").read())
        said[how] = None
    except errors.Refused as e:
        said[how] = str(e)
    said[how + "_s"] = time.monotonic() - begun
said["peak_mb"] = next(int(l.split()[1]) for l in open("/proc/self/status")
                      if l.startswith("VmHWM:")) / 1024     # this program's, not its parent's
print(json.dumps(said))
"""

# The peak of a child alone: a process forked from a large one starts with
# that one's peak (ru_maxrss survives exec), so a small one forks it.
WATCH = """
import resource, subprocess, sys
proc = subprocess.run(sys.argv[1:], capture_output=True, text=True, timeout=60)
sys.stderr.write(proc.stderr)
print(proc.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024)
"""


@pytest.mark.parametrize("kind, name, sheet, said", [
    ("last-column", "r.xlsx", None, "row 2: a cell in column XFD, past column BXX"),
    ("wide-rows", "r.xlsx", None, "over 2000000 cells"),
    ("empty-cells", "r.xlsx", None, "over 2000000 cells"),
    ("one-long-row", "r.xlsx", None, "row 1: a cell in column BXY, past column BXX"),
    ("strings", "r.xlsx", None, "over 1000000 shared strings"),
    ("sheets", "r.xlsx", "missing", "over 256 sheets"),
    ("commas", "r.csv", None, "over 10000000 fields"),
    ("blank-lines", "r.csv", None, "over 2000000 lines"),
    ("blank-rows", "r.csv", None, "line 100003: over 100000 more rows with nothing in them"),
    ("empty-rows", "r.xlsx", None, "row 100003: over 100000 more rows with nothing in them"),
])
def test_a_bomb_is_refused_small_and_soon(tmp_path, kind, name, sheet, said):
    path = bomb(kind, tmp_path / name)
    assert os.path.getsize(path) < (64 << 20)
    proc = subprocess.run([sys.executable, "-c", CHILD, str(path), sheet or ""],
                          capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=str(ROOT / "tools")))
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    for how in ("load", "check"):
        text = got[how]
        assert text is not None and text.startswith(str(path) + ": ") and said in text, got
        assert "\n" not in text and len(text) < 300, text
        assert got[how + "_s"] < MOST_S * load(), got
    assert got["peak_mb"] < MOST_MB, got


@pytest.mark.parametrize("kind, name", [("blank-lines", "in.csv"), ("commas", "in.csv"),
                                        ("last-column", "in.xlsx"), ("strings", "in.xlsx")])
def test_tools_grade_refuses_a_bomb_of_hand_ins(tmp_path, kind, name):
    out = write_set(tmp_path / "set")
    path = bomb(kind, tmp_path / name)
    proc = subprocess.run([sys.executable, "-c", WATCH, sys.executable,
                           str(ROOT / "tools/grade"), str(out), str(path)],
                          capture_output=True, text=True, timeout=90)
    status, peak = proc.stdout.split()
    lines = [l for l in proc.stderr.splitlines() if "running as root" not in l]
    assert status == "2" and len(lines) == 1 and len(lines[0]) < 300, proc.stderr
    assert "Traceback" not in proc.stderr and "not a course's file" in lines[0]
    assert float(peak) < MOST_MB


def test_a_workbook_within_its_bounds_is_read_whole(tmp_path):
    """20,000 learners of a registrar's workbook, numbers and text, with a
    dimension that understates it: every row read."""
    from course import errors
    from course.tables import table

    def rows():
        yield header()
        yield "".join('<row r="%d"><c r="A%d"><v>%d</v></c><c r="C%d" t="inlineStr">'
                      '<is><t>n%d</t></is></c></row>' % (n, n, 10000 + n, n, n)
                      for n in range(2, 20002))
    workbook(tmp_path / "r.xlsx", rows)
    sheet = table.load(tmp_path / "r.xlsx")
    assert sheet.header == ["id"] and len(sheet.rows) == 20000
    assert sheet.rows[-1] == (20001, ["30001", "", "n20001"])
    table.check(tmp_path / "r.xlsx", (tmp_path / "r.xlsx").read_bytes())


def test_a_missing_sheet_names_a_few_of_many(tmp_path):
    from course import errors
    from course.tables import table
    workbook(tmp_path / "r.xlsx", lambda: [header()], sheets=200)
    with pytest.raises(errors.Refused) as e:
        table.load(tmp_path / "r.xlsx", sheet="Gone\u202e\n" + "x" * 500)
    said = str(e.value).replace(str(tmp_path), "")
    assert said == ("/r.xlsx: no sheet `Gone<U+202E><U+000A>%s\u2026` (sheets: `Sheet1`, "
                    "`Sheet2`, `Sheet3`, `Sheet4`, `Sheet5`, and 195 more)" % ("x" * 33))


@pytest.mark.parametrize("header", [
    ",".join("column %d" % n for n in range(1500)),
    ",".join("x" * 300 + str(n) for n in range(3)),
], ids=["many-columns", "long-names"])
def test_a_refusal_that_lists_columns_stays_one_short_line(tmp_path, header):
    from course import errors
    from course.platforms import rosters
    from course.tables import table
    (tmp_path / "r.csv").write_text(header + "\na,b,c\n")
    with pytest.raises(errors.Refused) as e:
        rosters.read_roster(tmp_path / "r.csv")
    said = str(e.value).replace(str(tmp_path), "")
    assert "\n" not in said and len(said) < 300, said
    assert ("and 1487 more)" if "column 1" in header else "\u2026`") in said


def test_shared_strings_are_bounded_by_their_text_too(tmp_path):
    """25,000 strings of 10,000 characters: 250 MB of text from 0.3 MB."""
    from course import errors
    from course.tables import table

    def strings():
        for _ in range(25000):
            yield "<si><t>%s</t></si>" % ("x" * 10000)
    workbook(tmp_path / "r.xlsx", uses_strings, strings=strings)
    with pytest.raises(errors.Refused) as e:
        table.load(tmp_path / "r.xlsx")
    assert str(e.value).endswith("r.xlsx: over 64 MB of shared strings; not a course's file")


def peak_mb(pid):
    """The largest peak of a process and its children, from their own VmHWM."""
    import psutil
    procs = [psutil.Process(pid)] + psutil.Process(pid).children(recursive=True)
    peaks = []
    for proc in procs:
        try:
            with open("/proc/%d/status" % proc.pid) as f:
                peaks += [int(l.split()[1]) / 1024 for l in f if l.startswith("VmHWM:")]
        except OSError:
            pass
    return max(peaks)


def test_the_server_refuses_a_bombing_gradebook_before_it_parses_it(tmp_path, process):
    """Uploaded as a gradebook to the real server: each refused at once in
    one line, the server small throughout."""
    import time
    server = process(write_set(tmp_path / "set"))
    boss = instructor(server)
    for kind, said in (("last-column", "past column BXX"), ("empty-cells", "cells"),
                       ("strings", "shared strings"), ("empty-rows", "nothing in them"),
                       ("sheets", "over 256 sheets"), ("blank-rows", "nothing in them")):
        name = "%s.%s" % (kind, "csv" if kind == "blank-rows" else "xlsx")
        data = bomb(kind, tmp_path / name).read_bytes()
        begun = time.monotonic()
        r = boss.upload("/instructor/grades", {"assignment": "Lab", "points": "1"}, name, data)
        assert r.status == 400 and said in r.text and "not a course&#39;s file" in r.text, kind
        assert time.monotonic() - begun < MOST_S * load(), kind
    peak = peak_mb(server.proc.pid)
    print("server peak %.0f MB" % peak)
    assert peak < MOST_MB
