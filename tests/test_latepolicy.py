"""The late policy and the staff's decisions, one rule on every surface:
one table of cases (policies set in course.json or on the server, hand-ins
before and after the deadline, extensions set on the server, decisions, in
zones far from UTC either way) drives the learner's page, the instructor's,
grades.csv, the gradebook written back and tools/grade on the server's own
exports, which all give every learner the same grade.  Then the policy's
own rules, and an older set and database going on."""

import html
import json
import re
import shlex
import sqlite3
import stat
import tempfile
import warnings
import zipfile
from datetime import timedelta, timezone
from decimal import Decimal

import pytest

from course.errors import Refused
from course.sets import courserecord, latepolicy, serverfiles
from support.sets import write_set
from support.tools import run_tool
from support.web import (answers, hand_in, instructor, process, rows_of,  # noqa: F401
                         serve, signed_in, table_of)

DEADLINE = "2026-03-07T23:00"   # local; America/Adak's clocks go forward that night
ZONES = ("Pacific/Kiritimati", "America/Adak")      # UTC+14, UTC-10 then -9
# Each learner: hand-ins (hours after the deadline, right or not), their
# extension (hours after the deadline, set on the server), the staff's
# decision (decision, percent, reason); l10 takes a hint.
LEARNERS = {
    "l1": ([(-1, True)], None, None),
    "l2": ([(2, True)], None, None),
    "l3": ([(-2, False), (30, True)], None, None),
    "l4": ([(30, True)], 48, None),
    "l5": ([(80, True)], 24, None),
    "l6": ([(200, True)], None, ("percent", "25", "handed in by mail")),
    "l7": ([(-3, True)], None, ("no credit", "", "the message of l1")),
    "l8": ([], None, None),
    "l9": ([(60, True)], 24, None),
    "l10": ([(2, True)], None, None),         # and a hint costing HINT
}
HINT = "10"
# (policy, set where, the grade of l1..l8 in percent (None: none counted),
# what a correct hand-in now earns one without an extension)
POLICIES = {
    "none": (None, "course.json", [100, None, 0, 100, None, 25, 0, None, None, None], 0),
    "by-date": ("until 2026-03-08T23:00 80%; until 2026-03-10T23:00 50%", "course.json",
                [100, 80, 50, 100, 50, 25, 0, None, 50, 70], 0),
    "per-day": ("10% per day; floor 40%; last 2026-03-14T23:00", "server",
                [100, 90, 80, 100, 70, 25, 0, None, 80, 80], 0),
    "per-hour": ("5% per hour; floor 50%", "course.json",
                 [100, 90, 50, 100, 50, 25, 0, None, 50, 80], 50),
    "last-only": ("last 2026-03-09T23:00", "server",
                  [100, 100, 100, 100, None, 25, 0, None, 100, 90], 0),
}
POINTS = Decimal(10)


def shown(percent):
    return "none" if percent is None else "%s%%" % percent


def grading_course(tmp_path, server_side, name, zone):
    """The set (its policy in course.json unless it is the server's), the
    App, the instructor, the deadline as an instant."""
    text, where, _, _ = POLICIES[name]
    record = courserecord.made(zone, DEADLINE, "Late work", "Hand in.",
                               late_text=text if where == "course.json" else None)
    out = write_set(tmp_path / "set", [(i, "%s@uni.example" % i) for i in LEARNERS],
                    course=record)
    server = server_side(out)
    boss = instructor(server)
    if where == "server":
        assert boss.post("/instructor/late", {"late": text}).status == 200
    return out, server, boss, record.deadline


