"""Rosters as course platforms export them (tests/exports/, written by hand
in each platform's documented shape): who is taken, by which column, what
is left out and why, what is refused; and the learners' folder names."""

import os
import hashlib

import pytest

from course import errors

from course.sets import names

from course.platforms import rosters, shapes

from course.tables import table
from probe import ROOT

EXPORTS = ROOT / "tests" / "exports"
ADA_NUMBER = {"login": "alovelace", "number": "00123"}


@pytest.mark.parametrize("export, options, summary, ids, first", [
    ("github-roster.csv", {}, "GitHub Classroom roster: 3 learners by identifier",
     ["ada@uni.edu", "grace@uni.edu", "00731"], {"login": "adalove"}),
    ("canvas.csv", {}, "Canvas gradebook export: 3 learners by SIS Login ID "
     "(left out: points row, test student)",
     ["alovelace", "ghopper", "aturing"], ADA_NUMBER),
    ("canvas-semicolon.csv", {}, "Canvas gradebook export: 2 learners by SIS Login "
     "ID (left out: points row, test student)", ["aweiss", "jmueller"],
     {"login": "aweiss", "number": "00732"}),
    ("canvas.csv", {"id_column": "sis user id"}, "Canvas gradebook export: 3 "
     "learners by SIS User ID (left out: points row, test student)",
     ["00123", "00124", "00125"], ADA_NUMBER),
    ("moodle-grades.csv", {}, "Moodle grades export: 3 learners by Email address",
     ["ada@uni.edu", "grace@uni.edu", "alan@uni.edu"],
     {"email": "ada@uni.edu", "number": "00123"}),
    ("moodle-grades.csv", {"id_column": "ID number", "skip_blank_ids": True},
     "Moodle grades export: 2 learners by ID number (left out: blank id)",
     ["00123", "00125"], {"email": "ada@uni.edu", "number": "00123"}),
    ("moodle-participants.csv", {}, "Moodle participants download: 3 learners by "
     "Email address (left out: role Teacher [edsger@uni.edu], role Non-editing "
     "teacher [niklaus@uni.edu])",
     ["ada@uni.edu", "grace@uni.edu", "alan@uni.edu"], {"email": "ada@uni.edu"}),
    ("moodle-participants.csv", {"roles": ["student", "Non-editing teacher"]},
     "Moodle participants download: 4 learners by Email address (left out: role "
     "Teacher [edsger@uni.edu])", ["ada@uni.edu", "grace@uni.edu", "niklaus@uni.edu", "alan@uni.edu"],
     {"email": "ada@uni.edu"}),
    ("moodle-participants-de.csv", {}, "Moodle participants download: 1 learner by "
     "E-Mail-Adresse (left out: role Trainer/in [edsger@uni.de])", ["joerg@uni.de"],
     {"email": "joerg@uni.de"}),
    ("google-classroom.csv", {}, "Google Classroom grades download: 3 learners by "
     "Email Address (left out: dates row, points row, class average row)",
     ["ada@uni.edu", "grace@uni.edu", "alan@uni.edu"], {"email": "ada@uni.edu"}),
    # Availability `Unavailable`: no longer in the course, and named.
    ("blackboard-gc.xls", {}, "Blackboard gradebook download: 2 learners by Username "
     "(left out: not in the course [aturing])", ["alovelace", "ghopper"], ADA_NUMBER),
    ("blackboard-ultra.csv", {}, "Blackboard gradebook download: 2 learners by "
     "Username (left out: preview user)", ["alovelace", "ghopper"], ADA_NUMBER),
    ("brightspace.csv", {}, "Brightspace grades export: 3 learners by Username",
     ["alovelace", "ghopper", "aturing"], dict(ADA_NUMBER, email="ada@uni.edu")),
    ("brightspace.csv", {"id_column": "OrgDefinedId"}, "Brightspace grades export: "
     "3 learners by OrgDefinedId", ["00123", "00124", "00125"],
     dict(ADA_NUMBER, email="ada@uni.edu")),
    # Ultra's download as it comes, UTF-16 with tabs or comma-separated: a
    # blank line, a learner no longer in the course, the preview user.
    ("blackboard-ultra-full.xls", {}, "Blackboard gradebook download: 2 learners by "
     "Username (left out: empty row, not in the course [aturing], preview user)",
     ["alovelace", "ghopper"], ADA_NUMBER),
    ("blackboard-ultra-full.csv", {}, "Blackboard gradebook download: 2 learners by "
     "Username (left out: empty row, not in the course [aturing], preview user)",
     ["alovelace", "ghopper"], ADA_NUMBER),
    ("brightspace-sections.csv", {}, "Brightspace grades export: 3 learners by "
     "Username (left out: empty row ×2)", ["alovelace", "ghopper", "aturing"],
     dict(ADA_NUMBER, email="ada@uni.edu")),
    # Staff are left out and named; --role says who learns.
    ("brightspace-classlist.csv", {}, "Brightspace classlist: 3 learners by Username "
     "(left out: role Instructor [bkernighan], role Teaching Assistant [dritchie])",
     ["alovelace", "ghopper", "aturing"], dict(ADA_NUMBER, email="ada@uni.edu")),
    ("brightspace-classlist.csv", {"roles": ["student", "Teaching Assistant"]},
     "Brightspace classlist: 4 learners by Username (left out: role Instructor "
     "[bkernighan])", ["alovelace", "ghopper", "dritchie", "aturing"],
     dict(ADA_NUMBER, email="ada@uni.edu")),
    ("teams-grades.csv", {}, "Microsoft Teams grades export: 3 learners by Email "
     "Address", ["ada@uni.edu", "grace@uni.edu", "alan@uni.edu"],
     {"email": "ada@uni.edu"}),
    ("registrar-de.csv", {"id_column": "matrikelnummer"}, "CSV: 3 learners by "
     "Matrikelnummer", ["00731", "00732", "00733"], {"email": "joerg.mueller@uni.de"}),
    ("plain.csv", {}, "CSV with an id column: 3 learners by id (left out: empty row)",
     ["00123", "00124", "00125"], {"email": "ada@uni.edu"}),
    # Below a title with a comma in it: the separator is the header's.
    ("plain-title.csv", {"skip_blank_ids": True}, "CSV with an id column: 3 learners "
     "by id, header on line 3 below `CS101 Lab A, winter term` (left out: blank id)",
     ["alovelace", "ghopper", "aturing"], {"email": "ada@uni.edu"}),
    ("moodle-worksheet.csv", {}, "Moodle assignment grading worksheet: 3 learners by "
     "Email address", ["ada@uni.edu", "grace@uni.edu", "alan@uni.edu"],
     {"email": "ada@uni.edu", "participant": "Participant 101"}),
    ("moodle-worksheet-semicolon.csv", {}, "Moodle assignment grading worksheet: 3 "
     "learners by Email address", ["ada@uni.edu", "grace@uni.edu", "alan@uni.edu"],
     {"email": "ada@uni.edu", "participant": "Participant 7", **ADA_NUMBER}),
    # Canvas with first and last names apart: by its SIS ids, never its `ID`.
    ("canvas-names.csv", {}, "Canvas gradebook export: 3 learners by SIS Login ID "
     "(left out: points row, test student)", ["alovelace", "ghopper", "aturing"],
     ADA_NUMBER),
    ("sakai-gradebook.csv", {}, "Sakai gradebook export: 4 learners by Student ID",
     ["alovelace", "ghopper", "aturing", "jmueller"], {"login": "alovelace"}),
    ("schoology-gradebook.csv", {}, "Schoology gradebook export: 3 learners by "
     "Unique User ID", ["00123", "00124", "00125"], {"number": "00123"}),
    # Open edX: by username, never the internal number; who unenrolled is named.
    ("openedx-profile.csv", {}, "Open edX profile report: 3 learners by username "
     "(left out: staff [staff])",
     ["adalove", "ghopper", "aturing"], {"login": "adalove", "email": "ada@uni.edu"}),
    ("openedx-grades.csv", {}, "Open edX grade report: 3 learners by Username (left "
     "out: not in the course [aweiss])", ["adalove", "ghopper", "aturing"],
     {"login": "adalove", "email": "ada@uni.edu"}),
    ("openedx-grades.csv", {"id_column": "email"}, "Open edX grade report: 3 learners "
     "by Email (left out: not in the course [anna@uni.edu])",
     ["ada@uni.edu", "grace@uni.edu", "alan@uni.edu"],
     {"login": "adalove", "email": "ada@uni.edu"}),
], ids=lambda v: v if isinstance(v, str) and v.endswith((".csv", ".xls")) else "")
def test_exports_as_the_platforms_write_them(export, options, summary, ids, first):
    roster = rosters.read_roster(EXPORTS / export, **options)
    assert roster.summary() == summary
    assert [learner.id for learner in roster.learners] == ids
    assert roster.learners[0].others == first
    assert roster.learners[0].email == first.get("email")


