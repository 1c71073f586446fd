"""tools/grade --gradebook: each platform's export (tests/exports/) written
back in its own shape with the assignment's column filled; what is kept,
what is refused."""

import csv
import io
import os

import pytest

from course.platforms import gradebooks
from course.tables import table
from probe import ROOT
from support.tools import run_tool

EXPORTS = ROOT / "tests" / "exports"
ANSWERS = ("id,message,sha256_linux,sha256_windows\n"
           "alovelace,Aliens_roam_among_us,00,11\n"
           "ghopper,Gem_nebulae_robe_bug,22,33\n"
           "aturing,As_marigold_bloom_on,44,55\n"
           "aweiss,Tiny_comets_hum_low,66,77\n")
LEARNERS = ("id,name,email,login,number\n"
            "alovelace,alovelace,ada@uni.edu,alovelace,00123\n"
            "ghopper,ghopper,grace@uni.edu,,00124\n"
            "aturing,aturing,alan@uni.edu,,00125\n"
            "aweiss,aweiss,,,\n")
# Ada is right, Grace wrong, Alan and Anna hand in nothing.
HANDINS = "id,answer\nalovelace,Aliens_roam_among_us\nghopper,wrong\n"


def grade(tmp_path, export, *options):
    folder = tmp_path / "set"
    folder.mkdir(exist_ok=True)
    for name, text in (("answers.csv", ANSWERS), ("learners.csv", LEARNERS)):
        (folder / name).write_text(text)
        os.chmod(folder / name, 0o600)
    (tmp_path / "in.csv").write_text(HANDINS)
    return run_tool("grade", folder, tmp_path / "in.csv", "--gradebook", export, *options,
                    status=None, text=False)


def lines(data, encoding):
    text = data.decode(encoding)
    return text.split("\r\n" if "\r\n" in text else "\n")