@pytest.mark.parametrize("zone", ZONES)
@pytest.mark.parametrize("name", sorted(POLICIES))
def test_every_surface_gives_every_learner_the_same_grade(tmp_path, serve, name, zone):
    out, server, boss, due = grading_course(tmp_path, serve, name, zone)
    messages = answers(out)
    boss.post("/instructor/hints", {"text": "Look in memory.", "cost": HINT,
                                    "unit": "percent"})
    r = signed_in(server, "l10").post("/hint", {"hint": str(server.state.hints()[0][0])})
    assert r.status == 303
    server.state.keep_handins([
        (i, (due + timedelta(hours=h)).astimezone(timezone.utc).isoformat(),
         messages[i] if right else "Not_it_at_all", int(right), "")
        for i, (handins, _, _) in LEARNERS.items() for h, right in handins])
    for ident, (_, extension, decision) in LEARNERS.items():
        if extension is not None:       # set on the server, written in the course's zone
            when = (due + timedelta(hours=extension)).astimezone(courserecord.zone(zone))
            r = boss.post("/instructor/extension", {"id": ident,
                                                    "deadline": when.isoformat()})
            assert r.status == 200, r.text
        if decision:
            kind, share, reason = decision
            r = boss.post("/instructor/decision", {"id": ident, "decision": kind,
                                                   "percent": share, "reason": reason})
            assert r.status == 200, r.text
    want = dict(zip(LEARNERS, POLICIES[name][2]))

    for ident, percent in want.items():        # the learner's own page
        page = signed_in(server, ident).get().text
        grade = re.search(r'<p id="grade">Your grade now: <strong>([^<]*)</strong>', page)
        assert grade.group(1) == shown(percent), ident
        earns = re.search(r'id="now-earns">([^<]*)<', page)
        # decided, or solved (a correct hand-in counted): no hand-in from now
        # on changes the grade, and the page says so rather than what one earns
        if LEARNERS[ident][2]:
            assert earns is None and "staff: a hand-in from now on leaves it" in page, ident
            continue
        if earns is None:
            assert percent is not None and "first correct hand-in counts" in page, ident
            continue
        cost = int(HINT) if ident == "l10" else 0            # a hint's cost off it too
        assert earns.group(1) == "%s%%" % max(0, POLICIES[name][3] - cost), ident

    page = boss.get("/instructor").text         # the instructor's
    assert {r[0]: r[-1] for r in rows_of(page, "learners")} == {
        i: shown(p) for i, p in want.items()}
    decided = {r[0]: r[4] for r in rows_of(page, "decisions")}
    assert decided.get("l6") == "25%: handed in by mail"

    grades = table_of(boss.get("/instructor/grades.csv").body)
    assert {g["id"]: g["percent"] for g in grades} == {
        i: "" if p is None else str(p) for i, p in want.items()}

    export = "id,email,Lab\r\n" + "".join("%s,%s@uni.example,\r\n" % (i, i) for i in LEARNERS)
    (tmp_path / "export.csv").write_text(export)
    book = boss.upload("/instructor/grades", {"assignment": "Lab", "points": str(POINTS)},
                       "export.csv", export.encode())
    assert book.status == 200, book.text
    assert {r["id"]: next(v for k, v in r.items() if k.startswith("Lab"))
            for r in table_of(book.body)} == {
        i: "" if p is None else cell(p) for i, p in want.items()}

    # tools/grade on the server's archive, by the commands the page gives,
    # and on the exports downloaded one by one.
    archive, command = (shlex.split(html.unescape(re.search(
        r'<code id="%s-command">([^<]*)</code>' % which, page).group(1)))
        for which in ("archive", "grade"))
    assert archive[:2] == ["tools/serve", str(out)] and command[:2] == [
        "tools/grade", str(out / "answers.csv")]
    run_tool("serve", *archive[1:], cwd=tmp_path)
    grades = boss.get("/instructor/grades.csv").text
    graded = run_tool("grade", *command[1:], cwd=tmp_path)
    assert graded.stdout == grades
    assert "records.zip: course.json's late policy: " in graded.stderr
    written = run_tool("grade", *command[1:], "--gradebook", "export.csv", "--assignment",
                       "Lab", "--points", str(POINTS), cwd=tmp_path, text=False)
    assert written.stdout == book.body
    names = ("hand-ins.csv", "extensions.csv", "decisions.csv", "hints.csv")
    for path in names:
        (tmp_path / path).write_bytes(boss.get("/instructor/" + path).body)
    late = server.state.late_policy()
    graded = run_tool("grade", command[1], "hand-ins.csv", "--time-column", "time",
                      *(a for n in names[1:] for a in ("--" + n[:-4], n)),
                      *(["--late", late] if late else []), cwd=tmp_path)
    assert graded.stdout == grades