def test_every_shape_has_its_export():
    """Adding a platform is its shape and its export: every shape is what
    one file of tests/exports/ is read as (a registrar's list, which needs
    its --id-column, is none)."""
    read = set()
    for path in sorted(EXPORTS.iterdir()):
        if path.suffix in (".csv", ".xls", ".xlsx"):
            try:
                read.add(rosters.read_roster(path).platform)
            except errors.Refused:
                pass
    assert [s.key for s in shapes.SHAPES if s.key not in read] == []


@pytest.mark.parametrize("export, note", [
    ("registrar-de.csv", "not UTF-8; read as Windows-1252 (its `Matrikelnummer` "
     "column is plain ASCII)"),
    ("plain.csv", "1 repeated row merged: line 4 (as line 2)"),
    # Sakai exports ISO-8859-1: read as that, every byte as it is.
    ("sakai-gradebook.csv", "not UTF-8; read as ISO-8859-1 (its `Student ID` column "
     "is plain ASCII)"),
    ("openedx-grades.csv", "Open edX's grade report names no course team roles (at "
     "most the site's staff, by is_staff): if a learner here is on the course team (a "
     "TA), take them out with --remove"),
])
def test_notes(export, note):
    roster = rosters.read_roster(EXPORTS / export, id_column="Matrikelnummer"
                                   if "registrar" in export else None)
    assert [n.split(": ", 1)[1] for n in roster.notes] == [note]


