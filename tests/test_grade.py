"""tools/grade against a small set written by hand (answers.csv, and
learners.csv and course.json beside it): tables of hand-ins and their
grades and notes, times as forms write them, refusals, and output that
cannot be written."""

import csv
import io
import json
import os
from datetime import datetime

import pytest

from course.grading import grading
from course.platforms import shapes
from probe import ROOT
from support.tools import run_tool, tool_process
ANSWERS = ("id,message,sha256_linux,sha256_windows\n"
           "a1,Aliens_roam_among_us,00,11\n"
           "b2,Gem_nebulae_robe_bug,22,33\n"
           "c3,As_marigold_bloom_on,44,55\n")
LEARNERS = ("id,name,email,login,number\n"
            "a1,a1,ada@uni.edu,alovelace,00123\n"
            "b2,b2,grace@uni.edu,,\n"
            "c3,c3,,,\n")
A, B, C = "Aliens_roam_among_us", "Gem_nebulae_robe_bug", "As_marigold_bloom_on"


PRESENT_RULE = {"1": "100", "0": "0", "": ""}     # correct: percent, without a policy


def run(tmp_path, submissions, *options, answers=ANSWERS, beside=None, name="in.csv",
        whole=False):
    """tools/grade on a set in tmp_path/set; (status, rows, stderr lines).
    Unless `whole`, grades.csv's percent column is held to the present rule
    (the points in full for a correct answer, none for a wrong one) and left
    out of the rows."""
    folder = tmp_path / "set"
    folder.mkdir(exist_ok=True)
    (folder / "answers.csv").write_text(answers)
    os.chmod(folder / "answers.csv", 0o600)
    for file, text in (beside or {}).items():
        (folder / file).write_text(text)
    path = tmp_path / name
    if isinstance(submissions, bytes):
        path.write_bytes(submissions)
    elif isinstance(submissions, str):
        path.write_text(submissions)
    proc = run_tool("grade", folder / "answers.csv", path, *options, cwd=tmp_path,
                    status=None, text=False)
    rows = list(csv.reader(io.StringIO(proc.stdout.decode())))
    if not whole and rows and rows[0][-1:] == ["percent"]:
        assert all(r[4] == PRESENT_RULE[r[2]] for r in rows[1:]), rows
        rows = [r[:4] for r in rows]
    return proc.returncode, rows, proc.stderr.decode().replace(
        str(tmp_path) + os.sep, "").splitlines()