def cell(percent):
    """The points a percent of POINTS is, as the gradebook writes them."""
    return format((POINTS * percent / 100).normalize(), "f")


# --- the policy's own rules ---

@pytest.mark.parametrize("text, said", [
    ("until 2026-03-01 80%", "every WHEN is after the deadline"),
    ("until 2026-03-09 50%; until 2026-03-10 60%", "each earning no more than the one before"),
    ("until 2026-03-10 50%; until 2026-03-09 40%", "the steps go on in time"),
    ("until 2026-03-09 80%; 10% per day", "not both"),
    ("floor 40%", "`floor` goes with a penalty"),
    ("10% per week", "not a clause of a late policy"),
    ("; ;", "no clause of a late policy"),
    ("until 2026-03-09 120%", "not a percent of 0 to 100"),
    ("until 2026-03-12 50%; last 2026-03-10", "`last` comes after the last step"),
    ("last 2026-03-08T02:30", "does not happen in America/Adak"),
    ("last soon", "not an ISO 8601 time"),
])
def test_a_policy_that_is_none_is_refused_in_one_line(text, said):
    with pytest.raises(Refused) as e:
        courserecord.made("America/Adak", DEADLINE, late_text=text)
    assert said in str(e.value) and "\n" not in str(e.value)


def test_the_policy_is_kept_in_course_json_and_an_older_record_has_none(tmp_path):
    record = courserecord.made("Pacific/Kiritimati", DEADLINE,
                               late_text="until 2026-03-08T23:00 80%; last 2026-03-09")
    back = courserecord.from_json(json.loads(record.to_json()), "course.json")
    assert back.late == record.late and not back.late.none
    assert '"late": "until 2026-03-08T23:00:00+14:00 80%; last 2026-03-09T23:59:59+14:00"' \
        in record.to_json()
    older = courserecord.made("Pacific/Kiritimati", DEADLINE)
    assert older.late is latepolicy.NONE and '"late"' not in older.to_json()
    assert courserecord.from_json({"deadline": DEADLINE + "+14:00"}, "x").late.none


def test_tools_grade_refuses_a_damaged_decisions_file_and_takes_a_policy(tmp_path):
    out = write_set(tmp_path / "set", [("ada", "ada@x.example"), ("bob", "bob@x.example")],
                    course=courserecord.made("America/Adak", DEADLINE))
    messages = answers(out)
    (tmp_path / "in.csv").write_text("id,answer,time\nada,%s,2026-03-08T01:00-10:00\n"
                                     % messages["ada"])
    (tmp_path / "bad.csv").write_text("id,decision,percent,reason\nada,percent,30,\n"
                                      "bob,maybe,,\n")
    args = (out / "answers.csv", tmp_path / "in.csv", "--time-column", "time")
    r = run_tool("grade", *args, "--decisions", tmp_path / "bad.csv", status=2)
    assert "line 2: a percent needs its reason" in r.stderr
    assert "line 3: 'maybe' is not a decision" in r.stderr
    r = run_tool("grade", *args, "--late", "5% per hour")       # 2 hours begun late
    assert r.stdout.splitlines()[1].endswith(",90")
    for late in ("0% per day", "last 2026-03-09"):              # late, and in full: said
        r = run_tool("grade", *args, "--late", late)
        assert r.stdout.splitlines()[1].endswith(',"late, 100%",100')
    r = run_tool("grade", *args, "--late", "until 2026-03-01 5%", status=2)
    assert "--late: every WHEN is after the deadline" in r.stderr