ROSTER = [["id", "name", "email"], ["00123", "Jörg Müller", "jm@uni.de"],
          ["a b", "Anna, Weiß", ""], ["Zoë", "Zoë", "z@uni.de"]]


@pytest.mark.parametrize("encoding, bom", [
    ("utf-8", b""), ("utf-8", b"\xef\xbb\xbf"), ("utf-16-le", b"\xff\xfe"),
    ("utf-16-be", b"\xfe\xff"), ("cp1252", b""),
])
@pytest.mark.parametrize("separator", [",", ";", "\t"])
def test_separators_and_encodings(tmp_path, encoding, bom, separator):
    text = "\r\n".join(separator.join('"%s"' % c if separator in c or "," in c else c
                                      for c in row) for row in ROSTER) + "\r\n"
    (tmp_path / "r.csv").write_bytes(bom + text.encode(encoding))
    if encoding == "cp1252":      # only ASCII ids in a file whose encoding is guessed
        (tmp_path / "r.csv").write_bytes(text.replace("Zoë", "Zoe", 1)
                                         .encode(encoding))
    sheet = table.load(tmp_path / "r.csv")
    assert (sheet.separator, sheet.encoding, sheet.bom, sheet.newline) == (
        separator, encoding, bom, "\r\n")
    assert [cells for _, cells in sheet.rows][1] == ["a b", "Anna, Weiß", ""]
    roster = rosters.read_roster(tmp_path / "r.csv")
    assert [learner.id for learner in roster.learners] == [
        "00123", "a b", "Zoe" if encoding == "cp1252" else "Zoë"]
    assert [learner.others for learner in roster.learners][1:] == [
        {}, {"email": "z@uni.de"}]


def test_ids_are_nfc_without_decoration(tmp_path):
    (tmp_path / "r.csv").write_text(
        "OrgDefinedId,Username,End-of-Line Indicator\n"
        "#0042,# Jo\u0308rg ,#\n")
    [learner] = rosters.read_roster(tmp_path / "r.csv").learners
    assert (learner.id, learner.others) == ("J\u00f6rg", {"login": "J\u00f6rg",
                                                          "number": "0042"})