@pytest.mark.parametrize("export, options, changed, counts", [
    # Canvas: header and points row kept; filled cells (a score, EX) kept.
    ("canvas.csv", ["--assignment", "Lab 1"], {}, "0 written, 2 kept, 1 empty, "
     "1 not in the export"),
    ("canvas.csv", ["--assignment", "lab 2 (5502)", "--overwrite"], {
        2: '"Lovelace, Ada",4001,00123,alovelace,CS101 Lab A,8.00,10.00,8.00,8.00,'
           '80.00,40.00',
        3: '"Hopper, Grace",4002,00124,ghopper,CS101 Lab A,EX,0.00,10.00,10.00,100.00,'
           '100.00'}, "2 written, 0 kept, 1 empty"),
    # A new assignment, as Canvas's import makes one: before the totals.
    ("canvas.csv", ["--assignment", "Starchart", "--points", "5"], {
        0: "\ufeffStudent,ID,SIS User ID,SIS Login ID,Section,Lab 1 (5501),Lab 2 (5502),"
           "Starchart,Current Points,Final Points,Current Score,Final Score",
        1: "    Points Possible,,,,,10.00,10.00,5,(read only),(read only),(read only),"
           "(read only)",
        2: '"Lovelace, Ada",4001,00123,alovelace,CS101 Lab A,8.00,,5,8.00,8.00,80.00,40.00',
        3: '"Hopper, Grace",4002,00124,ghopper,CS101 Lab A,EX,10.00,0,10.00,10.00,100.00,'
           '100.00',
        4: '"Student, Test",4099,,,CS101 Lab A,,,,0.00,0.00,,0.00',
        5: '"Turing, Alan",4003,00125,aturing,"CS101 Lab A, CS101 Lab B",,,,0.00,0.00,,'
           '0.00'}, "2 written, 0 kept, 1 empty"),
    # Nothing handed in: a filled cell stays, even with --overwrite.
    ("canvas-semicolon.csv", ["--assignment", "Lab 1", "--overwrite"], {},
     "0 written, 1 kept, 0 empty, 1 not in the set, 3 not in the export"),
    # Moodle: without the column that would make its import refuse.
    ("moodle-grades.csv", ["--assignment", "Lab 1", "--points", "1"], {
        0: "\ufeffFirst name,Surname,ID number,Institution,Department,Email address,"
           "Assignment: Lab 1 (Real),Course total (Real)",
        1: "Ada,Lovelace,00123,Uni,Computing,ada@uni.edu,8.00,8.00",
        2: "Grace,Hopper,,Uni,Computing,grace@uni.edu,0.00,0.00",
        3: "Alan,Turing,00125,Uni,Computing,alan@uni.edu,-,0.00"},
     "1 written, 1 kept, 1 empty"),
    # Blackboard: UTF-16, tabs, every field quoted, as downloaded; a learner
    # no longer available in the course is left alone.
    ("blackboard-gc.xls", ["--assignment", "Lab 1", "--points", "10"], {
        2: '"Hopper"\t"Grace"\t"ghopper"\t"00124"\t"2026-12-19 09:00:00"\t"Available"'
           '\t""\t"0.00"'}, "1 written, 1 kept, 0 empty, 1 not in the course, 1 not "
     "in the export (aweiss)"),
    ("blackboard-ultra.csv", ["--assignment", "Lab 1", "--overwrite"], {
        1: '"Lovelace","Ada","alovelace","00123","2026-12-20 10:11:12","Yes","10"',
        2: '"Hopper","Grace","ghopper","00124","2026-12-19 09:00:00","Yes","0"'},
     "2 written, 0 kept, 0 empty"),
    # Brightspace: a new item, its end marker last, its '#' kept.
    ("brightspace.csv", ["--assignment", "Starchart", "--points", "2"], {
        0: "OrgDefinedId,Username,Last Name,First Name,Email,Lab 1 Points Grade "
           "<Numeric MaxPoints:10 Weight:10>,Starchart Points Grade <Numeric "
           "MaxPoints:2>,End-of-Line Indicator",
        1: "#00123,#alovelace,Lovelace,Ada,ada@uni.edu,8,2,#",
        2: "#00124,#ghopper,Hopper,Grace,grace@uni.edu,,0,#",
        3: "#00125,#aturing,Turing,Alan,alan@uni.edu,,,#"}, "2 written, 0 kept, 1 empty"),
    # No grade import: a record, marked so.
    ("google-classroom.csv", ["--assignment", "Lab 2"], {
        0: 'Last Name,First Name,Email Address,Lab 1,"Lab 2 [record, not for import]"',
        3: "Lovelace,Ada,ada@uni.edu,8,10"},
     "1 written, 1 kept, 1 empty, 1 not in the export (aweiss); a record, not for "
     "import"),
    ("github-roster.csv", ["--assignment", "Starchart"], {
        0: '"identifier","github_username","github_id","name","Starchart [record, not '
           'for import]"',
        1: '"ada@uni.edu","adalove","1001","Ada Lovelace","1"',
        2: '"grace@uni.edu","","","","0"',
        3: '"00731","alanturing","1003","Alan Turing",""'},
     "2 written, 0 kept, 0 empty, 1 not in the set, 2 not in the export (aturing, "
     "aweiss); a record"),
    # Moodle's worksheet: `Grade` on the scale of `Maximum Grade`; a row whose
    # grade cannot be changed is left alone; numbers as the worksheet writes them.
    ("moodle-worksheet.csv", ["--assignment", "Lab 1", "--overwrite"], {
        1: 'Participant 101,Ada Lovelace,ada@uni.edu,Submitted for grading - Graded,'
           '10.00,10.00,Yes,"Monday, 21 December 2026, 10:11 AM","Monday, 21 December '
           '2026, 11:00 AM",Well done'},
     "1 written, 0 kept, 1 empty, 1 locked, 1 not in the export"),
    ("moodle-worksheet-semicolon.csv", ["--assignment", "Lab 1", "--points", "2.5"], {
        1: "Participant 7;Ada Lovelace;00123;alovelace;ada@uni.edu;Submitted for "
           "grading;2,50;10,00;Yes;Monday, 21 December 2026, 10:11;-;"},
     "1 written, 1 kept, 1 empty, 1 not in the export"),
    # Below a title, kept; a row with no id is no stranger.
    ("plain-title.csv", ["--assignment", "Lab 1"], {
        2: "id;email;Lab 1 [record, not for import]", 3: "alovelace;ada@uni.edu;1,0"},
     "1 written, 1 kept, 1 empty, 1 without an id, 1 not in the export (aweiss); a "
     "record"),
    # Ultra's default download (UTF-16, tabs, an .xls name) and its CSV: a
    # blank line stays blank; a learner no longer in the course is left alone.
    ("blackboard-ultra-full.xls", ["--assignment", "Lab 2"], {
        1: '"Lovelace"\t"Ada"\t"alovelace"\t"00123"\t"2027-03-10 10:11:12"\t"Yes"\t"8"'
           '\t"8"\t"10"',
        3: '"Hopper"\t"Grace"\t"ghopper"\t"00124"\t"2027-03-09 09:00:00"\t"Yes"\t""\t""'
           '\t"0"'}, "2 written, 0 kept, 0 empty, 1 not in the course, 1 not in the "
     "export (aweiss)"),
    ("blackboard-ultra-full.csv", ["--assignment", "Lab 1"], {
        3: '"Hopper","Grace","ghopper","00124","2027-03-09 09:00:00","Yes","","0",""'},
     "1 written, 1 kept, 0 empty, 1 not in the course, 1 not in the export (aweiss)"),
    # Brightspace with sections: blank lines stay blank, a new item before
    # the end marker.
    ("brightspace-sections.csv", ["--assignment", "Lab 1", "--overwrite"], {
        1: "#00123,#alovelace,Lovelace,Ada,ada@uni.edu,Section 001,10,8,10,#",
        3: "#00124,#ghopper,Hopper,Grace,grace@uni.edu,Section 001,0,,10,#"},
     "2 written, 0 kept, 1 empty, 1 not in the export (aweiss)"),
    ("brightspace-sections.csv", ["--assignment", "Starchart", "--points", "5"], {
        0: "OrgDefinedId,Username,Last Name,First Name,Email,Sections,Lab 1 Points "
           "Grade <Numeric MaxPoints:10 Weight:10>,Calculated Final Grade Numerator,"
           "Calculated Final Grade Denominator,Starchart Points Grade <Numeric "
           "MaxPoints:5>,End-of-Line Indicator",
        1: "#00123,#alovelace,Lovelace,Ada,ada@uni.edu,Section 001,8,8,10,5,#",
        3: "#00124,#ghopper,Hopper,Grace,grace@uni.edu,Section 001,,,10,0,#",
        4: "#00125,#aturing,Turing,Alan,alan@uni.edu,Section 002,,,10,,#"},
     "2 written, 0 kept, 1 empty, 1 not in the export (aweiss)"),
    # Teams imports no grades: a record, on the points its export states.
    ("teams-grades.csv", ["--assignment", "Starchart"], {
        0: "\ufeffFirst Name,Last Name,Email Address,Lab 1,Points,Feedback,\"Starchart "
           "[record, not for import]\",Points,Feedback",
        1: "Ada,Lovelace,ada@uni.edu,8,10,Well done,10,10,",
        2: "Grace,Hopper,grace@uni.edu,,10,,0,10,"},
     "2 written, 0 kept, 1 empty, 1 not in the export (aweiss); a record, not for "
     "import"),
    # Canvas with names apart: its points row and totals kept.
    ("canvas-names.csv", ["--assignment", "Lab 1", "--overwrite"], {
        2: "Lovelace,Ada,4001,00123,alovelace,CS101 Lab A,10.00,8.00,8.00,80.00,80.00",
        3: "Hopper,Grace,4002,00124,ghopper,CS101 Lab A,0.00,0.00,0.00,,0.00"},
     "2 written, 0 kept, 1 empty, 1 not in the export (aweiss)"),
    # Sakai: ISO-8859-1 and every field quoted, as exported; a new item as
    # its import makes one (`Title [points]`), before the totals.
    ("sakai-gradebook.csv", ["--assignment", "Starchart", "--points", "5"], {
        0: '"Student ID","Student Name","Lab 1 [10]","* Lab 1","Starchart [5]",'
           '"Total Points","Course Grade"',
        1: '"alovelace","Lovelace, Ada","8","Well done","5","8","B"',
        2: '"ghopper","Hopper, Grace","","","0","0",""',
        3: '"aturing","Turing, Alan","","","","0",""',
        4: '"jmueller","Müller, Jörg","","","","0",""'},
     "2 written, 0 kept, 1 empty, 1 not in the set, 1 not in the export (aweiss)"),
    ("sakai-gradebook.csv", ["--assignment", "Lab 1"], {
        2: '"ghopper","Hopper, Grace","0","","0",""'},
     "1 written, 1 kept, 1 empty, 1 not in the set, 1 not in the export (aweiss)"),
    ("schoology-gradebook.csv", ["--assignment", "Starchart", "--points", "5"], {
        1: "Ada,Lovelace,00123,8,5,80", 2: "Grace,Hopper,00124,,0,"},
     "2 written, 0 kept, 1 empty, 1 not in the export (aweiss)"),
    # Open edX: found by email (its usernames are not the set's ids); the
    # learner who unenrolled is left alone; no grade import: a record.
    ("openedx-grades.csv", ["--assignment", "Starchart"], {
        0: "Student ID,Email,Username,Grade,Homework 1: Lab,Homework (Avg),Enrollment "
           "Track,Verification Status,Certificate Eligible,Certificate Delivered,"
           'Certificate Type,Enrollment Status,"Starchart [record, not for import]"',
        1: "31000,ada@uni.edu,adalove,0.8,0.8,0.8,audit,N/A,N,N,N/A,Enrolled,1",
        2: "31001,grace@uni.edu,ghopper,0.0,0.0,0.0,verified,approved,N,N,N/A,Enrolled,0",
        3: "31002,alan@uni.edu,aturing,0.0,0.0,0.0,audit,N/A,N,N,N/A,Enrolled,",
        4: "31003,anna@uni.edu,aweiss,0.0,0.0,0.0,audit,N/A,N,N,N/A,Unenrolled,"},
     "2 written, 0 kept, 1 empty, 1 not in the course; a record, not for import"),
    # Moodle's worksheet as its PHP writer quotes it (a field with a blank in
    # it too): quoted again as exported, the grades as it writes them.
    ("moodle-worksheet-quoted.csv", ["--assignment", "Lab 1"], {
        1: '"Participant 101","Ada Lovelace",ada@uni.edu,"Submitted for grading",10.00,'
           '10.00,Yes,"Monday, 21 December 2026, 10:11 AM",-,',
        2: '"Participant 102","Grace Hopper",grace@uni.edu,"Submitted for grading",0.00,'
           '10.00,Yes,"Sunday, 20 December 2026, 9:00 PM",-,'},
     "2 written, 0 kept, 1 empty, 1 not in the export (aweiss)"),
], ids=["canvas-kept", "canvas-overwrite", "canvas-new", "canvas-semicolon",
        "moodle", "blackboard-utf16", "blackboard-ultra", "brightspace-new", "google",
        "github", "moodle-worksheet", "moodle-worksheet-semicolon", "title",
        "blackboard-ultra-xls", "blackboard-ultra-csv", "brightspace-sections",
        "brightspace-sections-new", "teams", "canvas-names", "sakai-new", "sakai",
        "schoology", "openedx-grades", "moodle-worksheet-quoted"])
