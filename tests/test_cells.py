"""Cells as people see them: no file the tools write holds a cell that a
spreadsheet runs as a formula, however it hides its `=`; ids that would be
one, or hold invisible characters, are refused; invisible characters are
shown as <U+...>; an answer holding control characters (NUL too) comes
back from every export into tools/grade."""

import csv
import io

import pytest

from support.sets import write_set
from course.sets import courseset
from course.tables import table
from support.tools import run_tool
from support.web import App, hand_in, instructor, signed_in, table_of


def live(cell):
    """Whether a spreadsheet would run `cell` as a formula."""
    return table.formula_start(cell) is not None and not cell.startswith("'")


@pytest.mark.parametrize("cell, written", [
    ("=1+1", "'=1+1"), ("+1", "'+1"), ("-1", "'-1"), ("@SUM(A1)", "'@SUM(A1)"),
    ("\t=1", "'\t=1"), ("\r", "'\r"), ("\u200b=1", "'\u200b=1"), ("\ufeff=1", "'\ufeff=1"),
    (" =1", "' =1"), ("\u00a0\u202f+1", "'\u00a0\u202f+1"), ("\u2060\u00a0-1", "'\u2060\u00a0-1"),
    ("\uff1dcmd|' /C calc'!A0", "'\uff1dcmd|' /C calc'!A0"),
    ("\ufe621", "'\ufe621"), ("\ufe631", "'\ufe631"),          # the small forms
    ("\ufe66cmd|' /C calc'!A0", "'\ufe66cmd|' /C calc'!A0"), ("\ufe6bSUM(A1)", "'\ufe6bSUM(A1)"),
    ("\u3164=1", "'\u3164=1"), ("\uffa0=1", "'\uffa0=1"),        # Hangul fillers
    ("\u115f\u1160=1", "'\u115f\u1160=1"), ("\u2800+1", "'\u2800+1"),  # the Braille blank
    ("\u3164a", "\u3164a"),
    ("ada@uni.edu", "ada@uni.edu"), ("a=b", "a=b"), ("", ""), ("'=x", "'=x"), (" ", " "),
    ("\u200b", "\u200b"),
], ids=repr)
def test_neutral(cell, written):
    assert table.neutral(cell) == written
    assert table.neutral(written) == written              # twice is once
    assert table.restored(written) == cell or cell == "'=x"
    assert not live(written)


@pytest.mark.parametrize("ident, said", [
    ("=HYPERLINK(\"x\")", "begins with '='"),
    ("\u200b=1", "begins with '=' after blanks or invisible characters"),
    ("\ufeff@x", "begins with '@' after blanks or invisible characters"),
    ("\u00a0+1", "begins with '+' after blanks or invisible characters"),
    ("\u3164=1", "begins with '=' after blanks or invisible characters"),
    ("\ufe66x", "begins with '\ufe66'"),
    ("ada\u200b@uni.edu", "holds U+200B, an invisible character"),
    ("ada\u202e", "holds U+202E, an invisible character"),
    ("ada\x00", "holds U+0000, a control character"),
    ("ada@uni.edu", None), ("J\u00f6rg-1", None), ("a-1", None),
], ids=repr)
def test_an_id_that_would_hide_or_run_is_named(ident, said):
    problem = table.id_problem(ident)
    assert problem == said or problem.startswith(said + ": it would run as a formula")


def test_invisible_characters_are_shown_as_answers_are():
    assert table.visible("a\u200bb\u202ec\ufeff") == "a<U+200B>b<U+202E>c<U+FEFF>"
    assert table.visible("Jörg زهرا\u00a0") == "Jörg زهرا\u00a0"
    assert table.quote("x\ny" + "z" * 60) == "`x<U+000A>y%s\u2026`" % ("z" * 36)


def test_the_sets_own_files_are_neutral_and_read_back_as_written(tmp_path):
    rows = [["ada", "ada", "=HYPERLINK(\"http://x\",\"click\")", "ada", "1"],
            ["bob", "bob", "\u200b=1+1", "\u00a0@SUM(A1)", "-2"],
            ["cy", "cy", "'quoted", "c\x00y", ""]]
    path = tmp_path / courseset.LEARNERS
    courseset.write_table(path, courseset.LEARNERS_HEADER, rows)
    cells = [c for row in csv.reader(open(path, newline="", encoding="utf-8")) for c in row]
    assert not [c for c in cells if live(c)] and "\x00" not in "".join(cells)
    back = courseset.read_learners(path)
    want = dict(zip(courseset.LEARNERS_HEADER, rows[1]))
    assert {k: back["bob"][k] for k in ("email", "login", "number")} == {
        k: want[k].strip() for k in ("email", "login", "number")}
    assert back["ada"]["email"] == rows[0][2] and back["cy"]["email"] == "'quoted"
    assert back["cy"]["login"] == "c<U+0000>y"


ANSWERS = ["=1+1", "\u200b=cmd|' /C calc'!A0", "\u00a0@SUM(A1)", "late\x00night",
           "esc\x1b[31m", "tab\there", "\ufe66cmd|' /C calc'!A0", "\u3164=1+1"]


def test_every_export_of_the_server_is_neutral_and_grades_back(tmp_path):
    out = write_set(tmp_path / "set", deadline="2099-01-01T00:00:00+00:00")
    app = App(out)
    try:
        ada = signed_in(app, "ada")
        for answer in ANSWERS:
            hand_in(ada, answer)
        boss = instructor(app)
        exports = {name: boss.get("/instructor/" + name) for name in (
            "hand-ins.csv", "grades.csv")}
    finally:
        app.stop()
    for name, got in exports.items():
        assert got.status == 200, name
        cells = [c for row in csv.reader(io.StringIO(got.body.decode())) for c in row]
        assert not [c for c in cells if live(c)], name
        assert "\x00" not in "".join(cells) and "\x1b" not in "".join(cells), name
    handins = table_of(exports["hand-ins.csv"].body)
    assert [r["answer"] for r in handins if r["id"] == "ada"][3:5] == [
        "late<U+0000>night", "esc<U+001B>[31m"]
    (tmp_path / "hand-ins.csv").write_bytes(exports["hand-ins.csv"].body)
    graded = run_tool("grade", out, tmp_path / "hand-ins.csv", "--time-column", "time",
                      status=None)
    assert graded.returncode == 0, graded.stderr
    assert graded.stdout == exports["grades.csv"].body.decode()


@pytest.mark.parametrize("data, said", [
    (b'id,answer\nada,"late\x00night"\nbob,x\x00\n', None),
    ("id,answer\nada,x\n".encode("utf-16-le"), "holds NUL bytes"),
], ids=["nul-in-a-field", "utf-16-without-its-mark"])
def test_a_nul_in_a_field_is_read_and_utf_16_without_its_mark_is_refused(tmp_path, data,
                                                                          said):
    out = write_set(tmp_path / "set")
    (tmp_path / "in.csv").write_bytes(data)
    proc = run_tool("grade", out, tmp_path / "in.csv", status=None)
    if said is None:
        assert proc.returncode == 0, proc.stderr
        rows = {r["id"]: r for r in csv.DictReader(io.StringIO(proc.stdout))}
        assert rows["ada"]["answer"] == "late<U+0000>night" and rows["ada"]["correct"] == "0"
    else:
        assert proc.returncode == 2 and said in proc.stderr, proc.stderr