@pytest.mark.parametrize("roster, options, said", [
    ("name,mail\nAda,a@u\n", {}, [
        "r.csv: line 1: not a roster this tool knows, and no `id` column (columns: "
        "`name`, `mail`); name the learners' column with --id-column"]),
    ("name,mail\nAda,a@u\n", {"id_column": "login"}, [
        "r.csv: line 1: no column `login` (columns: `name`, `mail`)"]),
    ("Student,ID,Section\nAda,1,A\n", {}, [
        "r.csv: line 1: a Canvas gradebook export without `sis login id` or `sis "
        "user id`; name the learners' column with --id-column (columns: `Student`, "
        "`ID`, `Section`)"]),
    ("id,id\na,b\n", {}, ["r.csv: line 1: the header has more than one `id` column"]),
    # Every problem at once, each with its line.
    ("id,email\n,x@u\n=1+2,\na,a@u\n+1,\n-x,\n@x,\na,A@U\na,b@u\n\"c\nd\",\n", {}, [
        "r.csv: line 2: no `id` on a row with data (--skip-blank-ids leaves such "
        "rows out)",
        "r.csv: line 3: id `=1+2` begins with '=': it would run as a formula "
        "wherever the answer key is opened",
        "r.csv: line 5: id `+1` begins with '+'",
        "r.csv: line 6: id `-x` begins with '-'",
        "r.csv: line 7: id `@x` begins with '@'",
        "r.csv: line 9: id 'a' is on line 4 with another email (a@u there, b@u here)",
        "r.csv: line 10: id `c<U+000A>d` holds U+000A, a control character"]),
    ("First name,Last name,Email address,Roles\nA,B,a@u,Student\nC,D,c@u,Tutor\n"
     "E,F,e@u,\"Student, Observer\"\n", {}, [
         "r.csv: line 3: role 'Tutor' is not one this tool knows; name the "
         "learners' roles with --role",
         "r.csv: line 4: role 'Observer' is not one this tool knows"]),
    ("id\n", {}, ["r.csv: no learners"]),
    ("", {}, ["r.csv: no header row"]),
    (b"Matrikelnummer;Name\n001;J\xf6rg\n", {"id_column": "Name"}, [
        "r.csv: line 2: not UTF-8 (nor UTF-16), and `Name` is not plain ASCII, so "
        "its encoding cannot be assumed; name it with --encoding"]),
    (b"id\nJ\x81rg\n", {}, [
        "r.csv: line 2: neither UTF-8, UTF-16 nor Windows-1252; name it with "
        "--encoding"]),
    (b"id\nab\xff\n", {"encoding": "no-such"}, [
        "--encoding no-such: not an encoding this tool knows"]),
    ("id\n".encode("utf-16-le"), {}, [
        "r.csv: holds NUL bytes: UTF-16 without a byte order mark?"]),
    (b"\xff\xfei\x00d\x00\n\x00\x00\xd8", {}, ["r.csv: line 2: not UTF-16"]),
    ("id\n%s\n" % ("x" * (table.MAX_FIELD + 1)), {}, [
        "r.csv: line 2: a field over %d characters" % table.MAX_FIELD]),
    ('id\n"a"b\n', {}, ["r.csv: line 2: ',' expected after '\"'"]),
    # An id that hides a character, or is longer than any id.
    ("id\nada\u200b@uni.edu\n%s\n" % ("x" * 257), {}, [
        "r.csv: line 2: id `ada<U+200B>@uni.edu` holds U+200B, an invisible character",
        "r.csv: line 3: id %s is over 256 characters" % table.quote("x" * 257)]),
], ids=["unknown-header", "no-such-column", "canvas-no-sis", "id-twice",
        "all-problems", "unknown-roles", "no-learners", "empty", "cp1252-non-ascii",
        "undecodable", "bad-encoding-name", "utf16-no-bom", "utf16-broken",
        "long-field", "bad-quote", "invisible-and-long"])
def test_refused_rosters(tmp_path, roster, options, said):
    (tmp_path / "r.csv").write_bytes(roster if isinstance(roster, bytes)
                                     else roster.encode())
    with pytest.raises(errors.Refused) as e:
        rosters.read_roster(tmp_path / "r.csv", **options)
    lines = str(e.value).replace(str(tmp_path) + os.sep, "").splitlines()
    assert len(lines) == len(said)
    for line, start in zip(lines, said):
        assert line.startswith(start)