def test_gradebooks_written_back(tmp_path, export, options, changed, counts):
    proc = grade(tmp_path, EXPORTS / export, *options)
    assert proc.returncode == 0, proc.stderr
    original = (EXPORTS / export).read_bytes()
    encoding = "utf-16" if original.startswith(b"\xff\xfe") else "utf-8"
    if "sakai" in export:
        encoding = "iso-8859-1"
    assert proc.stdout[:3] == original[:3]          # its byte order mark too
    expected = lines(original, encoding)
    for n, text in changed.items():
        expected[n] = text
    assert lines(proc.stdout, encoding) == expected
    said = proc.stderr.decode()
    assert "%s: %s" % (EXPORTS / export, counts) in said


@pytest.mark.parametrize("points, written", [("10", "10.00"), ("10.00", "10.00"),
                                            ("9.5", "9.50")])
def test_points_up_to_the_worksheets_maximum_are_taken(tmp_path, points, written):
    """--points equal to the worksheet's Maximum Grade (10.00), however it
    is written, is what Moodle's upload takes: accepted, as below it."""
    proc = grade(tmp_path, EXPORTS / "moodle-worksheet.csv", "--assignment", "Lab 1",
                 "--points", points, "--overwrite")
    assert proc.returncode == 0, proc.stderr
    ada = lines(proc.stdout, "utf-8")[1]
    assert ada.startswith("Participant 101,Ada Lovelace,ada@uni.edu,Submitted for "
                          "grading - Graded,%s,10.00," % written), ada