@pytest.mark.parametrize("submissions, options, rows, said", [
    ("id,answer\na1,%s\nb2,%s\nc3,%s\n" % (A, B, C), [],
     [["a1", A, "1", ""], ["b2", B, "1", ""], ["c3", C, "1", ""]],
     "3 learners: 3 correct, 0 wrong, 0 not handed in (3 hand-ins)"),
    # Blanks, zero-width characters and quotes do not count; case does; the
    # key's order, not the hand-ins'; nothing handed in is not wrong.
    ("\ufeffName,ANSWER,Id\r\nX,\" \"\"%s\"\"\t\",b2\r\nY,\u200b%s,A1\r\n" % (B, A.lower()),
     [], [["a1", A.lower(), "0", "near miss: only case differs"], ["b2", B, "1", ""],
          ["c3", "", "", ""]], "1 correct, 1 wrong, 1 not handed in"),
    ("id,answer\na1,Aliens roam among us\nb2,Gem_nebulae_robe_bugs\nc3,As_marigold_bloom_0n\n",
     [], [["a1", "Aliens roam among us", "0", "near miss: spaces for underscores"],
          ["b2", "Gem_nebulae_robe_bugs", "0", "near miss: one character off"],
          ["c3", "As_marigold_bloom_0n", "0", "near miss: one character off"]],
     "0 correct, 3 wrong"),
    # Another learner's message: 0, and its owner named.
    ("id,answer\na1,%s\nc3,%s\n" % (B, C), [],
     [["a1", B, "0", "the message of b2"], ["b2", "", "", ""], ["c3", C, "1", ""]],
     "a1 handed in the message of b2 (line 2)"),
    # Close to another learner's message: case, spaces, one character.
    ("id,answer\na1,%s\nc3,Gem nebulae robe bug\nb2,Aliens_roam_among_uz\n" % B.lower(), [],
     [["a1", B.lower(), "0", "close to the message of b2 (only case differs)"],
      ["b2", "Aliens_roam_among_uz", "0", "close to the message of a1 (one character off)"],
      ["c3", "Gem nebulae robe bug", "0",
       "close to the message of b2 (spaces for underscores)"]],
     "c3 handed in a message close to that of b2 (spaces for underscores; line 3)"),
    # Several hand-ins: the first correct one, else the last.
    ("id,answer\na1,x\na1,%s\na1,y\nb2,p\nb2,q\n" % A, [],
     [["a1", A, "1", "3 hand-ins"], ["b2", "q", "0", "2 hand-ins"], ["c3", "", "", ""]],
     "(5 hand-ins)"),
    # Bad rows never stop the grading.
    ("id,answer\n,%s\nzz9,%s\nb2,\n\nc3,%s\n" % (A, A, C), [],
     [["a1", "", "", ""], ["b2", "", "", ""], ["c3", C, "1", ""]],
     "left out: 1 no id, 1 unknown id, 1 no answer"),
    # What a learner writes cannot run as a formula; ids stay as they are.
    ("id,answer\nb2,=HYPERLINK(\"x\")\nc3,-1+2\na1,@SUM(1)\n", [],
     [["a1", "'@SUM(1)", "0", ""], ["b2", "'=HYPERLINK(\"x\")", "0", ""],
      ["c3", "'-1+2", "0", ""]], "0 correct, 3 wrong"),
    ("id,answer\nb2,+cmd|' /C calc'!A0\n", [],
     [["a1", "", "", ""], ["b2", "'+cmd|' /C calc'!A0", "0", ""], ["c3", "", "", ""]],
     "0 correct, 1 wrong"),
    ("id,answer\n", [], [["a1", "", "", ""], ["b2", "", "", ""], ["c3", "", "", ""]],
     "0 correct, 0 wrong, 3 not handed in (0 hand-ins)"),
    # A semicolon-separated Windows-1252 file, ids by email and login.
    ("Mail;Antwort\r\nADA@uni.edu;%s\r\nghopper;Gem_nébulae\r\ngrace@uni.edu;%s\r\n"
     % (A, B), ["--id-column", "mail", "--answer-column", "antwort"],
     [["a1", A, "1", ""], ["b2", B, "1", ""], ["c3", "", "", ""]],
     "line 3: 'ghopper' is not a learner of the set; left out"),
    # Two characters off is no near miss, and no near copy.
    ("id,answer\na1,Aliens_roam_among_XX\nb2,Gem_nebulae_robe_bXX\n", [],
     [["a1", "Aliens_roam_among_XX", "0", ""], ["b2", "Gem_nebulae_robe_bXX", "0", ""],
      ["c3", "", "", ""]], "0 correct, 2 wrong"),
    # An editor's markup, as a quiz's essay question keeps it: read as its
    # text, said once; a copy under it still found.
    ('id,answer\na1,<p>%s</p>\nb2,"<p dir=""ltr"">%s<br></p>"\nc3,&lt;%s&gt;\n'
     % (A, A, C), [],
     [["a1", A, "1", ""], ["b2", A, "0", "the message of a1"], ["c3", "<%s>" % C, "0",
                                                                 ""]],
     "in.csv: 3 answers held an editor's markup (<p>, <br>, &amp;...), read as their "
     "text (line 2, line 3, line 4)"),
], ids=["all-right", "blanks-case-order", "near-misses", "copy", "near-copy", "repeats",
        "bad-rows", "formula", "formula-plus", "none", "by-email", "two-off", "markup"])
def test_grades(tmp_path, submissions, options, rows, said):
    if "Antwort" in submissions:
        submissions = submissions.encode("cp1252")
    status, out, err = run(tmp_path, submissions, *options,
                           beside={"learners.csv": LEARNERS})
    assert status == 0, err
    assert out == [["id", "answer", "correct", "note"]] + rows
    assert any(said in line for line in err), err
    assert err[-1].startswith("grade: 3 learners: ")