@pytest.mark.parametrize("roster, options, summary", [
    ("id,email,Role\na,a@u,Student\nb,b@u,Instructor\nc,c@u,Teaching Assistant\n",
     {}, "CSV with an id column: 1 learner by id (left out: role Instructor [b], "
     "role Teaching Assistant [c])"),
    ("id,Role\n" + "".join("t%d,Teacher\n" % n for n in range(7)) + "s,Student\n",
     {}, "CSV with an id column: 1 learner by id (left out: role Teacher ×7 [t0, t1, "
     "t2, t3, t4, …])"),
    ("First name,Last name,Email address,Roles,Status\nA,B,a@u,Student,Active\n"
     "C,D,c@u,Student,Suspended\nE,F,e@u,Student,Not current\n", {},
     "Moodle participants download: 1 learner by Email address (left out: not in "
     "the course ×2 [c@u, e@u])"),
    # A registrar's list, its status in the local language.
    ("Matrikelnummer;Name;Status\n00731;Jörg;immatrikuliert\n00732;Anna;"
     "exmatrikuliert\n", {"id_column": "Matrikelnummer"}, "CSV: 1 learner by "
     "Matrikelnummer (left out: not in the course [00732])"),
], ids=["plain-role", "named-at-most-five", "moodle-suspended", "registrar-status"])
def test_staff_and_learners_gone_are_left_out_and_named(tmp_path, roster, options,
                                                        summary):
    (tmp_path / "r.csv").write_text(roster)
    assert rosters.read_roster(tmp_path / "r.csv", **options).summary() == summary


def test_a_role_named_for_a_roster_without_roles_is_refused(tmp_path):
    (tmp_path / "r.csv").write_text("id\na\n")
    with pytest.raises(errors.Refused, match=r"r.csv: line 1: --role Student: the "
                       r"roster has no column of roles \(columns: `id`\)"):
        rosters.read_roster(tmp_path / "r.csv", roles=["Student"])


def test_named_encoding_reads_what_cannot_be_guessed(tmp_path):
    (tmp_path / "r.csv").write_bytes(b"id\nJ\xf6rg\n")
    roster = rosters.read_roster(tmp_path / "r.csv", encoding="cp1252")
    assert [learner.id for learner in roster.learners] == ["J\u00f6rg"]
    assert roster.notes == []


@pytest.mark.parametrize("make, said", [
    (lambda p: os.mkfifo(p), "not a regular file"),
    (lambda p: os.mkdir(p), "not a regular file"),
    (lambda p: os.truncate(open(p, "wb").name, table.MAX_BYTES + 1),
     "over 64 MB; not a course's file"),
    (lambda p: None, "No such file or directory"),
], ids=["fifo", "folder", "too-big", "missing"])
def test_files_that_are_not_rosters_are_refused_unread(tmp_path, make, said):
    make(tmp_path / "r.csv")
    with pytest.raises(errors.Refused, match=said):
        rosters.read_roster(tmp_path / "r.csv")


def test_device_is_refused():
    with pytest.raises(errors.Refused, match="/dev/zero: not a regular file"):
        rosters.read_roster("/dev/zero")


def mark(ident):
    return "~" + hashlib.sha256(ident.encode()).hexdigest()[:8]


@pytest.mark.parametrize("ident, name", [
    ("alovelace", "alovelace"),
    ("ada@uni.edu", "ada@uni.edu"),
    ("00123", "00123"),
    ("Zoë Ünal", "Zoë Ünal"),
    ("d-004_星", "d-004_星"),
    ("con.lee@uni.edu", "_con.lee@uni.edu" + mark("con.lee@uni.edu")),
    ("aux", "_aux" + mark("aux")),
    ("Lpt9.txt", "_Lpt9.txt" + mark("Lpt9.txt")),
    ("com²", "_com²" + mark("com²")),
    ("console", "console"),
    ('a<b>c:d"e/f\\g|h?i*j', "a_b_c_d_e_f_g_h_i_j" + mark('a<b>c:d"e/f\\g|h?i*j')),
    ("a`b$c;d", "a_b_c_d" + mark("a`b$c;d")),
    ("evil\u202etxt.exe", "evil_txt.exe" + mark("evil\u202etxt.exe")),
    ("zero\u200bwidth", "zero_width" + mark("zero\u200bwidth")),
    ("trailing.", "trailing_" + mark("trailing.")),
    (".hidden", "_hidden" + mark(".hidden")),
    ("..", "__" + mark("..")),
    ("x.ZIP", "x.ZIP" + mark("x.ZIP")),
    ("é" * 40, "é" * 27 + mark("é" * 40)),
    ("a" * 64, "a" * 64),
], ids=repr)
def test_folder_names(ident, name):
    assert names.folder_names([ident]) == {ident: name}
    assert len(name.encode()) <= 64
    # A learner's name does not depend on who else is on the roster.
    assert names.folder_names(["zz", ident, "yy"])[ident] == name


