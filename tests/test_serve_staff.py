"""The course server's staff and help for a stuck learner, in-process through
Flask's test client: sign-ins of the staff's own, issued, replaced and
ended; the audit log of every change with who made it; the instructor's
hints with their costs, taken in order; the walkthrough after the
deadline once released; what a wrong hand-in is told.  Which role may use
which route is the access table of test_serve.py."""

import re
from datetime import datetime, timedelta, timezone
from decimal import Decimal

import pytest

from course.sets import serverfiles
from support.sets import write_set
from support.tools import run_tool
from support.web import (DEADLINES, Client, answers, closed, course, hand_in,  # noqa: F401
                         instructor, rows_of, serve, signed_in, staff_member, table_of)


def issued(boss, name, role):
    """The token the instructor's page shows once for `name` in `role`."""
    r = boss.post("/instructor/staff", {"name": name, "role": role})
    assert r.status == 200, r.text
    return re.search(r'<code id="token">([^<]+)</code>', r.text).group(1)


def staff_client(server, token):
    c = Client(server)
    c.get()
    return c, c.post("/instructor/sign-in", {"token": token})


# --- the staff's own sign-ins ---

@pytest.mark.parametrize("then", ["kept", "replaced", "ended"])
def test_a_staff_sign_in_is_their_own_and_ends_when_the_instructor_ends_it(
        course, serve, then):
    server = serve(course)
    boss = instructor(server)
    token = issued(boss, "Gus Grader", "grader")
    gus, r = staff_client(server, token)
    assert r.status == 303
    page = gus.get("/instructor").text
    assert "Gus Grader (grader)" in page and "Set the extension" in page
    assert "Fill in the grades" not in page and "Show the command" not in page
    new = None
    if then == "replaced":
        new = issued(boss, "Gus Grader", "viewer")
    elif then == "ended":
        assert boss.post("/instructor/staff/end", {"name": "Gus Grader"}).status == 200
    signed = gus.get("/instructor").text
    assert ("Gus Grader (grader)" in signed) == (then == "kept")
    assert staff_client(server, token)[1].status == (303 if then == "kept" else 401)
    if new:
        again, r = staff_client(server, new)
        assert r.status == 303 and "Gus Grader (viewer)" in again.get("/instructor").text
    db = b"".join(serverfiles.path(course, serverfiles.DB + end).read_bytes()
                  for end in ("", "-wal"))
    assert token.encode() not in db and (new or token).encode() not in db


@pytest.mark.parametrize("then", ["ended", "replaced"])
def test_a_sign_in_ended_while_its_session_is_being_made_opens_none(
        course, serve, monkeypatch, then):
    """The instructor ends (or replaces) a sign-in between its token being
    checked and its session being made: the session made is none."""
    server = serve(course)
    boss = instructor(server)
    token = issued(boss, "Gus", "grader")
    read = server.state.staff_matches

    def and_then(*args, **kw):
        found = read(*args, **kw)
        if then == "ended":
            server.state.end_staff("Gus")
        else:
            server.state.new_staff("Gus", "grader")
        return found
    monkeypatch.setattr(server.state, "staff_matches", and_then)
    gus, r = staff_client(server, token)
    assert r.status == 303                          # checked before the end
    assert "Gus (grader)" not in gus.get("/instructor").text


def test_a_staff_name_is_refused_unless_plain(course, serve):
    boss = instructor(serve(course))
    for name in ("", "instructor", "<b>x</b>", "=cmd", "x" * 61):
        r = boss.post("/instructor/staff", {"name": name, "role": "viewer"})
        assert r.status in (400, 413) and 'id="token"' not in r.text, name
    assert boss.post("/instructor/staff", {"name": "Ann", "role": "root"}).status == 400
    assert boss.post("/instructor/staff/end", {"name": "Nobody"}).status == 400


def test_a_purge_ends_the_staffs_sign_ins(course, serve):
    server = serve(course)
    token = issued(instructor(server), "Vic", "viewer")
    vic, _ = staff_client(server, token)
    server.state.purge()
    assert "Vic (viewer)" not in vic.get("/instructor").text
    assert staff_client(server, token)[1].status == 401


# --- the audit log ---