@pytest.mark.parametrize("first, second, handed", [
    (("Ada", ""), ("ada", ""), "ADA"),
    (("Ada", "one@uni.edu"), ("bob", "ONE@uni.edu"), "one@uni.edu"),
], ids=["two-ids-folded", "one-email-for-two"])
def test_an_id_two_learners_share_credits_neither(tmp_path, first, second, handed):
    """A value that names two learners once folded is left out, not
    credited to one of them."""
    rows = [first, second, ("cy", "")]
    answers = "id,message,sha256_linux,sha256_windows\n" + "".join(
        "%s,%s,00,11\n" % (i, m) for (i, _), m in zip(rows, (A, B, C)))
    learners = "id,name,email,login,number\n" + "".join(
        "%s,%s,%s,,\n" % (i, "n%d" % n, e) for n, (i, e) in enumerate(rows))
    status, out, err = run(tmp_path, "id,answer\n%s,%s\ncy,%s\ncy,%s\n" % (handed, A, C, C),
                           answers=answers, beside={"learners.csv": learners})
    assert status == 0, err
    assert [r[2] for r in out[1:]] == ["", "", "1"]      # credited to neither of the two
    assert any("%r is not a learner of the set" % handed in line for line in err), err


@pytest.mark.parametrize("sep", [";", "\t", ","])
def test_a_quoted_header_with_the_other_separators_in_it(tmp_path, sep):
    name = "The message, exactly as found, case kept"
    text = 'id%s"%s"\na1%s%s\n' % (sep, name, sep, A)
    status, out, err = run(tmp_path, text, "--answer-column", name)
    assert status == 0, err
    assert out[1] == ["a1", A, "1", ""]


FORM = ("Timestamp,Email address,Message\n"
        "{t1},ada@uni.edu,wrong\n"
        "{t2},ada@uni.edu,%s\n"
        "{t3},grace@uni.edu,%s\n"
        "{t4},grace@uni.edu,still_wrong\n" % (A, B))
TIMED = ["--id-column", "email address", "--answer-column", "message",
         "--time-column", "timestamp"]


@pytest.mark.parametrize("times, options, rows, tally", [
    # Google Forms' US order (a 13th tells), in the course's zone: Ada's
    # correct hand-in at 23:30 is in time for a deadline at midnight.
    (("12/13/2026 9:07:00", "12/13/2026 23:30:00", "12/3/2026 9:00:00",
      "12/14/2026 0:00:01"), ["--deadline", "2026-12-14T00:00+01:00"],
     [["a1", A, "1", "2 hand-ins"], ["b2", B, "1", "late, not counted: 1 hand-in; "
                                     "2 hand-ins"], ["c3", "", "", ""]],
     "2 correct, 0 wrong, 1 not handed in"),
    # Day first; the file is in its own order, the times are not.
    (("14/12/2026 09:00:00", "13/12/2026 10:00:00", "01/12/2026 10:00:00",
      "02/12/2026 10:00:00"), ["--deadline", "2026-12-13T12:00:00+01:00"],
     [["a1", A, "1", "late, not counted: 1 hand-in; 2 hand-ins"],
      ["b2", B, "1", "2 hand-ins"], ["c3", "", "", ""]],
     "2 correct, 0 wrong, 1 not handed in"),
    # A deadline that passed: the last before it counts, late ones do not.
    (("2026/12/03 9:07:00 PM GMT+1", "2026/12/05 9:07:00 AM GMT+1",
      "2026-12-01T08:00:00Z", "2026-12-02T08:00:00Z"),
     ["--deadline", "2026-12-04"],
     [["a1", "wrong", "0", "late, not counted: 1 hand-in (one correct); 2 hand-ins"],
      ["b2", B, "1", "2 hand-ins"], ["c3", "", "", ""]],
     "1 correct, 1 wrong, 1 not handed in"),
    # An extension: Ada's own deadline.
    (("2026/12/03 9:07:00 PM GMT+1", "2026/12/05 9:07:00 AM GMT+1",
      "2026-12-01T08:00:00Z", "2026-12-02T08:00:00Z"),
     ["--deadline", "2026-12-04", "--extensions", "ext.csv"],
     [["a1", A, "1", "2 hand-ins"], ["b2", B, "1", "2 hand-ins"], ["c3", "", "", ""]],
     "2 correct, 0 wrong, 1 not handed in"),
    # Every date ambiguous: the order named; Ada's hand-ins all late, so handed in
    # late only, never "not handed in".
    (("03/12/2026 09:00", "04/12/2026 09:00", "01/12/2026 09:00", "02/12/2026 10:00"),
     ["--time-format", "%d/%m/%Y %H:%M", "--deadline", "2026-12-02T09:30:00+01:00"],
     [["a1", "", "", "late, not counted: 2 hand-ins (one correct)"],
      ["b2", B, "1", "late, not counted: 1 hand-in; 2 hand-ins"], ["c3", "", "", ""]],
     "1 correct, 0 wrong, 1 not handed in, 1 handed in late only"),
], ids=["month-first", "day-first", "deadline-passed", "extension", "time-format"])
def test_times_and_deadlines(tmp_path, times, options, rows, tally):
    (tmp_path / "ext.csv").write_text("id,deadline\nada@uni.edu,2026-12-06\n")
    status, out, err = run(tmp_path, FORM.format(t1=times[0], t2=times[1], t3=times[2],
                                                 t4=times[3]),
                           *TIMED, *options, "--timezone", "Europe/Berlin",
                           beside={"learners.csv": LEARNERS})
    assert status == 0, err
    assert out[1:] == rows
    assert err[-1].startswith("grade: 3 learners: %s (" % tally), err