def test_names_equal_without_case_are_told_apart():
    got = names.folder_names(["Ada", "ada", "ADA.zip", "bob"])
    assert got == {"Ada": "Ada" + mark("Ada"), "ada": "ada" + mark("ada"),
                   "ADA.zip": "ADA.zip" + mark("ADA.zip"), "bob": "bob"}


def test_names_a_set_gave_stay():
    got = names.folder_names(["ada", "Ada", "new"], taken={"ada": "ada"})
    assert got == {"ada": "ada", "Ada": "Ada" + mark("Ada"), "new": "new"}


def test_ids_that_cannot_be_told_apart_are_refused_with_lines():
    roster = [rosters.Learner("ok" + mark("ok"), {}, 2),
              rosters.Learner("ok", {}, 3), rosters.Learner("OK", {}, 4),
              rosters.Learner("J\u00f6rg", {}, 5),
              rosters.Learner("Jo\u0308rg", {}, 6)]
    with pytest.raises(errors.Refused) as e:
        names.folder_names(roster, path="r.csv")
    assert str(e.value).splitlines() == [
        "r.csv: line 3: id 'ok' cannot be told apart from line 2: id %r, even by "
        "a folder name made safe" % ("ok" + mark("ok"))]


def workbook(path, sheets):
    """A workbook of {sheet: rows}; a cell (value, format) has a number format."""
    openpyxl = pytest.importorskip("openpyxl")
    book = openpyxl.Workbook()
    book.remove(book.active)
    for name, rows in sheets.items():
        page = book.create_sheet(name)
        for r, row in enumerate(rows, 1):
            for c, value in enumerate(row, 1):
                if isinstance(value, tuple):
                    page.cell(r, c, value[0]).number_format = value[1]
                elif value is not None:
                    page.cell(r, c, value)
    book.save(path)


@pytest.mark.parametrize("sheets, options, summary, ids", [
    # Numbers as their digits, the zeros a format shows, text as it is.
    ({"Liste": [["Matrikelnummer", "Name"], [12345, "Ada"], ["00123", "Grace"],
                [(42, "00000"), "Alan"], [2.5, "Anna"]]},
     {"id_column": "matrikelnummer"}, "workbook: 4 learners by Matrikelnummer",
     ["12345", "00123", "00042", "2.5"]),
    ({"Liste": [["Kursliste Informatik 1"], [None, "Stand: 01.12.2026"], [],
                ["Matrikelnummer", "Name"], [731, "Jörg"]]},
     {"id_column": "Matrikelnummer"}, "workbook: 1 learner by Matrikelnummer, header "
     "on row 4 below `Kursliste Informatik 1`, `Stand: 01.12.2026`", ["731"]),
    ({"Notes": [["id"], ["not-this"]], "Roster": [["id", "email"], ["x1", "x@u"]]},
     {"sheet_name": "Roster"}, "workbook with an id column: 1 learner by id", ["x1"]),
    ({"Sheet": [["First name", "Last name", "Email address", "Roles"],
                ["Ada", "Lovelace", "ada@uni.edu", "Student"],
                ["Edsger", "Dijkstra", "edsger@uni.edu", "Teacher"]]}, {},
     "Moodle participants download: 1 learner by Email address (left out: role "
     "Teacher [edsger@uni.edu])", ["ada@uni.edu"]),
    # Sakai's roster workbook: the site's title and the date above its header;
    # the course team left out and named.
    ({"Roster": [["RE 101 Winter 2027"], ["Exported 2027-01-03"],
                 ["Name", "User ID", "Email Address", "Role", "Groups"],
                 ["Lovelace, Ada", "alovelace", "ada@uni.edu", "Student", "Lab A"],
                 ["Kernighan, Brian", "bkernighan", "bwk@uni.edu", "Instructor", ""],
                 ["Ritchie, Dennis", "dritchie", "dmr@uni.edu", "Teaching Assistant", ""],
                 ["Hopper, Grace", "ghopper", "grace@uni.edu", "Student", "Lab A"]]}, {},
     "Sakai roster export: 2 learners by User ID, header on row 3 below `RE 101 "
     "Winter 2027`, `Exported 2027-01-03` (left out: role Instructor [bkernighan], "
     "role Teaching Assistant [dritchie])", ["alovelace", "ghopper"]),
], ids=["numbers", "title-rows", "named-sheet", "platform", "sakai-roster"])
def test_workbooks(tmp_path, sheets, options, summary, ids):
    workbook(tmp_path / "r.xlsx", sheets)
    roster = rosters.read_roster(tmp_path / "r.xlsx", **options)
    assert roster.summary() == summary
    assert [learner.id for learner in roster.learners] == ids