def test_decisions_and_the_policy_on_the_server_are_on_record(tmp_path, serve):
    out = write_set(tmp_path / "set", [("ada", "ada@x.example"), ("bob", "bob@x.example")],
                    course=courserecord.made("America/Adak", DEADLINE))
    server = serve(out)
    bob, messages = signed_in(server, "bob"), answers(out)
    hand_in(bob, messages["bob"].swapcase())
    hand_in(bob, messages["ada"])
    boss = instructor(server)
    assert sorted(r[1] for r in rows_of(boss.get("/instructor").text, "decisions")) == [
        "a late hand-in", "a late hand-in", "a near miss",
        "another learner's message (of ada)"]
    r = boss.post("/instructor/decision", {"id": "ada", "decision": "percent",
                                           "percent": "30", "reason": ""})
    assert r.status == 400 and "a percent needs its reason" in r.text
    r = boss.post("/instructor/late", {"late": "10% per fortnight"})
    assert r.status == 400 and "not a clause of a late policy" in r.text
    assert server.state.late_policy() is None and server.state.decisions() == []
    boss.post("/instructor/decision", {"id": "ada@x.example", "decision": "credit",
                                       "reason": "by mail"})
    boss.post("/instructor/late", {"late": "last 2026-03-09T23:00"})
    page = boss.get("/instructor").text
    assert 'value="last 2026-03-09T23:00:00-09:00"' in page       # as it reads back
    decisions = table_of(boss.get("/instructor/decisions.csv").body)
    assert [(d["id"], d["decision"], d["reason"], d["who"]) for d in decisions] == [
        ("ada", "credit", "by mail", "instructor")]
    assert table_of(boss.get("/instructor/grades.csv").body)[0]["percent"] == "100"
    run_tool("serve", out, "--archive", tmp_path / "records.zip")
    with zipfile.ZipFile(tmp_path / "records.zip") as z:
        assert json.loads(z.read("course.json"))["late"] == "last 2026-03-09T23:00:00-09:00"
        assert table_of(z.read("decisions.csv"))[0]["decision"] == "credit"
    boss.post("/instructor/decision", {"id": "ada", "decision": ""})    # withdrawn
    boss.post("/instructor/late", {"late": ""})                        # course.json's
    assert table_of(boss.get("/instructor/grades.csv").body)[0]["percent"] == ""
    events = [e for _, e in server.state.events()]
    assert [e for e in events if "(by " in e] == [
        "decided on ada: credit: by mail (by instructor)",
        "set the late policy: last 2026-03-09T23:00:00-09:00 (by instructor)",
        "withdrew the decision on ada (by instructor)",
        "set the late policy back to the course's (by instructor)"]


@pytest.mark.parametrize("reason", ["=1+1", "'=1+1", "'quoted", "-2 days, by mail",
                                    "\u200b@x", "line\nbreak"])
def test_tools_grade_reads_a_decisions_reason_back_as_the_server_grades_by_it(
        tmp_path, serve, reason):
    """A reason that decisions.csv must keep from running (or one that looks
    kept already) is the one tools/grade reads back: grades.csv's notes agree."""
    out = write_set(tmp_path / "set", [("ada", "ada@x.example")],
                    course=courserecord.made("Pacific/Kiritimati", "2021-01-01"))
    server = serve(out)
    boss = instructor(server)
    hand_in(signed_in(server, "ada"), "Not_it_at_all")
    assert boss.post("/instructor/decision", {"id": "ada", "decision": "percent",
                                              "percent": "50", "reason": reason}
                     ).status == 200
    (tmp_path / "hand-ins.csv").write_bytes(boss.get("/instructor/hand-ins.csv").body)
    (tmp_path / "decisions.csv").write_bytes(boss.get("/instructor/decisions.csv").body)
    graded = run_tool("grade", out / "answers.csv", tmp_path / "hand-ins.csv",
                      "--time-column", "time", "--decisions", tmp_path / "decisions.csv")
    assert graded.stdout == boss.get("/instructor/grades.csv").body.decode()