def test_the_audit_log_names_who_made_each_change(tmp_path, serve):
    out = write_set(tmp_path / "set", (("ada", "ada@example.org"), ("=1+1", "")),
                    deadline=DEADLINES["open"])
    server = serve(out)
    boss = instructor(server)
    issued(boss, "Vic", "viewer")
    gus = staff_member(server, "grader", "Gus")
    gus.post("/instructor/extension", {"id": "ada", "deadline": "2098-02-01T10:00"})
    gus.post("/instructor/lift", {"id": "ada"})
    gus.post("/instructor/decision", {"id": "ada", "decision": "credit", "percent": "",
                                      "reason": ""})
    boss.post("/instructor/late", {"late": "10% per day"})
    boss.post("/instructor/reissue", {"id": "ada"})
    boss.post("/instructor/hints", {"text": "Look in memory.", "cost": "10",
                                    "unit": "percent"})
    boss.post("/instructor/walkthrough", {"text": "Run it under gdb.", "points": "",
                                          "released": "1"})
    odd = signed_in(server, "=1+1", server.codes()["'=1+1"])
    odd.get()
    odd.post("/hint", {"hint": str(server.state.hints()[0][0])})
    assert run_tool("serve", out, "--new-code", "ada", status=None).returncode == 0
    boss.post("/instructor/staff/end", {"name": "Vic"})
    want = [("instructor", "instructor", "sign-in issued to Vic as viewer"),
            ("Gus", "grader", "extension of ada to 2098-02-01T10:00:00+00:00"),
            ("Gus", "grader", "lifted the bounds of hand-ins of ada"),
            ("Gus", "grader", "decided on ada: credit"),
            ("instructor", "instructor", "set the late policy: 10% per day"),
            ("instructor", "instructor", "asked for the command of a new pair for ada"),
            ("instructor", "instructor", "hint 1 added, costing 10%"),
            ("instructor", "instructor", "walkthrough changed; released"),
            ("=1+1", "learner", "took hint 1, costing 10%"),
            ("command line", "instructor", "new sign-in code for ada"),
            ("instructor", "instructor", "sign-in of Vic ended")]
    csv_rows = table_of(boss.get("/instructor/audit.csv").body)
    got = [(r["who"], r["role"], r["what"]) for r in csv_rows]
    assert [(w.split(" (")[0].lstrip("'"), r, t) for w, r, t in got] == want
    assert got[8][0] == "'=1+1"                    # neutral in a spreadsheet
    assert all(datetime.fromisoformat(r["time"]).tzinfo for r in csv_rows)
    page = boss.get("/instructor/audit")
    shown = rows_of(page.text, "audit")
    assert [(row[1], row[2], row[3]) for row in shown][0] == ("instructor", "instructor",
                                                            "sign-in of Vic ended")
    assert len(shown) == len(want)
    viewer = staff_member(server, "viewer", "Val")
    assert rows_of(viewer.get("/instructor/audit").text, "audit") == shown


def test_the_command_lines_changes_are_on_the_audit_log_too(course, serve):
    """A decoy given out and a purge (every code and staff sign-in ended)
    from tools/serve's command line, named by the machine's user."""
    server = serve(course)
    issued(instructor(server), "Vic", "viewer")
    assert run_tool("serve", course, "--decoy", "in the forum").returncode == 0
    server.stop()
    assert run_tool("serve", course, "--purge").returncode == 0
    server = serve(course)
    got = [(who.split(" (")[0], role, what) for _, who, role, what in server.state.audited()]
    assert got[1:] == [
        ("command line", "instructor", "issued a decoy, given in the forum"),
        ("command line", "instructor",
         "purged: every sign-in code, session and staff sign-in ended")]


# --- hints ---