def test_the_sets_course_json_gives_deadline_and_zone(tmp_path):
    course = json.dumps({"course": "RE 101", "deadline": "2026-12-13T10:00:00",
                         "timezone": "America/New_York", "hand_in": None,
                         "platform": "plain", "platform_name": "CSV", "id_column": "id"})
    status, out, err = run(tmp_path, FORM.format(
        t1="12/13/2026 9:07:00", t2="12/13/2026 10:30:00", t3="12/13/2026 09:59:59",
        t4="12/13/2026 10:00:01"), *TIMED, beside={"learners.csv": LEARNERS,
                                                  "course.json": course})
    assert status == 0, err
    assert out[1:3] == [["a1", "wrong", "0", "late, not counted: 1 hand-in (one "
                         "correct); 2 hand-ins"],
                        ["b2", B, "1", "late, not counted: 1 hand-in; 2 hand-ins"]]


def test_microsoft_forms_workbook(tmp_path):
    openpyxl = pytest.importorskip("openpyxl")
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.append(["ID", "Start time", "Completion time", "Email", "Name",
                  "Your message"])
    for n, (email, day, answer) in enumerate([
            ("ada@uni.edu", 3, A), ("grace@uni.edu", 4, "Gem_nebulae"),
            ("c3", 5, " " + C + " "), ("grace@uni.edu", 9, B)], 1):
        sheet.append([n, datetime(2026, 12, day, 9), datetime(2026, 12, day, 9, 5),
                      email, "x", answer])
    book.save(tmp_path / "forms.xlsx")
    status, out, err = run(tmp_path, None, name="forms.xlsx")
    assert status == 2
    assert err[0].startswith("grade: forms.xlsx: no `answer` column for the "
                             "answers (columns: `ID`, `Start time`")
    status, out, err = run(tmp_path, None, "--answer-column", "your message",
                           name="forms.xlsx", beside={"learners.csv": LEARNERS})
    assert (status, err) == (2, [
        "grade: forms.xlsx: `ID` does not name the set's learners (4 of 4 values are "
        "none of them: numbers of 1 digit, a response number?; the set's ids are "
        "emails at uni.edu, logins, numbers of 5 digits); `Email` names them; name "
        "the learners' column with --id-column (columns: `ID`, `Start time`, "
        "`Completion time`, `Email`, `Name`, `Your message`)"])
    status, out, err = run(tmp_path, None, "--answer-column", "your message",
                           "--id-column", "email", "--time-column", "completion time",
                           "--deadline", "2026-12-06T12:00", "--timezone", "UTC",
                           name="forms.xlsx", beside={"learners.csv": LEARNERS})
    assert status == 0, err
    assert out[1:] == [["a1", A, "1", ""], ["b2", "Gem_nebulae", "0",
                                            "late, not counted: 1 hand-in (one correct); "
                                            "2 hand-ins"], ["c3", C, "1", ""]]