@pytest.mark.parametrize("export, options, said", [
    ("blackboard-ultra.csv", ["--assignment", "Starchart"],
     "no column `Starchart`: Blackboard takes grades only into a column it made; "
     "create it in the Grade Centre"),
    ("blackboard-ultra.csv", ["--assignment", "Last Access"],
     "`Last Access` has no Blackboard column id (`|number`)"),
    ("registrar-de.csv", ["--assignment", "x"], "not an export of a platform this "
     "tool knows (columns: `Matrikelnummer`"),
    ("moodle-participants-de.csv", ["--assignment", "x"],
     "none of its learners is in the set"),
    ("canvas.csv", ["--assignment", "x", "--points", "-1"],
     "--points -1: not a number of points above 0"),
    # Replacing a score needs the points stated, by the export or --points.
    ("moodle-grades.csv", ["--assignment", "Lab 1", "--overwrite"],
     "`Assignment: Lab 1 (Real)` states no points for a correct answer (the export "
     "states no scale): name them with --points"),
    # An export that states no scale is never filled with a guess.
    ("moodle-grades.csv", ["--assignment", "Lab 1"], "`Assignment: Lab 1 (Real)` "
     "states no points for a correct answer (the export states no scale): name "
     "them with --points"),
    ("moodle-worksheet.csv", ["--assignment", "Lab 1", "--points", "12"],
     "--points 12: above the worksheet's Maximum Grade 10.00, which Moodle's upload "
     "would skip"),
    (b"Identifier,Full name,Email address,Status,Grade,Scale,Grade can be changed\n"
     b"Participant 1,Ada Lovelace,ada@uni.edu,Submitted,,Pass/Fail,Yes\n",
     ["--assignment", "x"], "a grading worksheet without `Maximum Grade` (graded on "
     "a scale?); Moodle takes only points back from this tool"),
    ("canvas.xlsx", ["--assignment", "x"], "a workbook; download the export as CSV"),
    # A column the platform calculates takes no grades: those that can, named.
    ("blackboard-ultra-full.csv", ["--assignment", "Total"],
     "`Total [Total Pts: up to 20 Score] |7001` is a column Blackboard calculates, "
     "which takes no grades; name one that can with --assignment: `Lab 1 [Total "
     "Pts: up to 10 Score] |7002`, `Lab 2 [Total Pts: up to 10 Score] |7003`"),
    ("brightspace-sections.csv", ["--assignment", "Calculated Final Grade Numerator"],
     "is a column Brightspace calculates, which takes no grades; name one that can "
     "with --assignment: `Lab 1 Points Grade <Numeric MaxPoints:10 Weight:10>`"),
    ("canvas.csv", ["--assignment", "Final Score"], "`Final Score` is a column Canvas "
     "calculates, which takes no grades; name one that can with --assignment: `Lab 1 "
     "(5501)`, `Lab 2 (5502)`"),
    ("moodle-grades.csv", ["--assignment", "Course total", "--points", "1"],
     "`Course total (Real)` is a column Moodle calculates"),
    ("brightspace-sections.csv", ["--assignment", "Starchart"],
     "no column `Starchart`; a new one states no points for a correct answer: name "
     "them with --points"),
    # A column that holds no grades is none to write grades into.
    ("teams-grades.csv", ["--assignment", "Points"], "`Points` is no grade column of "
     "a Microsoft Teams grades export; name one with --assignment: `Lab 1`, "
     "`Starchart`"),
    ("canvas.csv", ["--assignment", "Section"], "`Section` is no grade column of a "
     "Canvas gradebook export"),
    ("moodle-grades.csv", ["--assignment", "Email address", "--points", "1"],
     "`Email address` is no grade column of a Moodle grades export"),
    # A file of no platform's is named by its id column, and only by one it has.
    ("registrar-list.csv", ["--assignment", "Note"], "not an export of a platform "
     "this tool knows (columns: `Matrikelnummer`, `Nachname`, `Vorname`, "
     "`Studiengang`, `Note`); name its learners' column with --gradebook-id-column"),
    ("registrar-list.csv", ["--assignment", "Note", "--gradebook-id-column", "Nummer"],
     "line 1: no column `Nummer` (columns: `Matrikelnummer`"),
    ("registrar-list.csv", ["--assignment", "Note", "--gradebook-id-column",
                            "Matrikelnummer"], "none of its learners is in the set"),
    ("sakai-gradebook.csv", ["--assignment", "Total Points", "--points", "1"],
     "`Total Points` is a column Sakai calculates, which takes no grades; name one "
     "that can with --assignment: `Lab 1 [10]`"),
    # A new column's name is a cell like any other: none that runs as a formula.
    ("sakai-gradebook.csv", ["--assignment", '=HYPERLINK("http://x","y")', "--points", "1"],
     'a new column `=HYPERLINK("http://x","y") [1]` would run as a formula'),
    ("canvas.csv", ["--assignment", "\u200b@SUM(1)", "--points", "10"],
     "a new column `<U+200B>@SUM(1)` would run as a formula"),
], ids=["blackboard-new", "blackboard-no-id", "unknown", "nobody", "bad-points",
        "overwrite-no-points", "no-scale", "worksheet-above-maximum", "worksheet-scale",
        "workbook", "blackboard-total", "brightspace-calculated", "canvas-read-only",
        "moodle-total", "new-without-points", "teams-points", "canvas-section",
        "moodle-email", "registrar-unnamed", "registrar-no-such-column",
        "registrar-strangers", "sakai-total", "new-formula", "new-formula-hidden"])