def test_hints_are_offered_in_order_their_cost_shown_before_and_counted(course, serve):
    server = serve(course)
    boss = instructor(server)
    r = boss.post("/instructor/hints", {"text": "Costs points", "cost": "2", "unit": "points"})
    assert r.status == 400                         # no full marks to count points of yet
    boss.post("/instructor/walkthrough", {"text": "", "points": "20"})
    for text, cost, unit in [("Look at the initialiser.", "10", "percent"),
                             ("Read the table in memory.", "2", "points")]:
        assert boss.post("/instructor/hints", {"text": text, "cost": cost,
                                               "unit": unit}).status == 200
    first, second = [n for n, *_ in server.state.hints()]
    ada = signed_in(server, "ada")
    page = ada.get().text
    assert "Hint 1 of 2 costs <strong>10%</strong>, taken off what a correct hand-in earns" in page
    assert "Look at the initialiser." not in page
    assert ada.post("/hint", {"hint": str(second)}).status == 409    # not the next one
    assert ada.post("/hint", {"hint": str(first)}).status == 303
    page = ada.get().text
    assert "Look at the initialiser." in page and "Read the table" not in page
    assert "Hint 2 of 2 costs <strong>2 points of 20</strong>" in page
    assert 'id="now-earns">90%<' in page                              # the first's 10% off
    assert ada.post("/hint", {"hint": str(first)}).status == 409     # taken already
    ada.post("/hint", {"hint": str(second)})
    assert "Read the table in memory." in ada.get().text
    assert server.state.hint_costs() == {"ada": Decimal(20)}
    assert not boss.post("/instructor/hints/remove", {"hint": "1"}).status == 200
    bob = signed_in(server, "bob")
    hand_in(bob, answers(course)["bob"])
    assert 'id="next-hint"' not in bob.get().text  # solved: nothing offered
    page = boss.get("/instructor/hints").text
    assert [row[:3] for row in rows_of(page, "hints")] == [["1", "10%", "1"],
                                                           ["2", "2 points of 20", "1"]]
    assert rows_of(page, "taken") == [["ada", "2", "20%"]]


@pytest.mark.parametrize("cost, unit, full, percent", [
    ("10", "percent", None, 10.0), ("2.5", "points", "20", 12.5),
    ("30", "points", "20", None), ("101", "percent", None, None),
    ("0", "percent", None, None), ("1e3", "percent", None, None),
    ("0.001", "percent", None, None), ("nan", "percent", None, None),
])
def test_a_hints_cost_in_percent_or_points_of_full_marks(course, serve, cost, unit, full,
                                                        percent):
    server = serve(course)
    boss = instructor(server)
    if full:
        boss.post("/instructor/walkthrough", {"text": "", "points": full})
    r = boss.post("/instructor/hints", {"text": "A hint", "cost": cost, "unit": unit})
    assert r.status == (200 if percent else 400)
    if percent:
        ada = signed_in(server, "ada")
        ada.post("/hint", {"hint": str(server.state.hints()[0][0])})
        assert server.state.hint_costs() == {"ada": Decimal(str(percent))}


# --- the walkthrough ---

@pytest.mark.parametrize("deadline, extension, released, shown", [
    ("closed", None, True, True),
    ("closed", None, False, False),
    ("open", None, True, False),
    ("closed", "future", True, False),     # their own deadline has not passed
    ("open", "past", True, True),
])
def test_the_walkthrough_only_past_the_learners_deadline_and_once_released(
        tmp_path, serve, deadline, extension, released, shown):
    out = write_set(tmp_path / "set", deadline=DEADLINES[deadline],
                    timezone="Pacific/Kiritimati")      # UTC+14
    server = serve(out)
    boss = instructor(server)
    boss.post("/instructor/walkthrough", {"text": "Break at __libc_csu_gala.",
                                          "points": "", **({"released": "1"} if released else {})})
    boss.post("/instructor/hints", {"text": "Look in memory.", "cost": "10", "unit": "percent"})
    if extension:
        moment = datetime.now(timezone.utc) + timedelta(days=-1 if extension == "past" else 1)
        server.state.set_extension("ada", moment.isoformat())
    ada = signed_in(server, "ada")
    page = ada.get().text
    assert ("Break at __libc_csu_gala." in page) == shown
    assert (answers(out)["ada"] in page) == shown
    assert answers(out)["bob"] not in page
    # a hint is offered, and taken, only while the page does not show the message
    assert ("Take hint 1" in page) != shown
    assert ada.post("/hint", {"hint": str(server.state.hints()[0][0])}).status == (
        409 if shown else 303)