def test_a_learner_taken_out_leaves_nothing_in_the_exports_tools_grade_refuses(
        tmp_path, serve):
    """bob, with a hint, a decision and an extension, taken out of the set:
    tools/grade on the server's exports (and on the archive's) grades as
    the server does, rather than refusing an id that is not of the set."""
    out = write_set(tmp_path / "set", [(i, "") for i in ("ada", "bob")],
                    course=courserecord.made("Pacific/Kiritimati", "2021-01-01"))
    server = serve(out)
    boss = instructor(server)
    boss.post("/instructor/hints", {"text": "Look in memory.", "cost": "5",
                                    "unit": "percent"})
    bob = signed_in(server, "bob")
    assert bob.post("/hint", {"hint": str(server.state.hints()[0][0])}).status == 303
    hand_in(bob, "Not_it_at_all")
    for form in ({"decision": "credit"}, {"deadline": "2099-01-01"}):
        path = "/instructor/" + ("decision" if "decision" in form else "extension")
        assert boss.post(path, dict(form, id="bob")).status == 200
    from course.sets import courseset
    (out / "answers.csv").write_text("".join(
        line for line in (out / "answers.csv").read_text().splitlines(True)
        if not line.startswith("bob,")))
    courseset.write_manifest(out)
    names = ("hand-ins.csv", "extensions.csv", "decisions.csv", "hints.csv")
    run_tool("serve", out, "--archive", tmp_path / "records.zip")
    with zipfile.ZipFile(tmp_path / "records.zip") as z:
        kept = {name: z.read(name) for name in names}
    for files in ({n: boss.get("/instructor/" + n).body for n in names}, kept):
        for name, data in files.items():
            (tmp_path / name).write_bytes(data)
        graded = run_tool("grade", out / "answers.csv", tmp_path / "hand-ins.csv",
                          "--time-column", "time",
                          *(a for n in names[1:] for a in ("--" + n[:-4], tmp_path / n)))
        assert graded.stdout == boss.get("/instructor/grades.csv").body.decode()


def bomb(members):
    """hand-ins.csv of over 64 MB unpacked, deflated to a few KB."""
    members["hand-ins.csv"] += b"\n" * (65 << 20)


def link(members):
    info = zipfile.ZipInfo("extensions.csv")
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    members.pop("extensions.csv")
    members[info] = b"/etc/passwd"


# (what is done to the archive's members, what tools/grade says)
DAMAGED = [
    (lambda m: m.update({"notes.txt": b"mine"}), "not the server's archive (a member "
                                                 "`notes.txt`); it holds only hand-ins.csv"),
    (lambda m: m.update({"../hand-ins.csv": b""}), "a member `../hand-ins.csv`"),
    (lambda m: m.update({("hints.csv", 2): b"id,percent\r\n"}), "(a member twice)"),
    (bomb, "records.zip: hand-ins.csv is over 64 MB unpacked; not a course's file"),
    (link, "records.zip: extensions.csv is a link; not the server's archive"),
    (lambda m: m.pop("hand-ins.csv"), "records.zip: the server's archive without "
                                       "hand-ins.csv"),
    (lambda m: m.update({"extensions.csv": b"id,deadline\r\nada,soon\r\n"}),
     "records.zip/extensions.csv: line 2: deadline 'soon': not an ISO"),
    (lambda m: m.update({"course.json": b"{"}), "records.zip/course.json: not JSON"),
]


@pytest.fixture
def archived(tmp_path, serve):
    """A course's archive as tools/serve writes it (a server policy, an
    extension, a decision and a hint in it), the set, and the server's grades."""
    out = write_set(tmp_path / "set", [("ada", "ada@x.example"), ("bob", "bob@x.example")],
                    course=courserecord.made("America/Adak", DEADLINE))
    server = serve(out)
    boss = instructor(server)
    boss.post("/instructor/hints", {"text": "Look in memory.", "cost": "5",
                                    "unit": "percent"})
    bob = signed_in(server, "bob")
    assert bob.post("/hint", {"hint": str(server.state.hints()[0][0])}).status == 303
    hand_in(signed_in(server, "ada"), answers(out)["ada"])             # late
    hand_in(bob, answers(out)["bob"])
    for path, form in (("late", {"late": "10% per day"}),
                       ("extension", {"id": "bob", "deadline": "2099-01-01"}),
                       ("decision", {"id": "ada", "decision": "percent", "percent": "30",
                                     "reason": "by mail"})):
        assert boss.post("/instructor/" + path, form).status == 200
    run_tool("serve", out, "--archive", tmp_path / "records.zip")
    return out, tmp_path / "records.zip", boss.get("/instructor/grades.csv").text