def test_refused_gradebooks(tmp_path, export, options, said):
    path = EXPORTS / str(export)
    if isinstance(export, bytes):
        path = tmp_path / "export.csv"
        path.write_bytes(export)
    elif export.endswith(".xlsx"):      # a fixture saved by a spreadsheet
        book = pytest.importorskip("openpyxl").Workbook()
        for row in csv.reader(open(EXPORTS / export.replace(".xlsx", ".csv"))):
            book.active.append(row)
        path = tmp_path / export
        book.save(path)
    proc = grade(tmp_path, path, *options)
    assert (proc.returncode, proc.stdout) == (2, b"")
    assert said in proc.stderr.decode()
    assert len(proc.stderr.splitlines()) == 1


@pytest.mark.parametrize("column, cells, stated, points, written", [
    (["10,00", "7,50"], [], None, "2.5", "2,50"),       # the column's mark and decimals
    (["10,0", "7,50"], [], None, "2.5", "2,5"),         # decimals that disagree
    (["8", "-", "EX"], [], "10", "2.5", "2.5"),         # never a decimal lost
    (["8", ""], [], "10.00", "10.00", "10"),
    ([], ["Lovelace, Ada", "8,5"], "10,00", "3", "3,00"),  # the stated points' decimals
    ([], ["2026-12-20 10:11:12"], None, "1", "1"),
])
def test_numbers_as_the_export_writes_them(column, cells, stated, points, written):
    style = gradebooks.number_style(column, cells, stated)
    assert gradebooks.number(points, style) == written