@pytest.mark.parametrize("late, shown", [
    ("until 2099-01-01T00:00 50%", False),  # a late hand-in still earns half
    ("10% per day; floor 20%", False),      # ... a fifth, whenever it comes
    ("last 2098-01-01", False),             # ... in full, until then
    ("last 2022-01-01", True),
    ("10% per day", True),                  # nothing, ten days after the deadline
])
def test_the_walkthrough_waits_while_a_late_hand_in_still_earns(tmp_path, serve, late, shown):
    out = write_set(tmp_path / "set", deadline=DEADLINES["closed"],
                    timezone="Pacific/Kiritimati")
    server = serve(out)
    boss = instructor(server)
    assert boss.post("/instructor/late", {"late": late}).status == 200
    boss.post("/instructor/walkthrough", {"text": "Break at __libc_csu_gala.",
                                          "points": "", "released": "1"})
    ada = signed_in(server, "ada")
    assert (answers(out)["ada"] in ada.get().text) == shown


@pytest.mark.parametrize("released", [True, False])
def test_an_extension_after_the_walkthrough_showed_the_message_says_so(
        closed, serve, released):
    server = serve(closed)
    boss = instructor(server)
    boss.post("/instructor/walkthrough", {"text": "Break at __libc_csu_gala.", "points": "",
                                          **({"released": "1"} if released else {})})
    assert (answers(closed)["ada"] in signed_in(server, "ada").get().text) == released
    notice = re.search(r'id="notice"[^>]*>([^<]*)<', boss.post(
        "/instructor/extension", {"id": "ada", "deadline": "2098-01-01"}).text).group(1)
    assert ("has shown them their message" in notice) == released
    assert answers(closed)["ada"] not in signed_in(server, "ada").get().text


def test_the_learners_time_is_told_to_the_second_a_hand_in_is_stamped_with():
    """A hand-in in the second after the deadline is stamped with the
    deadline itself, and counts in full: the learner's time is over, and
    what a hand-in now earns falls, only past that second."""
    from course.grading import grading
    from course.server import policy
    from course.sets import latepolicy
    due = datetime(2027, 3, 28, 1, 59, 59, tzinfo=timezone(timedelta(hours=1)))
    outcome = grading.judge([], "M", due)
    hourly = latepolicy.parse("10% per hour", datetime.fromisoformat)
    for later, over, earns in [(timedelta(microseconds=999999), False, 100),
                               (timedelta(seconds=1), True, 90),
                               (timedelta(hours=1, microseconds=1), True, 90)]:
        assert policy.over(outcome, latepolicy.NONE, due, due + later) == over
        assert policy.now_earns(outcome, hourly, due, due + later) == earns


def test_no_hint_is_taken_once_the_message_is_handed_in_nor_by_a_stray_number(
        closed, serve):
    server = serve(closed)
    boss = instructor(server)
    boss.post("/instructor/hints", {"text": "Look at the initialiser.", "cost": "10",
                                    "unit": "percent"})
    (n, *_), = server.state.hints()
    bob = signed_in(server, "bob")
    hand_in(bob, answers(closed)["bob"])            # late: it counts nothing, yet he has it
    assert 'id="next-hint"' not in bob.get().text
    assert bob.post("/hint", {"hint": str(n)}).status == 409
    ada = signed_in(server, "ada")
    for stray in ("\u00b2", "\u0661", "-1", ""):
        assert ada.post("/hint", {"hint": stray}).status == 409
        assert boss.post("/instructor/hints/remove", {"hint": stray}).status == 400
    assert server.state.hint_costs() == {}


# --- a wrong hand-in ---

@pytest.mark.parametrize("given, words", [
    ("short", "a message has 20 characters; this has 5"),
    ("Nebula_gamma_delta_x", "no message holds \u201ct\u201d, \u201cx\u201d"),
    ("Andromeda_sombrero_i", "a message is 4 words joined by 3 underscores"),
    ("{bob}", "that is not your message"),
    ("Smile_moan_ride_node", "that is no message of this course"),
    ("Moan_ride_node_smile", "that is the message of your earlier pair: your new pair "
                             "holds another"),
])
def test_a_wrong_hand_in_is_told_what_it_is_never_the_message(course, serve, given, words):
    from course.sets import courseset
    (course / courseset.REMOVED).write_text("id,message\nada,Moan_ride_node_smile\n")
    courseset.write_manifest(course)
    server = serve(course)
    messages = answers(course)
    given = given.format(bob=messages["bob"])
    r = hand_in(signed_in(server, "ada"), given)
    assert r.result() == ("wrong", "not correct")
    assert re.search(r'id="result"[^>]*>not correct: ([^<]*)<', r.text).group(1) == words
    assert messages["ada"] not in r.text
    alerts = rows_of(instructor(server).get("/instructor").text, "alerts")
    assert bool(alerts) == (given == messages["bob"])


