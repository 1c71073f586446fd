"""A course per platform, end to end, with the real tools: the platform's
export as downloaded (tests/exports/) is the roster of tools/handouts, which
builds and checks a set; the course server on it (in-process, through
Flask's test client) signs learners in, hands them their zip and takes
their hand-ins; the instructor's export of hand-ins goes to tools/grade,
which writes the grades into the same export, in its own shape, to upload
back.  The machine's zone is far from UTC and from the course's."""

import re
from decimal import Decimal

import pytest

from course.tables import table
from support.tools import run_tool
from support.sets import EXPORTS, PLATFORMS, copy_set, platform_set, read_csv
from support.web import App, instructor, signed_in, table_of

# Each platform's export, the assignment its grades go to, and what the
# grader is told of it.  An export that states no points is given them.
# The first and second learners of the set hand in (the worksheet's second
# has a grade that cannot be changed: its third instead).
HANDING_IN = {"moodle-worksheet": (0, 2)}
# The column the grades land in, when it is not the assignment's own.
COLUMN = {"moodle-worksheet": "Grade"}
COURSES = {
    "canvas": ("Starchart", ["--points", "5"]),
    "moodle-grades": ("Starchart", ["--points", "10"]),
    "moodle-worksheet": ("Lab 1", ["--overwrite"]),
    "moodle-participants": ("Starchart", ["--points", "1"]),
    "blackboard": ("Lab 1", ["--points", "10", "--overwrite"]),
    "blackboard-ultra": ("Lab 1", ["--overwrite"]),
    "brightspace": ("Starchart", ["--points", "2"]),
    "brightspace-sections": ("Starchart", ["--points", "2"]),
    "brightspace-classlist": ("Starchart", ["--points", "1"]),
    "blackboard-ultra-full": ("Lab 2", ["--points", "10"]),
    "teams": ("Starchart", []),
    "google": ("Starchart", ["--points", "1"]),
    "github": ("Starchart", ["--points", "1"]),
    "plain": ("Starchart", ["--points", "1"]),
    "odd-ids": ("Starchart", ["--points", "1"]),
    "canvas-names": ("Lab 1", ["--overwrite"]),
    "sakai-gradebook": ("Starchart", ["--points", "5"]),
    "schoology": ("Starchart", ["--points", "5"]),
    "openedx-profile": ("Starchart", []),
    "openedx-grades": ("Starchart", []),
    "registrar": ("Note", ["--points", "1", "--gradebook-id-column", "Matrikelnummer"]),
    "sakai-roster": ("Lab 1", ["--overwrite"]),
}
# Learners whose ids are no folder's names: case twins, an email past 64
# bytes, a name the folder rules change.
LONG = "maximiliane.vandenberghe-oyelaran@student.faculty-of-engineering.example.edu"
WRITTEN = {"odd-ids": "id\r\nJSmith@uni.edu\r\njsmith@uni.edu\r\n%s\r\n../con\r\n" % LONG}
# Sakai's roster workbook, its site's title and a line above the header and
# its course team among the rows; it is no gradebook: the grades go to
# Sakai's gradebook export (tests/exports/SOURCES.md).
WORKBOOKS = {"sakai-roster": [
    ["RE 101 Winter 2027"], ["Exported 2027-01-03"],
    ["Name", "User ID", "Email Address", "Role", "Groups"],
    ["Lovelace, Ada", "alovelace", "ada@uni.edu", "Student", "Lab A"],
    ["Kernighan, Brian", "bkernighan", "bwk@uni.edu", "Instructor", ""],
    ["Hopper, Grace", "ghopper", "grace@uni.edu", "Student", "Lab A"],
    ["Turing, Alan", "aturing", "alan@uni.edu", "Student", "Lab B"]]}
GRADEBOOK = {"sakai-roster": "sakai-gradebook.csv"}


def filled(sheet, cells, drop, only):
    """A row's filled cells by column, but column `drop`'s and those of
    columns not in `only`."""
    return {h: c for h, c in zip(sheet.header, cells) if c and h != drop and h in only}


def names_of(learner):
    """Every id a learner's row of an export may carry."""
    return {v.casefold() for k, v in learner.items() if k != "name" and v}


def the_learner(cells, learners):
    """The one learner a row of an export names: by their id as written,
    else by any of their ids without case."""
    cells = {c.strip().lstrip("#") for c in cells}
    found = {l["id"] for l in learners if l["id"] in cells}
    found = found or {l["id"] for l in learners
                      if names_of(l) & {c.casefold() for c in cells}}
    return found.pop() if len(found) == 1 else None