@pytest.mark.parametrize("submissions, options, answers, said", [
    ("name,reply\na1,x\n", [], ANSWERS,
     "grade: in.csv: no `id` column for the learners' ids (columns: `name`, "
     "`reply`); name it with --id-column"),
    ("id,reply\na1,x\n", [], ANSWERS, "name it with --answer-column"),
    ("id,answer\n7,x\n8,y\na1,z\n", [], ANSWERS, "(2 of 3 values are none of them"),
    ("id,answer\na1,x\n", ["--deadline", "2026-12-01"], ANSWERS,
     "grade: --deadline needs --time-column"),
    ("id,answer,t\na1,x,1\n", ["--time-column", "t", "--deadline", "soon"], ANSWERS,
     "grade: --deadline 'soon': not an ISO 8601 time"),
    ("id,answer,t\na1,x,2026-01-01\n", ["--time-column", "t", "--timezone", "Mars/Base"],
     ANSWERS, "grade: --timezone Mars/Base: not a time zone this machine knows"),
    ("id,answer,t\na1,x,03/04/2026 10:00\nb2,y,05/06/2026 10:00\n",
     ["--time-column", "t"], ANSWERS, "grade: in.csv: line 2: every date could be "
     "day/month or month/day ('03/04/2026 10:00'); name the order with --time-format"),
    ("id,answer\n", ["--points", "3"], ANSWERS, "--points and --overwrite need --gradebook"),
    ("id,answer\n", ["--gradebook", "x.csv"], ANSWERS,
     "--gradebook and --assignment go together"),
    ("id,answer\n", ["--bogus"], ANSWERS, "grade: unrecognized arguments: --bogus"),
    ('id,answer\na1,"x"y\n', [], ANSWERS, "grade: in.csv: line 2: ',' expected"),
    ("id,answer\n", [], "id,message\na1,m\na1,n\n", "answers.csv: line 3: a repeated id"),
    ("id,answer\n", [], "id,sha\na1,m\n",
     "answers.csv: line 1: the header has no `message` column"),
    ("id,answer\n", [], "", "answers.csv: no header row"),
    (None, [], ANSWERS, "in.csv: No such file or directory"),
], ids=["no-id-column", "no-answer-column", "response-numbers", "deadline-no-times",
        "bad-deadline", "bad-zone", "ambiguous-dates", "points-alone", "gradebook-alone",
        "unknown-option", "bad-quote", "key-repeats", "key-no-message", "key-empty",
        "missing"])
def test_refused(tmp_path, submissions, options, answers, said):
    status, out, err = run(tmp_path, submissions, *options, answers=answers)
    assert (status, out) == (2, [])
    assert len(err) == 1 and said in err[0], err


@pytest.mark.parametrize("option", ["--extensions", "--decisions", "--hints", "--activity",
                                    "--signals", "--timezone", "--gradebook"])
def test_an_option_given_an_empty_value_refuses_the_run(tmp_path, option):
    """`--decisions "$FILE"` with FILE unset grades nothing, rather than
    grading as if the option were not given."""
    status, out, err = run(tmp_path, "id,answer,t\na1,%s,2026-01-01\n" % A, "--time-column",
                           "t", option, "", *(["--assignment", "Lab"] if option ==
                                              "--gradebook" else []))
    assert status in (1, 2) and out == [] and len(err) == 1, err


@pytest.mark.parametrize("deadline, said", [
    ("2027-03-28T02:30", "ext.csv: line 3: deadline '2027-03-28T02:30': 2027-03-28 02:30 "
     "does not happen in Europe/Berlin (its clocks skip it)"),
    ("soon", "ext.csv: line 3: deadline 'soon': not an ISO 8601 time"),
], ids=["skipped-local-time", "not-a-time"])
def test_an_extension_is_read_by_the_deadline_rule(tmp_path, deadline, said):
    (tmp_path / "ext.csv").write_text("id,deadline\nb2,2027-03-01\nada@uni.edu,%s\n" % deadline)
    status, out, err = run(tmp_path, "id,answer,t\na1,x,2027-03-01T10:00Z\n",
                           "--time-column", "t", "--extensions", "ext.csv",
                           "--timezone", "Europe/Berlin", beside={"learners.csv": LEARNERS})
    assert (status, out) == (2, [])
    assert len(err) == 1 and said in err[0], err