@pytest.mark.parametrize("sheets, options, bound, said", [
    ({"Sheet": [["id"], ["a"]]}, {"sheet_name": "Nope"}, None,
     "r.xlsx: no sheet `Nope` (sheets: `Sheet`)"),
    ({"Sheet": [["id"], ["x" * (table.MAX_FIELD + 1)]]}, {}, None,
     "r.xlsx: row 2: a field over %d characters" % table.MAX_FIELD),
    ({"Sheet": [["id"], ["a"], ["b"], ["c"]]}, {}, ("MAX_ROWS", 3),
     "r.xlsx: over 3 rows; not a course's file"),
    ({"Sheet": [["id"], ["a"]]}, {}, ("MAX_UNPACKED", 1000),
     "r.xlsx: over 0 MB unpacked; not a course's file"),
    ({"Sheet": [["id"], ["a"], ["@x"]]}, {}, None,
     "r.xlsx: row 3: id `@x` begins with '@'"),
    (b"PK\x03\x04 not a zip", {}, None, "r.xlsx: not a workbook this tool can read"),
    # A header no platform's, below a title: its own columns named, not the title's.
    ({"Roster": [["RE 101 Winter 2027"], [],
                 ["Name", "Kennung", "Email Address"], ["Lovelace, Ada", "alovelace", "a@u"]]},
     {}, None, "r.xlsx: row 3: not a roster this tool knows, and no `id` column "
     "(columns: `Name`, `Kennung`, `Email Address`)"),
], ids=["no-such-sheet", "long-field", "rows", "unpacked", "says-row", "damaged",
        "title-above-an-unknown-header"])
def test_refused_workbooks(tmp_path, monkeypatch, sheets, options, bound, said):
    if isinstance(sheets, bytes):
        (tmp_path / "r.xlsx").write_bytes(sheets)
    else:
        workbook(tmp_path / "r.xlsx", sheets)
    if bound:
        monkeypatch.setattr(table, *bound)
    with pytest.raises(errors.Refused) as e:
        rosters.read_roster(tmp_path / "r.xlsx", **options)
    assert str(e.value).replace(str(tmp_path) + os.sep, "").startswith(said)
    assert len(str(e.value).splitlines()) == 1


@pytest.mark.parametrize("text, options, said", [
    # The header is looked for in the first ten rows with anything in them.
    ("title\n" * 10 + "id\na\n", {}, "r.csv: line 1: not a roster this tool knows"),
    ("title\n" * 9 + "id\na\n", {}, None),
    ("Kursliste\nnr;name\n1;a\n", {"id_column": "nr"}, None),
    ("id\na\n", {"sheet_name": "Roster"}, "r.csv: not a workbook, so it has no sheet"),
], ids=["too-deep", "deep-enough", "named-column", "sheet-of-csv"])
def test_header_below_a_title(tmp_path, text, options, said):
    (tmp_path / "r.csv").write_text(text)
    if said is None:
        assert len(rosters.read_roster(tmp_path / "r.csv", **options).learners) == 1
        return
    with pytest.raises(errors.Refused) as e:
        rosters.read_roster(tmp_path / "r.csv", **options)
    assert str(e.value).replace(str(tmp_path) + os.sep, "").startswith(said)


LEARNERS = [rosters.Learner("alovelace", {"number": "00123", "email": "ada@uni.edu"}, 2),
            rosters.Learner("ghopper", {"number": "0124"}, 3),
            rosters.Learner("aturing", {"number": "124"}, 4),
            rosters.Learner("#x9", {}, 5)]


@pytest.mark.parametrize("value, hint", [
    ("123", "alovelace"),           # a spreadsheet took the zeros
    ("#00123", "alovelace"),        # Brightspace's mark
    ("#ALovelace", "alovelace"),
    ("x9", "#x9"),
    ("00124", None),                # 0124 and 124 are both near it
    ("alovelace", None),            # found: nothing to hint
    ("ADA@UNI.EDU", None),
    ("#", None), ("0", None), ("", None), ("nobody", None),
])
def test_hints_for_ids_that_name_nobody(value, hint):
    assert rosters.Finder(LEARNERS).hint(value) == hint