EXPORT = [["OrgDefinedId", "Username", "Last Name", "First Name",
           "Lab 1 Points Grade <Numeric MaxPoints:10>", "End-of-Line Indicator"],
          ["#00123", "#alovelace", "Lovelace", "Ada", "", "#"],
          [],
          ["#00124", "#ghopper", "Müller, Hopper", "Grace", "", "#"]]


def export_bytes(rows, separator, newline, encoding, bom):
    def field(value):
        return '"%s"' % value if separator in value else value
    return bom + "".join(separator.join(map(field, row)) + newline
                         for row in rows).encode(encoding)


@pytest.mark.parametrize("separator", [",", "\t", ";"])
@pytest.mark.parametrize("newline, encoding, bom", [
    ("\r\n", "utf-8", b""), ("\n", "utf-8", b"\xef\xbb\xbf"),
    ("\r\n", "utf-16-le", b"\xff\xfe"), ("\n", "utf-16-be", b"\xfe\xff"),
    ("\r\n", "cp1252", b""),
], ids=["crlf-utf8", "lf-utf8-bom", "crlf-utf16le", "lf-utf16be", "crlf-cp1252"])
def test_the_export_keeps_its_own_shape(tmp_path, separator, newline, encoding, bom):
    """Separator, line ends, encoding, byte order mark and blank lines as
    the export has them; only the cells written differ."""
    (tmp_path / "export.csv").write_bytes(export_bytes(EXPORT, separator, newline,
                                                       encoding, bom))
    out = io.BytesIO()
    counts = gradebooks.write_gradebook(tmp_path / "export.csv", "Lab 1",
                                        {"alovelace": True, "ghopper": False}, None,
                                        False, out)
    filled = [list(row) for row in EXPORT]
    filled[1][4], filled[3][4] = "10", "0"
    assert out.getvalue() == export_bytes(filled, separator, newline, encoding, bom)
    assert counts.summary() == "2 written, 0 kept, 0 empty"