@pytest.mark.parametrize("make", [
    lambda p: os.mkfifo(p),
    lambda p: os.truncate(open(p, "wb").name, 64 * 1024 * 1024 + 1),
], ids=["fifo", "too-big"])
def test_files_that_are_not_hand_ins_are_refused_unread(tmp_path, make):
    make(tmp_path / "in.csv")
    status, out, err = run(tmp_path, None)
    assert status == 2
    assert err[0].startswith("grade: in.csv: ") and len(err) == 1


def test_a_readable_answer_key_is_warned_of(tmp_path):
    run(tmp_path, "id,answer\n")
    os.chmod(tmp_path / "set" / "answers.csv", 0o644)
    proc = tool_process("grade", tmp_path / "set", tmp_path / "in.csv")
    assert "others can read the answer key; chmod 600" in proc.stderr


@pytest.mark.parametrize("stdout, said", [
    ("/dev/full", "No space left on device"),
    ("closed pipe", "Broken pipe"),     # | head -1, once head has gone
])
def test_output_that_cannot_be_written(tmp_path, stdout, said):
    run(tmp_path, "id,answer\na1,%s\n" % A)
    if stdout == "closed pipe":
        read, out = os.pipe()
        os.close(read)
    else:
        out = os.open(stdout, os.O_WRONLY)
    proc = tool_process("grade", tmp_path / "set", tmp_path / "in.csv", status=None,
                        stdout=out)
    os.close(out)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[0] == "grade: standard output: " + said
    assert "Traceback" not in proc.stderr and "Exception" not in proc.stderr


@pytest.mark.parametrize("handins, deadline, chosen, verdicts", [
    ("x M y", None, 2, "wrong correct solved"),
    ("x y", None, 2, "wrong wrong"),
    ("x y M", 2, 2, "wrong wrong correct late"),
    ("M y M", 2, 1, "correct solved solved late"),
    ("M", 0, None, "correct late"),
    ("x M M", 1, 1, "wrong correct late correct late"),
    ("", None, None, ""),
], ids=["first-correct", "last", "late-correct", "correct-stays", "all-late",
        "late-correct-twice-never-solved", "none"])
def test_the_rule_of_what_counts(handins, deadline, chosen, verdicts):
    """Hand-ins at times 1, 2, 3...: which one counts, and each one's verdict
    as the server's page shows it (a late correct one is never `solved`)."""
    records = [grading.HandIn("a", t, answer, "line %d" % t)
               for t, answer in enumerate(handins.split(), 1)]
    out = grading.judge(records, "M", deadline)
    assert (out.counted.time if out.counted else None) == chosen
    assert " ".join(v + (" late" if late else "")
                    for _, v, late in out.handins) == verdicts


@pytest.mark.parametrize("cell, out", [
    ("=1+1", "'=1+1"), ("+1", "'+1"), ("-1", "'-1"), ("@A1", "'@A1"),
    ("\tx", "'\tx"), ("\rx", "'\rx"), ("Aliens_roam_among_us", "Aliens_roam_among_us"),
    ("", ""),
])
def test_every_formula_start_is_neutralised(cell, out):
    from course.tables import table
    assert table.neutral(cell) == out


# --- times as the platforms write them ---