@pytest.mark.parametrize("platform", COURSES)
def test_a_course_from_export_to_gradebook(platform, course_key, tmp_path_factory, tmp_path,
                                           far_zone, wine_session):
    assignment, options = COURSES[platform]
    if platform in WRITTEN:
        export = tmp_path / (platform + ".csv")
        export.write_text(WRITTEN[platform])
    elif platform in WORKBOOKS:
        export = tmp_path / (platform + ".xlsx")
        book = pytest.importorskip("openpyxl").Workbook()
        for row in WORKBOOKS[platform]:
            book.active.append(row)
        book.save(export)
    else:
        export = EXPORTS / PLATFORMS[platform]
    made = platform_set(tmp_path_factory, course_key, platform, export)
    if platform in GRADEBOOK:
        export = EXPORTS / GRADEBOOK[platform]
    assert "pairs built in" in (made / "said.txt").read_text()
    out = copy_set(made / "set", tmp_path / "set")
    learners = read_csv(out / "learners.csv")
    messages = {r["id"]: r["message"] for r in read_csv(out / "answers.csv")}
    assert len(learners) >= 2, (made / "said.txt").read_text()

    # The server: the first learner right after a wrong guess, the second
    # wrong; each downloads their own zip, byte for byte.
    server = App(out)
    try:
        codes = server.codes()
        assert set(codes) == set(messages)
        verdicts = {}
        hands = [learners[i] for i in HANDING_IN.get(platform, (0, 1))]
        for learner, said in zip(hands, (["a wrong guess", "right"], ["wrong"])):
            ident = learner["id"]
            c = signed_in(server, ident, codes[ident])
            got = c.get("/handout")
            assert got.status == 200
            assert got.body == (out / "learners" / (learner["name"] + ".zip")).read_bytes()
            for guess in said:
                answer = messages[ident] if guess == "right" else guess
                c.get()
                verdicts[ident] = c.post("/hand-in", {"message": answer}).result()[0]
        first, second = (l["id"] for l in hands)
        assert verdicts == {first: "correct", second: "wrong"}
        boss = instructor(server)
        handins = boss.get("/instructor/hand-ins.csv")
        assert handins.status == 200
        assert [r["id"] for r in table_of(handins.body)].count(first) == 2
        (tmp_path / "hand-ins.csv").write_bytes(handins.body)
        graded = run_tool("grade", out, tmp_path / "hand-ins.csv", "--time-column", "time",
                          "--gradebook", export, "--assignment", assignment, *options)
        fields = {"assignment": assignment,
                  "points": options[options.index("--points") + 1]
                  if "--points" in options else ""}
        if "--overwrite" in options:
            fields["overwrite"] = "1"
        if "--gradebook-id-column" in options:
            fields["id_column"] = options[options.index("--gradebook-id-column") + 1]
        uploaded = boss.upload("/instructor/grades", fields, export.name, export.read_bytes())
        assert uploaded.status == 200, uploaded.text
        assert uploaded.body == graded.stdout_bytes
    finally:
        server.stop()

    # The gradebook: the export's own bytes but for the assignment's cells,
    # the first learner's points and the second's 0, every other cell as
    # it was.
    assert int(re.search(r": (\d+) written", graded.stderr).group(1)) >= 2, graded.stderr
    original, back = export.read_bytes(), graded.stdout_bytes
    assert back[:2] == original[:2] and (b"\r\n" in back) == (b"\r\n" in original)
    (tmp_path / "back" / export.name).parent.mkdir()
    (tmp_path / "back" / export.name).write_bytes(back)
    before, after = table.load(export), table.load(tmp_path / "back" / export.name)
    assert (after.encoding, after.separator, after.newline, after.bom) == (
        before.encoding, before.separator, before.newline, before.bom)
    column = table.fold(COLUMN.get(platform, assignment))
    at = next(i for i, h in enumerate(after.header) if table.fold(h).startswith(column))
    assert len(after.rows) == len(before.rows)
    name, got = after.header[at], {}
    for (_, was), (_, cells) in zip(before.rows, after.rows):
        ident = the_learner(cells, learners)
        if ident in (first, second):
            got[ident] = Decimal(cells[at].replace(",", "."))
        elif ident:
            assert cells[at] == dict(zip(before.header, was)).get(name, "")
        assert filled(after, cells, name, after.header) == filled(before, was, name,
                                                                  after.header)
    assert got[first] > 0 and got[second] == 0, got