@pytest.mark.parametrize("text, separator, quotes", [
    ('a,"b c",\n\n"x ""y""\nz",2\n', ",", [[False, True, False], [], [True, False]]),
    ('"a";b\r"c";\r\n', ";", [[True, False], [True, False]]),
    ('a\t"b"', "\t", [[False, True]]),
], ids=["multi-line-and-blank", "cr-and-empty", "no-last-line-end"])
def test_which_fields_were_quoted(text, separator, quotes):
    """Each row's quoting as the file has it, row for row with the reader's."""
    assert table.quoted_fields(text, separator) == quotes
    assert len(list(table.csv_rows("t.csv", text, separator))) == len(quotes)


@pytest.mark.parametrize("header, row, new", [
    # PHP's writer (Moodle's) quotes a field with a blank: a new one is too.
    ('"First name",Surname,"ID number","Email address"', 'Ada,Lovelace,,ada@uni.edu',
     '"Lab 2"'),
    # A comma is no sign of it: only blanks that need no quotes tell.
    ('First name,Surname,ID number,Email address,"Notes, kept"',
     'Ada,Lovelace,,ada@uni.edu,"Ada, the first"', 'Lab 2'),
], ids=["php", "minimal"])
def test_a_new_field_is_quoted_as_the_export_quotes(tmp_path, header, row, new):
    (tmp_path / "export.csv").write_text(header + "\n" + row + "\n")
    proc = grade(tmp_path, tmp_path / "export.csv", "--assignment", "Lab 2", "--points", "1")
    assert proc.returncode == 0, proc.stderr
    assert lines(proc.stdout, "utf-8")[:2] == [header + "," + new, row + ",1"]