@pytest.mark.parametrize("value, first, expected", [
    # Moodle's quiz reports (two spaces before the hour) and assignments
    ("14 March 2027  11:58 PM", None, "2027-03-14T23:58:00+00:00"),
    ("4 March 2027  9:05 AM", None, "2027-03-04T09:05:00+00:00"),
    ("Monday, 21 December 2026, 10:11 AM", None, "2026-12-21T10:11:00+00:00"),
    ("21 December 2026, 22:11", None, "2026-12-21T22:11:00+00:00"),
    ("14. März 2027, 23:58", None, "2027-03-14T23:58:00+00:00"),
    ("14 mars 2027, 23:58", None, "2027-03-14T23:58:00+00:00"),
    # Canvas, Brightspace, Blackboard
    ("2027-03-14 23:58:07 UTC", None, "2027-03-14T23:58:07+00:00"),
    ("Mar 14, 2027 at 11:58pm", None, "2027-03-14T23:58:00+00:00"),
    ("Mar 14, 2027 11:58 PM", None, "2027-03-14T23:58:00+00:00"),
    ("2027-03-14T23:58:07.000Z", None, "2027-03-14T23:58:07+00:00"),
    ("2027-03-14 23:58:07", None, "2027-03-14T23:58:07+00:00"),
    ("3/14/27 11:58 PM", False, "2027-03-14T23:58:00+00:00"),
    # twelve o'clock: 12:xx AM is just after midnight, 12:xx PM just after noon
    ("3/14/27 12:05 AM", False, "2027-03-14T00:05:00+00:00"),
    ("3/14/27 12:05 PM", False, "2027-03-14T12:05:00+00:00"),
    ("14 March 2027  12:00 AM", None, "2027-03-14T00:00:00+00:00"),
    ("Mar 14, 2027 at 12:59pm", None, "2027-03-14T12:59:00+00:00"),
    ("2027/03/14 12:30:07 AM GMT+1", None, "2027-03-14T00:30:07+01:00"),
    # Google Forms, Microsoft Forms as CSV, ISO 8601 with an offset
    ("14/03/2027 23:58:07", True, "2027-03-14T23:58:07+00:00"),
    ("2027/03/14 11:58:07 PM GMT+1", None, "2027-03-14T23:58:07+01:00"),
    ("2027-03-14T23:58:07+01:00", None, "2027-03-14T23:58:07+01:00"),
])
def test_times_as_the_platforms_write_them(value, first, expected):
    from datetime import timezone
    from course.platforms import handintimes
    assert handintimes.hand_in_time(value, timezone.utc, first).isoformat() == expected


@pytest.mark.parametrize("value", [v for vs in shapes.HANDIN_TIMES.values() for v in vs])
def test_every_time_a_platform_writes_is_read(value):
    """Each platform's way of writing a time, as its shape says, is read
    without --time-format."""
    from datetime import timezone
    from course.platforms import handintimes
    assert 2024 <= handintimes.hand_in_time(value, timezone.utc, None).year <= 2027


@pytest.mark.parametrize("value", ["Mar 40, 2027 11:58 PM", "14 Smarch 2027 11:58 PM",
                                   "13 PM", "soon", "14 March 2027 13:58 PM",
                                   "14 March 2027 0:58 AM"])
def test_what_is_no_time(value):
    from datetime import timezone
    from course.platforms import handintimes
    with pytest.raises(ValueError):
        handintimes.hand_in_time(value, timezone.utc, None)


QUIZ = ["--id-column", "email address", "--answer-column", "response 1",
        "--timezone", "Europe/London", "--deadline", "2027-03-14"]


@pytest.mark.parametrize("time_column", ["Completed", "Started on"])
def test_a_moodle_quiz_report_as_it_comes(tmp_path, time_column):
    """Times as Moodle writes them; an attempt in progress is no hand-in,
    and is counted as such; the average row is none either."""
    export = ROOT / "tests/exports/moodle-quiz-responses.csv"
    status, out, err = run(tmp_path, export.read_bytes(), *QUIZ, "--time-column",
                           time_column, beside={"learners.csv": LEARNERS})
    assert status == 0, err
    assert out[1:] == [["a1", A, "1", ""], ["b2", "wrong", "0", ""], ["c3", "", "", ""]]
    assert err[-1] == ("grade: 3 learners: 1 correct, 1 wrong, 1 not handed in (2 "
                       "hand-ins; left out: 1 not submitted, 1 of another set, 1 "
                       "average row)")