# Hints taken (cost in percent or points of 20), what was handed in, the
# staff's decision: the grade in percent that every surface gives.
GRADED = [
    ("ada", ["10 percent", "2 points"], "own", None, "80"),
    ("bob", ["10 percent"], "wrong", None, "0"),
    ("cy", ["10 percent", "2 points"], None, None, ""),
    ("dee", [], "own", None, "100"),
    ("eve", ["10 percent"], "wrong", "percent 50", "40"),
    ("fay", ["10 percent", "2 points", "90 percent"], "own", None, "0"),
]


def test_what_hints_cost_comes_off_the_grade_on_every_surface(tmp_path, serve):
    """The learner's page, grades.csv, the gradebook written back and
    tools/grade on the server's own exports (hand-ins.csv, hints.csv,
    decisions.csv) give every learner the same grade, the hints' cost off."""
    out = write_set(tmp_path / "set", [(i, "") for i, *_ in GRADED],
                    deadline=DEADLINES["open"])
    server, messages = serve(out), answers(out)
    boss = instructor(server)
    boss.post("/instructor/walkthrough", {"text": "", "points": "20"})
    for cost in ("10 percent", "2 points", "90 percent"):
        number, unit = cost.split()
        boss.post("/instructor/hints", {"text": "Hint for " + cost, "cost": number,
                                        "unit": unit})
    learners = {}
    for ident, taken, handed, decision, _ in GRADED:
        c = learners[ident] = signed_in(server, ident)
        for n, *_ in server.state.hints()[:len(taken)]:
            assert c.post("/hint", {"hint": str(n)}).status == 303
        if handed:
            hand_in(c, messages[ident] if handed == "own" else "Smile_moan_ride_node")
        if decision:
            kind, percent = decision.split()
            assert boss.post("/instructor/decision", {"id": ident, "decision": kind,
                                                      "percent": percent,
                                                      "reason": "asked"}).status == 200
    want = {ident: grade for ident, *_, grade in GRADED}
    shown = {i: re.search(r'id="grade">Your grade now: <strong>([^<]*)<', c.get().text)
             .group(1) for i, c in learners.items()}
    assert shown == {i: (g + "%" if g else "none") for i, g in want.items()}
    grades = boss.get("/instructor/grades.csv").body
    assert {r["id"]: r["percent"] for r in table_of(grades)} == want
    for name in ("hand-ins.csv", "hints.csv", "decisions.csv"):
        (tmp_path / name).write_bytes(boss.get("/instructor/" + name).body)
    graded = run_tool("grade", out / "answers.csv", tmp_path / "hand-ins.csv",
                      "--time-column", "time", "--hints", tmp_path / "hints.csv",
                      "--decisions", tmp_path / "decisions.csv", status=None)
    assert graded.returncode == 0, graded.stderr
    assert graded.stdout == grades.decode()
    export = "id,Lab\r\n" + "".join("%s,\r\n" % i for i in want)
    r = boss.upload("/instructor/grades", {"assignment": "Lab", "points": "20"},
                    "export.csv", export.encode())
    assert r.status == 200, r.text
    back = dict(list(row.values()) for row in table_of(r.body))
    assert back == {i: "" if not g else str(int(g) * 20 // 100) for i, g in want.items()}


def test_a_new_pair_goes_on_the_audit_log_once_however_many_read_the_set(course, serve):
    from course.server import audit, setview
    from course.sets import courseset
    server = serve(course)
    boss = instructor(server)
    before = setview.Current(course).view
    text = (course / "answers.csv").read_text()
    (course / "answers.csv").write_text(text.replace(answers(course)["bob"],
                                                     "Smile_moan_ride_node"))
    courseset.write_manifest(course)
    boss.get("/instructor")                         # this worker reads the new set
    audit.new_pairs(server.state, setview.Current(course).view, before)     # another
    rows = [r for r in table_of(boss.get("/instructor/audit.csv").body)
            if r["what"].startswith("new pair")]
    assert [(r["who"].split(" (")[0], r["what"]) for r in rows] == [
        ("tools/handouts", "new pair for bob")]