def test_tools_grade_reads_the_archive_or_its_folder_and_an_option_wins(
        tmp_path, archived, monkeypatch):
    out, records, grades = archived
    with zipfile.ZipFile(records) as z:
        assert sorted(z.namelist()) == sorted(serverfiles.ARCHIVE)
        z.extractall(tmp_path / "records")
    scratch = tmp_path / "tmp"        # the private folders' parent (tools/grade runs in-process)
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    from course import private
    modes, remove = [], private.Folder.remove

    def removed(folder):                # what the run kept there, as it kept it
        modes.append((stat.S_IMODE(folder.path.stat().st_mode), {
            p.name: stat.S_IMODE(p.stat().st_mode) for p in folder.path.iterdir()
            if p.name != private.LOCK}))
        remove(folder)
    monkeypatch.setattr(private.Folder, "remove", removed)
    for source in (records, tmp_path / "records"):
        r = run_tool("grade", out, source)
        assert r.stdout == grades and list(scratch.iterdir()) == []
        assert modes.pop() == (0o700, {n: 0o600 for n in (
            "hand-ins.csv", "extensions.csv", "decisions.csv", "hints.csv", "course.json")})
        said = [line for line in r.stderr.splitlines() if line.startswith(
            "grade: %s: " % source)]
        assert said == ["grade: %s: %s" % (source, s) for s in (
            "hand-ins.csv, the times in its column time",
            "extensions.csv, as --extensions", "decisions.csv, as --decisions",
            "hints.csv, as --hints", "course.json's late policy: 10% per day")]
    (tmp_path / "none.csv").write_text("id,deadline\n")
    r = run_tool("grade", out, records, "--extensions", tmp_path / "none.csv",
                 "--late", "none")
    assert "extensions.csv not read: --extensions %s given" % (tmp_path / "none.csv") in r.stderr
    assert "course.json's late policy not read: --late none given" in r.stderr
    assert {g["id"]: g["percent"] for g in table_of(r.stdout.encode())} == {
        "ada": "30", "bob": ""}         # the decision yet; bob late, his extension left out
    (tmp_path / "records/extensions.csv").unlink()
    (tmp_path / "records/extensions.csv").symlink_to(tmp_path / "none.csv")
    r = run_tool("grade", out, tmp_path / "records", status=2)
    assert r.stderr == "grade: %s: a link; not read\n" % (tmp_path / "records/extensions.csv")
    r = run_tool("grade", out, tmp_path, status=2)
    assert r.stderr == "grade: %s: a folder without hand-ins.csv; not the server's " \
        "records\n" % tmp_path


@pytest.mark.parametrize("damage, said", DAMAGED)
def test_a_damaged_archive_is_refused_in_one_line_and_leaves_nothing(
        tmp_path, archived, damage, said, monkeypatch):
    out, records, _ = archived
    with zipfile.ZipFile(records) as z:
        members = {name: z.read(name) for name in z.namelist()}
    damage(members)
    with warnings.catch_warnings(), zipfile.ZipFile(records, "w", zipfile.ZIP_DEFLATED) as z:
        warnings.simplefilter("ignore")             # the member twice
        for name, body in members.items():
            z.writestr(name[0] if isinstance(name, tuple) else name, body)
    scratch = tmp_path / "tmp"        # the private folders' parent (tools/grade runs in-process)
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    r = run_tool("grade", out, "records.zip", cwd=tmp_path, status=2)
    assert said in r.stderr and len(r.stderr.splitlines()) == 1, r.stderr
    assert str(scratch) not in r.stderr and list(scratch.iterdir()) == []