@pytest.mark.parametrize("time, options, said", [
    ("soon", [], "line 3: 'soon' is no time this tool can read; name how the times "
     "are written with --time-format"),
    ("", [], "line 3: '' is no time this tool can read"),
    ("14 March 2027  11:58 PM", ["--time-format", "%d/%m/%Y %H:%M"],
     "line 3: '14 March 2027  11:58 PM' does not fit --time-format '%d/%m/%Y %H:%M'"),
], ids=["words", "empty", "format-does-not-fit"])
def test_a_time_that_cannot_be_read_refuses_the_run(tmp_path, time, options, said):
    """Never a hand-in taken as none: the first such line, its value, and
    the option that reads it."""
    form = "Timestamp,Email address,Message\n13/03/2027 10:00,grace@uni.edu,x\n" \
           "%s,ada@uni.edu,%s\n" % (time, A)
    status, out, err = run(tmp_path, form, *TIMED, *options,
                           beside={"learners.csv": LEARNERS})
    assert (status, out) == (2, [])
    assert len(err) == 1 and err[0].startswith("grade: in.csv: " + said), err


# --- a form shared by several sections ---

def shared_form(ids, column="Email address"):
    rows = [("ada@uni.edu", A), ("grace@uni.edu", "wrong")] if column == "Email address" \
        else [("00123", A)]
    return "%s,Message\n" % column + "".join("%s,%s\n" % r for r in rows + [
        (i, "Tiny_comets") for i in ids])


@pytest.mark.parametrize("form, column, said", [
    # Another section's emails, at the set's domain: left out and counted,
    # the first few by line, the rest counted only.
    (shared_form(["s%02d@uni.edu" % n for n in range(12)]), "email address",
     "(2 hand-ins; left out: 12 of another set)"),
    # Student numbers of the set's length.
    (shared_form(["00777", "00888", "00999", "01000"], "Student number"),
     "student number", "(1 hand-ins; left out: 4 of another set)"),
], ids=["emails", "numbers"])
def test_a_form_shared_by_sections(tmp_path, form, column, said):
    status, out, err = run(tmp_path, form, "--id-column", column, "--answer-column",
                           "message", beside={"learners.csv": LEARNERS})
    assert status == 0, err
    assert out[1][2] == "1"
    assert said in err[-1]
    assert len(err) <= 11       # at most ten lines of strangers, then a summary


@pytest.mark.parametrize("form, said", [
    (shared_form(["s%02d@gmail.com" % n for n in range(5)]),
     "(5 of 7 values are none of them: emails at gmail.com; the set's ids are "
     "emails at uni.edu, logins, numbers of 5 digits); name the learners' column"),
    ("ID,Email,Message\n1,ada@uni.edu,%s\n2,grace@uni.edu,x\n3,x@uni.edu,y\n" % A,
     "(3 of 3 values are none of them: numbers of 1 digit, a response number?; the "
     "set's ids are emails at uni.edu, logins, numbers of 5 digits); `Email` names "
     "them; name the learners' column with --id-column"),
], ids=["other-domain", "response-numbers"])
def test_a_column_of_another_shape_is_refused(tmp_path, form, said):
    column = "Email address" if "Email address" in form else "ID"
    status, out, err = run(tmp_path, form, "--id-column", column, "--answer-column",
                           "message", beside={"learners.csv": LEARNERS})
    assert (status, out) == (2, [])
    assert len(err) == 1 and said in err[0], err


def test_a_canvas_quiz_report_as_it_comes(tmp_path):
    """Canvas's student analysis: its `id` is Canvas's own number, refused
    with the column that names the learners; times as Canvas writes them;
    another section's learner left out and counted."""
    export = (ROOT / "tests/exports/canvas-student-analysis.csv").read_bytes()
    question = ["--answer-column", "5501: Paste the hidden message"]
    status, out, err = run(tmp_path, export, *question, beside={"learners.csv": LEARNERS})
    assert status == 2 and "`id` does not name the set's learners" in err[0]
    assert "`sis_id` names them" in err[0], err
    status, out, err = run(tmp_path, export, *question, "--id-column", "sis_id",
                           "--time-column", "submitted", "--deadline",
                           "2027-03-15T00:00Z", beside={"learners.csv": LEARNERS})
    assert status == 0, err
    assert out[1] == ["a1", A, "1", "late, not counted: 1 hand-in; 2 hand-ins"]
    assert err[-1].endswith("(2 hand-ins; 1 late, not counted; left out: 1 of "
                            "another set)"), err