def test_a_database_of_todays_layout_gains_decisions_and_a_policy(tmp_path, serve):
    """serve.db as today's server leaves it (no decisions, no settings)
    opens, keeps its hand-ins and takes both."""
    out = write_set(tmp_path / "set", [("ada", "ada@x.example")],
                    course=courserecord.made("UTC", "2021-01-01"))
    server = serve(out)
    hand_in(signed_in(server, "ada"), answers(out)["ada"])       # late: counts nothing
    server.stop()
    db = sqlite3.connect(serverfiles.path(out, serverfiles.DB))
    db.executescript("DROP TABLE decisions; DROP TABLE settings;")
    db.close()
    server = serve(out)
    boss = instructor(server)
    assert table_of(boss.get("/instructor/grades.csv").body)[0]["percent"] == ""
    assert boss.post("/instructor/late", {"late": "last 2099-01-01"}).status == 200
    assert table_of(boss.get("/instructor/grades.csv").body)[0]["percent"] == "100"
    assert boss.post("/instructor/decision", {"id": "ada", "decision": "no credit"}
                     ).status == 200
    assert table_of(boss.get("/instructor/grades.csv").body)[0]["percent"] == "0"


def test_tools_handouts_takes_the_policy_and_task_txt_says_it(tmp_path):
    from course.builds import packing
    from support.keys import key_file
    (tmp_path / "roster.csv").write_text("id,email\nada,ada@x.example\n")
    args = (tmp_path / "roster.csv", "--key", key_file(tmp_path / "k.key"), "--out",
            tmp_path / "set", "--check", "--deadline", "2027-03-01", "--timezone",
            "Pacific/Kiritimati", "--late")
    r = run_tool("handouts", *args, "until 2027-03-03 80%; last 2027-03-05")
    assert "late policy: until 2027-03-03 23:59 (Pacific/Kiritimati, UTC+14:00) 80%; " \
        "last 2027-03-05 23:59 (Pacific/Kiritimati, UTC+14:00)" in r.stdout
    r = run_tool("handouts", *args, "until 2027-02-03 80%", status=2)
    assert "--late: every WHEN is after the deadline" in r.stderr
    record = courserecord.made("Pacific/Kiritimati", "2027-03-01",
                               late_text="10% per day; floor 40%")
    assert packing.deadline_text(record).splitlines()[1] == \
        "Late: 10% off for each day begun late, never below 40%"


def test_a_policy_of_the_server_the_deadline_has_passed_gives_way_and_says_so(tmp_path, serve):
    """The set made again with a later deadline (tools/handouts moves it in
    while the server runs): the server's policy, whose last moment is now
    before the deadline, gives way to course.json's, and the page says so."""
    out = write_set(tmp_path / "set", [("ada", "ada@x.example")],
                    course=courserecord.made("America/Adak", DEADLINE))
    server = serve(out)
    boss = instructor(server)
    assert boss.post("/instructor/late", {"late": "last 2026-03-09"}).status == 200
    later = courserecord.made("America/Adak", "2026-03-20")
    server.app.extensions["starchart"].current.get().course = later     # as read anew
    page = boss.get("/instructor").text
    assert "no longer fits the course" in page and "every WHEN is after the deadline" in page
    assert "--late" not in re.search(r'<code id="grade-command">([^<]*)<', page).group(1)


def test_every_worker_grades_by_the_policy_and_decisions_set_on_another(tmp_path, process):
    """tools/serve with its workers: a policy and a decision set through one
    are what every other one grades by at once, however long it kept the
    grades before."""
    out = write_set(tmp_path / "set", [("ada", "ada@x.example"), ("bob", "bob@x.example")],
                    course=courserecord.made("America/Adak", "2021-01-01"))
    server = process(out)
    hand_in(signed_in(server, "ada"), answers(out)["ada"])      # late: counts nothing
    boss = instructor(server)

    def percents():
        return {tuple((g["id"], g["percent"]) for g in table_of(boss.get(
            "/instructor/grades.csv").body)) for _ in range(12)}
    assert percents() == {(("ada", ""), ("bob", ""))}
    assert boss.post("/instructor/late", {"late": "last 2099-01-01"}).status == 200
    assert percents() == {(("ada", "100"), ("bob", ""))}
    assert boss.post("/instructor/decision", {"id": "bob", "decision": "percent",
                                              "percent": "40", "reason": "by mail"}).status == 200
    assert percents() == {(("ada", "100"), ("bob", "40"))}
