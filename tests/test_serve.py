"""The course server: its rules in-process, through Flask's test client over
a small set written by the test (a learner's and the instructor's flows,
the exports against tools/grade, CSRF, cookies, headers, back-off, limits);
and what only a process shows, against tools/serve itself on a loopback
port (the proxy's boundary, the Unix socket, SIGKILL and a restart,
SIGTERM, commands beside a running server, refused command lines)."""

import csv
import html
import http.client
import io
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import sqlite3
import subprocess
import threading
import time
import zipfile
from pathlib import Path
from urllib.parse import urlencode

import pytest

from support.keys import KEY, key_file
from support.rosters import SMALL_ROSTER
from support.sets import write_set
from course.private import held
from course.server.state import State
from course.sets import serverfiles
from course.server import SETTINGS, serve as serving, setview
from probe import ROOT
from support.web import (DEADLINES, Client, Server, answers,  # noqa: F401  (fixtures)
                         closed, course, hand_in, instructor, process, rows_of, serve,
                         signed_in, staff_member, table_of)
from support.tools import GRADE, HANDOUTS, SERVE, TOOLS, load, run_tool, start_tool, tool_process

ROSTER = "id,email\nada,ada@example.org\nbob,bob@example.org\ncy,Cy@Example.org\n"


def run(*args, timeout=30, **kw):
    """A tool of tools/ to its end: in-process, unless it is to listen or
    the test gives it a process's keywords (env, cwd, ...)."""
    if not kw and Path(args[0]).parent == TOOLS and "--listen" not in args:
        return run_tool(Path(args[0]).name, *args[1:], status=None)
    return tool_process(Path(args[0]).name, *args[1:], status=None, timeout=timeout, **kw)


# --- signing in ---

@pytest.mark.parametrize("ident, code, status", [
    ("ada", "{ada}", 303),
    ("ADA", "{ada_upper_spaced}", 303),            # folded id, code as typed on a phone
    ("ada@example.org", "{ada}", 303),              # the roster's other id
    ("cy@example.org", "{cy}", 303),                # an email without case
    ("ada", "{bob}", 401),                          # another's code
    ("ada", "aaaa-aaaa-aaaa", 401),
    ("nobody", "{ada}", 401),
    ("", "", 401),
], ids=["right", "folded", "email", "email-case", "others-code", "wrong-code",
        "stranger", "empty"])
def test_sign_in(course, serve, ident, code, status):
    server = serve(course)
    codes = server.codes()
    code = code.format(ada=codes["ada"], bob=codes["bob"], cy=codes["cy"],
                       ada_upper_spaced=" ".join(codes["ada"].upper().replace("-", "")))
    c = Client(server)
    c.get()
    r = c.post("/sign-in", {"id": ident, "code": code})
    assert r.status == status
    page = c.get()
    if status == 303:
        assert "<h1>%s</h1>" % ("cy" if ident.startswith("cy") else "ada") in page.text
    else:
        assert "That id and code do not match." in r.text
        assert 'name="code"' in page.text


@pytest.mark.parametrize("column, words, platform", [
    (None, "Your id", None), ("id", "Your id", None),
    ("Email address", "Your email address", None),
    ("SIS Login ID", "Your login (username)", "canvas"),
    ("Username", "Your login (username)", "blackboard"),
    ("OrgDefinedId", "Your student number", "brightspace"),
    ("Matrikelnummer", "Your student number", "other"),
    ("Kennung", "Your id (Kennung)", None),
    ("Student ID", "Your student number", "blackboard"),
    ("Student ID", "Your login (username)", "sakai-gradebook"),    # Sakai's holds the login
])
def test_the_sign_in_form_names_the_sets_id(tmp_path, serve, column, words, platform):
    import dataclasses
    from course.sets import courserecord
    course = dataclasses.replace(courserecord.made("UTC"), id_column=column, platform=platform)
    server = serve(write_set(tmp_path / "set", course=course))
    assert '<label for="id">%s</label>' % words in Client(server).get().text


def test_codes_are_kept_as_digests_and_made_for_newcomers_only(course, process):
    server = process(course)
    codes = server.codes()
    assert set(codes) == {"ada", "bob", "cy"}
    assert all(re.fullmatch(r"[2-9a-hjkmnp-z]{4}(-[2-9a-hjkmnp-z]{4}){2}", c)
               for c in codes.values())
    assert len(set(codes.values())) == 3
    code, err = server.stop()
    assert code == 0, err
    db = serverfiles.path(course, serverfiles.DB).read_bytes()
    assert not any(c.encode() in db or c.replace("-", "").encode() in db
                   for c in codes.values())
    again = process(course)
    assert again.codes() == codes              # no new codes: nothing appended
    code, err = again.stop()
    assert code == 0 and "every learner has a sign-in code" in err


def test_the_server_folder_is_private(course, serve):
    server = serve(course)
    signed_in(server, "ada")
    hand_in(signed_in(server, "bob"), "nope")
    folder = serverfiles.path(course)
    assert folder.stat().st_mode & 0o777 == 0o700
    names = {p.name for p in folder.iterdir()}
    db = serverfiles.DB
    assert {serverfiles.LOCK, serverfiles.SECRET, serverfiles.TOKEN, serverfiles.CODES,
            db, db + "-wal", db + "-shm"} <= names
    assert all(p.stat().st_mode & 0o777 == 0o600 for p in folder.iterdir())
    assert held(folder / "lock")
    assert not any(KEY in p.read_bytes()
                   for p in course.rglob("*") if p.is_file())


# --- the learner's pair ---

@pytest.mark.parametrize("path", ["/handout", "/handout?id=bob", "/handout?name=bob.zip",
                                  "/handout/../learners/bob.zip"])
def test_only_ones_own_zip(course, serve, path):
    server = serve(course)
    c = signed_in(server, "ada")
    r = c.get(path)
    if r.status == 200:
        assert r.body == (course / "learners/ada.zip").read_bytes()
        assert 'filename="ada.zip"' in r.header("Content-Disposition")
        assert zipfile.ZipFile(io.BytesIO(r.body)).namelist()
    else:
        assert r.status == 404
    for other in ("/learners/bob.zip", "/static/../learners/bob.zip",
                  "/static/..%2f..%2flearners/bob.zip"):
        assert c.get(other).status == 404


def test_a_zip_that_is_not_the_manifests_is_not_served(course, serve):
    server = serve(course)
    c = signed_in(server, "ada")
    zip_path = course / "learners/ada.zip"
    zip_path.write_bytes(zip_path.read_bytes() + b"\0")
    r = c.get("/handout")
    assert r.status == 503 and b"PK" not in r.body
    assert Client(server).get("/handout").status == 403


# --- handing in ---

def test_hand_ins_wrong_right_solved_and_anothers(course, serve):
    server, messages = serve(course), answers(course)
    c = signed_in(server, "ada")
    for message, result in [
        ("not it", ("wrong", "not correct")),
        (messages["bob"], ("wrong", "not correct")),        # another's: no owner said
        (messages["ada"].lower(), ("wrong", "not correct")),  # no near-miss hint
        ('  "%s"  ' % messages["ada"], ("correct", "correct")),
        (messages["ada"], ("solved", "already solved")),
        ("later nonsense", ("solved", "already solved")),
    ]:
        r = hand_in(c, message)
        assert r.status == 200 and r.result() == result, message
        assert "bob" not in r.text and "near" not in r.text
        assert "marked late" not in r.text
    page = c.get().text
    assert len(rows_of(page, "handins")) == 6
    boss = instructor(server)
    alerts = rows_of(boss.get("/instructor").text, "alerts")
    assert [(a[0], a[1], a[2], a[4]) for a in alerts] == [("ada", "bob", "exactly", "no")]
    c.get("/handout")                               # ada downloads hers: now she has
    assert rows_of(boss.get("/instructor").text, "alerts")[0][4] == "yes"
    hand_in(signed_in(server, "cy"), messages["bob"].swapcase())   # close: flagged too
    alerts = rows_of(boss.get("/instructor").text, "alerts")
    assert [a[:3] for a in alerts][1] == ["cy", "bob", "close to it: only case differs"]


def test_late_and_with_an_extension(closed, serve):
    server, messages = serve(closed), answers(closed)
    ada, bob = signed_in(server, "ada"), signed_in(server, "bob")
    r = hand_in(ada, messages["ada"])
    assert r.result() == ("correct", "correct") and "marked late" in r.text
    r = hand_in(ada, messages["ada"])           # late again: still never `solved`
    assert r.result() == ("correct", "correct") and "marked late" in r.text
    boss = instructor(server)
    r = boss.post("/instructor/extension", {"id": "bob@example.org",
                                            "deadline": "2099-06-30"})
    assert r.status == 200 and "bob's deadline is now 2099-06-30 23:59 (UTC)" in r.text
    assert "your own extension" in bob.get().text
    r = hand_in(bob, messages["bob"])
    assert r.result() == ("correct", "correct") and "marked late" not in r.text
    grades = {g["id"]: g for g in table_of(boss.get("/instructor/grades.csv").body)}
    assert grades["bob"]["correct"] == "1"
    assert grades["ada"]["correct"] == "" and "late, not counted" in grades["ada"]["note"]


def test_hand_ins_are_limited_per_learner_not_per_address(course, serve):
    server = serve(course)
    ada = signed_in(server, "ada")
    statuses = [hand_in(ada, "guess %d" % i).status for i in range(14)]
    assert statuses[:10] == [200] * 10 and 429 in statuses[10:]
    assert hand_in(signed_in(server, "bob"), "guess").status == 200
    rows = table_of(instructor(server).get("/instructor/hand-ins.csv").body)
    assert len([r for r in rows if r["id"] == "ada"]) == statuses.count(200)


def test_sign_out_ends_the_session(course, serve):
    server = serve(course)
    c = signed_in(server, "ada")
    old = dict(c.cookies)
    assert c.post("/sign-out", {}).status == 303
    assert 'name="code"' in c.get().text
    c.cookies = old
    assert 'name="code"' in c.get().text           # the old cookie is worth nothing
    assert c.get("/handout").status == 403


# --- the instructor ---

def test_instructor_views_and_exports_are_the_graders(course, serve, tmp_path):
    server, messages = serve(course), answers(course)
    ada, bob = signed_in(server, "ada"), signed_in(server, "bob")
    ada.get("/handout")
    hand_in(ada, "=1+1")
    hand_in(ada, messages["ada"])
    hand_in(bob, messages["ada"])
    c = Client(server)
    c.get()
    assert c.post("/instructor/sign-in", {"token": "not it"}).status == 401
    assert c.get("/instructor/hand-ins.csv").status == 403
    boss = instructor(server)
    page = boss.get("/instructor").text
    learners = {row[0]: row for row in rows_of(page, "learners")}
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d UTC\+00:00", learners["ada"][1])
    assert learners["ada"][2] == "2" and learners["ada"][3].startswith("20")
    assert learners["bob"][1:4] == ["", "1", ""]
    handins = boss.get("/instructor/hand-ins.csv")
    assert handins.status == 200 and handins.header("Content-Type").startswith("text/csv")
    rows = table_of(handins.body)
    assert [(r["id"], r["answer"], r["correct"]) for r in rows] == [
        ("ada", "'=1+1", "0"), ("ada", messages["ada"], "1"), ("bob", messages["ada"], "0")]
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00", r["time"]) for r in rows)
    assert rows[2]["note"] == "the message of ada"
    (tmp_path / "hand-ins.csv").write_bytes(handins.body)
    graded = run(GRADE, course / "answers.csv", tmp_path / "hand-ins.csv",
                 "--time-column", "time")
    assert graded.returncode == 0, graded.stderr
    assert boss.get("/instructor/grades.csv").body.decode() == graded.stdout

    export = b"id,email,Lab\r\nada,ada@example.org,\r\nbob,bob@example.org,\r\n"
    (tmp_path / "export.csv").write_bytes(export)
    want = run_tool("grade", course / "answers.csv", tmp_path / "hand-ins.csv", "--time-column",
                    "time", "--gradebook", tmp_path / "export.csv", "--assignment", "Lab",
                    "--points", "5", status=None, text=False)
    r = boss.upload("/instructor/grades", {"assignment": "Lab", "points": "5"},
                    "export.csv", export)
    assert r.status == 200 and r.body == want.stdout
    assert b"ada,ada@example.org,5" in r.body
    r = boss.upload("/instructor/grades", {"assignment": "Lab"}, "x.csv", b"foo\n1\n")
    assert r.status == 400 and "not an export of a platform" in r.text
    r = boss.post("/instructor/reissue", {"id": "bob"})
    said = re.search(r'<code id="command">([^<]*)</code>', r.text).group(1)
    assert shlex.split(html.unescape(said)) == [
        "tools/handouts", "--reissue", "bob", "--key", "COURSE.KEY", "--out", str(course)]
    events = server.state.query("SELECT what FROM events")
    assert [e for (e,) in events if e.startswith("instructor signed in")] \
        and ("exported grades.csv",) in events


# --- the security table ---

@pytest.fixture
def big_class(tmp_path, serve):
    """A class of 120 learners (the instructor's files alone): the first 30
    solved, the next 10 handed in wrong, 3 with a late hand-in; the App."""
    roster = [("l%03d" % i, "learner%03d@uni.example" % i) for i in range(120)]
    out = write_set(tmp_path / "set", roster, deadline="2030-01-01T00:00+00:00",
                    programs=False)
    server, messages = serve(out), answers(out)
    for i, (ident, _) in enumerate(roster[:40]):
        server.state.keep_handin(ident, "2029-12-01T10:%02d:00+00:00" % (i % 60),
                                 messages[ident] if i < 30 else "nope", i < 30)
    for ident, _ in roster[50:53]:
        server.state.keep_handin(ident, "2030-01-02T10:00:00+00:00", "late", False)
    return server


@pytest.mark.parametrize("how, ask, ids", [
    ("page", "/instructor", ["l%03d" % i for i in range(50)]),
    ("page", "/instructor?page=3", ["l%03d" % i for i in range(100, 120)]),
    ("page", "/instructor?page=99", ["l%03d" % i for i in range(100, 120)]),
    ("page", "/instructor?show=solved", ["l%03d" % i for i in range(30)]),
    ("page", "/instructor?show=late", ["l050", "l051", "l052"]),
    ("page", "/instructor?show=no-hand-in&page=2",
     ["l%03d" % i for i in range(93, 120)]),
    ("page", "/instructor?show=nonsense", ["l%03d" % i for i in range(50)]),
    ("find", "learner007@UNI.example", ["l007"]),            # an email, any case
    ("find", "l11", ["l%03d" % i for i in range(110, 120)]),  # part of ids
    ("find", "nobody at all", []),
], ids=["first-page", "last-page", "past-the-end", "solved", "late", "filter-paged",
        "unknown-filter", "by-email", "by-part", "none"])
def test_a_large_class_a_page_at_a_time(big_class, how, ask, ids):
    boss = instructor(big_class)
    r = boss.get(ask) if how == "page" else boss.post("/instructor/find", {"find": ask})
    assert r.status == 200
    assert [row[0] for row in rows_of(r.text, "learners")] == ids
    assert "120 learners; 30 solved" in r.text


def test_the_instructors_page_of_ten_thousand(tmp_path, serve):
    """10,000 learners with three hand-ins each: the page is one page of
    learners and quick (kept graded until a hand-in changes it)."""
    roster = [("l%05d" % i, "") for i in range(10000)]
    out = write_set(tmp_path / "set", roster, programs=False)
    server = serve(out)
    server.state.keep_handins([(i, "2026-12-01T10:00:%02d+00:00" % k, "a guess", 0, "")
                               for i, _ in roster for k in range(3)])
    boss = instructor(server)
    times = []
    for _ in range(5):
        start = time.monotonic()
        r = boss.get("/instructor")
        times.append(time.monotonic() - start)
    assert r.status == 200 and len(rows_of(r.text, "learners")) == 50
    assert len(r.body) < 100000
    assert sorted(times)[2] < 0.25 * load(), times


def test_grades_of_a_class_past_the_bound_of_outside_files(course, serve):
    """The server grades its own records however many: the bound on files
    from outside (64 MB) is not theirs."""
    server, messages = serve(course), answers(course)
    filler = "x" * 1000
    server.state.keep_handins(("bob", "2026-01-01T00:00:00+00:00", filler, 0, "")
                              for _ in range(70000))
    hand_in(signed_in(server, "ada"), messages["ada"])
    boss = instructor(server)
    r = boss.get("/instructor/grades.csv")
    assert r.status == 200
    grades = {g["id"]: g for g in table_of(r.body)}
    assert grades["ada"]["correct"] == "1" and grades["bob"]["note"] == "70000 hand-ins"


# Every route the app has and who may use it; every POST is a form that
# needs its CSRF token, whoever sends it.  A route the app has and this
# table lacks fails.  The staff's roles: the instructor (the token's, or a
# staff member's in that role) everything, a grader sees, extends and
# lifts, a viewer sees and exports.
WHO = ["nobody", "learner", "instructor", "staff-instructor", "grader", "viewer"]
ANYONE, LEARNER = set(WHO), {"learner"}
INSTRUCTOR = {"instructor", "staff-instructor"}
STAFF, GRADER, VIEWER = INSTRUCTOR | {"grader", "viewer"}, INSTRUCTOR | {"grader"}, \
    INSTRUCTOR | {"viewer"}
ROUTES = {
    ("GET", "/style.css"): ANYONE,
    ("GET", "/"): ANYONE,
    ("POST", "/sign-in"): ANYONE,
    ("POST", "/sign-out"): ANYONE,
    ("GET", "/handout"): LEARNER,
    ("POST", "/hand-in"): LEARNER,
    ("POST", "/hint"): LEARNER,
    ("POST", "/instructor/sign-in"): ANYONE,
    ("GET", "/instructor"): {"nobody"} | STAFF,    # the sign-in form, or the class
    ("POST", "/instructor/find"): STAFF,
    ("GET", "/instructor/hand-ins.csv"): VIEWER,
    ("GET", "/instructor/grades.csv"): VIEWER,
    ("GET", "/instructor/signals.csv"): VIEWER,
    ("GET", "/instructor/activity.csv"): INSTRUCTOR,      # addresses: the instructor's alone
    ("POST", "/instructor/grades"): VIEWER,
    ("POST", "/instructor/extension"): GRADER,
    ("POST", "/instructor/reissue"): INSTRUCTOR,
    ("POST", "/instructor/lift"): GRADER,
    ("POST", "/instructor/late"): INSTRUCTOR,
    ("POST", "/instructor/decoy"): INSTRUCTOR,
    ("POST", "/instructor/decision"): GRADER,
    ("GET", "/instructor/extensions.csv"): VIEWER,
    ("GET", "/instructor/decisions.csv"): VIEWER,
    ("GET", "/instructor/hints.csv"): VIEWER,
    ("GET", "/instructor/audit"): STAFF,
    ("GET", "/instructor/audit.csv"): VIEWER,
    ("GET", "/instructor/staff"): INSTRUCTOR,
    ("POST", "/instructor/staff"): INSTRUCTOR,
    ("POST", "/instructor/staff/end"): INSTRUCTOR,
    ("GET", "/instructor/hints"): INSTRUCTOR,
    ("POST", "/instructor/hints"): INSTRUCTOR,
    ("POST", "/instructor/hints/remove"): INSTRUCTOR,
    ("POST", "/instructor/walkthrough"): INSTRUCTOR,
}


def test_the_table_lists_every_route(course, serve):
    app = serve(course).app
    routes = {(m, rule.rule) for rule in app.url_map.iter_rules()
              for m in rule.methods - {"HEAD", "OPTIONS"}}
    assert routes == set(ROUTES)


def client_of(server, who):
    """A client signed in as `who` (one of WHO)."""
    roles = {"staff-instructor": "instructor", "grader": "grader", "viewer": "viewer"}
    if who in roles:
        return staff_member(server, roles[who])
    return {"nobody": Client, "learner": lambda s: signed_in(s, "ada"),
            "instructor": instructor}[who](server)


@pytest.mark.parametrize("method, path", sorted(ROUTES))
@pytest.mark.parametrize("who", WHO)
def test_every_route_keeps_to_its_access_and_csrf_rule(course, serve, method, path, who):
    server = serve(course)
    c = client_of(server, who)
    c.get()
    allowed = who in ROUTES[(method, path)]
    fields = {"id": "ada", "message": "x", "deadline": "", "find": "a", "token": "t",
              "code": "c", "assignment": "A", "name": "Someone Else", "role": "viewer",
              "text": "a hint", "cost": "5", "unit": "percent", "hint": "1"}
    if method == "GET":
        r = c.get(path)
        assert (r.status != 403) == allowed, (r.status, r.text[:200])
        return
    r = c.post(path, fields, csrf=None)             # no token: refused, whoever asks
    assert r.status == 403 and "did not come from this site" in r.text
    if path == "/sign-out":
        return
    r = c.post(path, fields)
    assert (r.status != 403) == allowed, (r.status, r.text[:200])


HOSTILE = '<script>alert(1)</script>"\'&<b>'


def test_every_page_escapes_hostile_text(tmp_path, serve):
    """Learners' ids, the course's words, answers, the instructor's typed
    values: on every page as text, never as markup."""
    evil = "e<i>vil\"'"
    out = write_set(tmp_path / "set", ((evil, "x@example.org"), ("bob", "")),
                    words=HOSTILE, hand_in=HOSTILE)
    server = serve(out)
    learner = signed_in(server, evil)
    pages = {"learner": hand_in(learner, HOSTILE).text}
    hand_in(learner, answers(out)["bob"])           # an alert naming evil
    c = Client(server)
    c.get()
    pages["sign-in"] = c.post("/sign-in", {"id": HOSTILE, "code": "x"}).text
    boss = instructor(server)
    pages["instructor"] = boss.get("/instructor").text
    pages["extension"] = boss.post("/instructor/extension",
                                   {"id": evil, "deadline": HOSTILE[:50]}).text
    pages["find"] = boss.post("/instructor/find", {"find": HOSTILE}).text
    pages["reissue"] = boss.post("/instructor/reissue", {"id": evil}).text
    pages["message"] = c.get("/nowhere<script>").text
    for name, page in pages.items():
        assert "<script>" not in page and "<i>vil" not in page and "<b>" not in page, name
    assert "&lt;script&gt;" in pages["learner"] and "e&lt;i&gt;vil" in pages["instructor"]


@pytest.mark.parametrize("state, signed", [
    ("fresh", True), ("expired", False), ("signed-out", False), ("learner-removed", False),
    ("forged", False), ("overlong", False), ("another-server", False),
])
def test_sessions(course, serve, state, signed):
    server = serve(course)
    c = signed_in(server, "ada")
    value = c.cookies["starchart"]
    if state == "expired":
        with server.state.transaction() as db:
            db.execute("UPDATE sessions SET expires = ?", (time.time() - 1,))
    elif state == "signed-out":
        c.post("/sign-out", {})
        c.cookies["starchart"] = value
    elif state == "learner-removed":
        from course.sets import courseset
        (course / "answers.csv").write_text(
            "".join(l for l in (course / "answers.csv").read_text().splitlines(True)
                    if not l.startswith("ada,")))
        courseset.write_manifest(course)
    elif state == "forged":
        c.cookies["starchart"] = value[:-4] + ("aaaa" if value[-4:] != "aaaa" else "bbbb")
    elif state == "overlong":
        c.cookies["starchart"] = value * 4
    elif state == "another-server":
        other = serve(write_set(course.parent / "other"))
        c = Client(other)
        c.cookies["starchart"] = value
    assert ("<h1>ada</h1>" in c.get().text) == signed


def test_the_database_takes_threads_at_once(course, serve):
    """Four threads writing at once, each in its own transaction."""
    state = serve(course).state
    errors = []

    def write(n):
        for i in range(50):
            try:
                state.event("thread %d event %d" % (n, i))
            except Exception as e:       # noqa: BLE001 - any is the fault
                errors.append(e)
    threads = [threading.Thread(target=write, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(state.events()) == 200


def test_a_database_two_processes_open_first_at_once(tmp_path):
    """limits.db as the workers' first hand-ins make it (two Limits, as two
    processes hold it): while one is caught half way through making the
    file (its write lock held), another opening it waits, and never fails
    at once with "database is locked" (SQLite's busy wait does not cover a
    read turned into a write, as making the file WAL is)."""
    from course.server.limits import Limits
    first, second = Limits(tmp_path), Limits(tmp_path)
    holding, go, failed = threading.Event(), threading.Event(), []
    plain = first.database.connection

    def halfway():
        db = sqlite3.connect(first.database.path, isolation_level=None)
        db.execute("BEGIN IMMEDIATE")
        holding.set()
        go.wait(10)
        db.execute("COMMIT")
        db.close()
        return plain()
    first.database.connection = halfway

    def take(limits):
        try:
            limits.take("h:ada", time.time(), 6.0, 54.0)
        except sqlite3.Error as e:
            failed.append(e)
    threads = [threading.Thread(target=take, args=(limits,)) for limits in (first, second)]
    threads[0].start()
    assert holding.wait(10)
    threads[1].start()
    threads[1].join(0.5)                # a failure shows at once
    go.set()
    for t in threads:
        t.join(20)
    assert not failed, failed
    assert second.full("h:ada") == first.full("h:ada") > time.time() + 6
    assert first.database.query("PRAGMA journal_mode") == [("wal",)]
    first.close()
    second.close()


def locked(server, ident, right):
    """serve.db's write lock held by another connection while this one does
    not wait for it: SQLite's own "database is locked"."""
    other = sqlite3.connect(server.state.database.path, isolation_level=None)
    other.execute("BEGIN IMMEDIATE")
    server.state.db.execute("PRAGMA busy_timeout = 0")
    return other


def raising(error):
    def fail(server, ident, right):
        def add_handin(*args):
            raise error(ident, right)
        server.state.add_handin = add_handin
    return fail


@pytest.mark.parametrize("fault, logged, status", [
    (locked, "OperationalError: database is locked (SQLITE_BUSY) at server/database.py:",
     500),
    (raising(lambda ident, right: ValueError("%s handed in %s" % (ident, right))),
     "ValueError at server/learner.py:", 500),
    (raising(lambda ident, right: OSError(28, "No space left on device", ident + right)),
     "OSError: No space left on device at server/learner.py:", 503),
], ids=["sqlite", "its-text-a-learners", "a-learners-file"])
def test_a_failure_is_logged_in_one_line_with_what_was_said_of_it(course, serve, fault,
                                                                     logged, status):
    """A hand-in that fails: a 500 for the learner (503, the course's own
    page, when the disk cannot store), and in the log one line with the
    failure's type, SQLite's or the system's message and where, never the
    learner's id, answer or code, nor a traceback."""
    import logging
    server = serve(course)
    c, right = signed_in(server, "ada"), answers(course)["ada"]
    lines = []
    handler = logging.Handler()
    handler.emit = lambda record: lines.append(record.getMessage())
    server.app.logger.addHandler(handler)
    try:
        held = fault(server, "ada", right)
        r = c.post("/hand-in", {"message": right})
    finally:
        server.app.logger.removeHandler(handler)
    if held:
        held.close()
    assert r.status == status
    assert r.text == "The server failed on this request; try again.\n" if status == 500 \
        else "The course cannot store hand-ins now" in r.text
    assert len(lines) == 1 and lines[0].startswith("POST /hand-in failed: " + logged), lines
    assert "\n" not in lines[0] and "ada" not in lines[0] and right not in lines[0]
    assert server.codes()["ada"] not in lines[0]


@pytest.mark.parametrize("path, fields", [
    ("/sign-in", {"id": "ada", "code": "{code}"}),
    ("/instructor/sign-in", {"token": "{token}"}),
    ("/hand-in", {"message": "{message}"}),
    ("/sign-out", {}),
])
@pytest.mark.parametrize("csrf", [None, "", "0" * 64, "other"], ids=[
    "missing", "empty", "wrong", "another-browsers"])
def test_forms_need_their_csrf_token(course, serve, path, fields, csrf):
    server = serve(course)
    c = signed_in(server, "ada") if path in ("/hand-in", "/sign-out") else Client(server)
    c.get()
    if csrf == "other":
        other = Client(server)
        other.get()
        csrf = other.csrf
    fields = {k: v.format(code=server.codes()["ada"], token=server.token(),
                          message=answers(course)["ada"]) for k, v in fields.items()}
    r = c.post(path, fields, csrf=csrf)
    assert r.status == 403 and "did not come from this site" in r.text
    assert not table_of(instructor(server).get("/instructor/hand-ins.csv").body)
    if path == "/sign-out":
        assert c.get("/handout").status == 200


def test_cookies_and_headers(course, serve):
    server = serve(course)
    c = Client(server)
    for r in (c.get(), c.get("/style.css"), c.get("/nowhere")):
        csp = r.header("Content-Security-Policy")
        assert "default-src 'none'" in csp and "frame-ancestors 'none'" in csp
        assert r.header("X-Frame-Options") == "DENY"
        assert r.header("X-Content-Type-Options") == "nosniff"
    assert "<script" not in c.get().text
    r = c.post("/sign-in", {"id": "ada", "code": server.codes()["ada"]})
    cookie = r.cookies()[0]
    assert "HttpOnly" in cookie and "SameSite=Lax" in cookie and "Secure" not in cookie
    assert server.codes()["ada"] not in r.header("Location") + cookie


@pytest.mark.parametrize("proxy, header, signed", [
    ("127.0.0.1", "ada", "ada"),
    ("127.0.0.1", "BOB@example.org", "bob"),        # matched as the grader's ids
    ("127.0.0.1", "nobody", None),
    ("127.0.0.2", "ada", None),                     # not from the proxy: ignored
], ids=["proxy", "proxy-email", "proxy-stranger", "elsewhere"])
def test_trusted_header_only_from_the_proxy(course, process, proxy, header, signed):
    server = process(course, "--proxy", proxy, "--trust-header", "X-Remote-User")
    c = Client(server, {"X-Remote-User": header, "X-Forwarded-Proto": "https",
                        "X-Forwarded-For": "10.1.2.3", "X-Forwarded-Prefix": "/re101"})
    r = c.get()
    if signed:
        assert "<h1>%s</h1>" % signed in r.text
        assert c.get("/handout").body == (course / ("learners/%s.zip" % signed)).read_bytes()
    else:
        assert 'name="code"' in r.text
    cookie = r.cookies()[0]
    from_proxy = proxy == "127.0.0.1"
    assert ("Secure" in cookie) == from_proxy
    # Over HTTPS the cookie is __Host- (Path=/), named for the sub-path.
    assert cookie.startswith("__Host-starchart-re101=" if from_proxy else "starchart=")
    assert "Path=/;" in cookie + ";"
    assert ('href="/re101/style.css"' in r.text) == from_proxy


def test_failed_sign_ins_slow_their_address_never_a_right_code(course, serve):
    FAILS = SETTINGS["SIGN_IN_FAILS"][0]
    server = serve(course)
    # The buckets' clocks held: however slow the machine, no try is earned back.
    failures, frozen = server.app.extensions["starchart"].failures, time.time()
    for buckets in (failures.address, failures.network):
        buckets.clock = lambda: frozen
    c = Client(server)
    c.get()
    statuses = [c.post("/sign-in", {"id": "ADA", "code": "wrong"}).status
                for _ in range(FAILS + 2)]
    assert statuses == [401] * FAILS + [429] * 2
    r = c.post("/sign-in", {"id": "ada", "code": "wrong"})
    assert r.status == 429 and 0 < int(r.header("Retry-After")) <= 60
    assert "try again in" in r.text
    # ada herself, and the rest of the lab behind the same address, sign in.
    for ident in ("ada", "bob", "cy"):
        signed_in(server, ident)
    instructor(server)


@pytest.mark.parametrize("what", ["body", "field", "header", "upload"])
def test_inputs_are_bounded(course, serve, process, what):
    server = process(course) if what == "header" else serve(course)   # waitress's bound
    c = signed_in(server, "ada")
    c.get()
    if what == "body":
        r = c.post("/hand-in", {"message": "x", "pad": "y" * 40000})
        assert r.status == 413
    elif what == "field":
        r = c.post("/hand-in", {"message": "x" * 1001})
        assert r.status == 413
    elif what == "header":
        r = c.get("/", headers={"X-Big": "z" * 40000})
        assert r.status in (400, 431)
    else:
        boss = instructor(server)
        r = boss.upload("/instructor/grades", {"assignment": "Lab"}, "big.csv",
                        b"x" * (17 << 19))
        assert r.status == 413
    assert not table_of(instructor(server).get("/instructor/hand-ins.csv").body)


# --- the server's life ---

def test_listening_beyond_loopback_needs_a_proxy_or_plain_http(course):
    proc = run(SERVE, course, "--listen", "0.0.0.0:0")
    assert proc.returncode == 2 and "--plain-http" in proc.stderr
    assert len([l for l in proc.stderr.splitlines() if "warning" not in l]) == 1
    assert not (course / "server").exists()
    server = Server(course, "--listen", "0.0.0.0:0", "--plain-http", anywhere=True)
    code, err = server.stop()
    assert code == 0 and "travel in the clear" in err
    assert ("running as root" in err) == (os.geteuid() == 0)


def test_one_server_per_set_and_handouts_wont_force_it(course, process, tmp_path):
    server = process(course)
    proc = run(SERVE, course, "--listen", "127.0.0.1:0")
    assert proc.returncode == 2 and "already being served" in proc.stderr
    key_file(tmp_path / "key")
    (tmp_path / "roster.csv").write_text(ROSTER)
    proc = run(HANDOUTS, tmp_path / "roster.csv", "--key", tmp_path / "key",
               "--out", course, "--force")
    assert proc.returncode == 2 and "being served" in proc.stderr
    assert server.proc.poll() is None


def test_a_set_changed_while_serving(course, process, tmp_path):
    """tools/handouts changes the set the server is serving (an exchange of
    the whole folder, server/ moved back into it): bob taken out."""
    server, messages = process(course), answers(course)
    ada, bob = signed_in(server, "ada"), signed_in(server, "bob")
    assert bob.get("/handout").status == 200 and ada.get("/handout").status == 200
    proc = run(HANDOUTS, "--remove", "bob", "--out", course)
    assert proc.returncode == 0, proc.stderr
    assert held(course / "server/lock")
    assert 'name="code"' in bob.get().text             # bob is no longer in the set
    r = hand_in(ada, messages["bob"])                     # bob's message still traces
    assert r.result() == ("wrong", "not correct")
    boss = instructor(server)
    page = boss.get("/instructor").text
    assert [a[:2] for a in rows_of(page, "alerts")] == [["ada", "bob"]]
    assert [row[0] for row in rows_of(page, "learners")] == ["ada", "cy"]
    # The class's picture counts only the set's learners: bob's download no more.
    assert re.search(r": 1 downloaded; 1 tried; 0 solved, of 2 learners\.", page), page
    assert [r["id"] for r in table_of(boss.get("/instructor/hand-ins.csv").body)] == ["ada"]
    assert ada.get("/handout").body == (course / "learners/ada.zip").read_bytes()


def test_learners_added_while_serving_sign_in_at_once(course, serve, tmp_path):
    """A set that gains a learner while served (as tools/handouts --add
    moves it into place, server/ with it): the newcomer's first code is made
    at once, said on the instructor's page, and works."""
    server = serve(course)
    before = server.codes()
    grown = write_set(tmp_path / "grown", SMALL_ROSTER + (("dan", "dan@example.org"),))
    os.rename(course / "server", grown / "server")
    os.rename(course, tmp_path / "old")
    os.rename(grown, course)
    page = instructor(server).get("/instructor").text
    assert "1 learner added to the set since the server started got a first" in page
    codes = server.codes()
    assert set(codes) == set(before) | {"dan"} and all(codes[i] == before[i] for i in before)
    assert "<h1>dan</h1>" in signed_in(server, "dan").get().text


def test_sigkill_loses_no_acknowledged_hand_in(course, process):
    server = process(course)
    clients = [signed_in(server, i) for i in ("ada", "bob", "cy")]
    acknowledged, stop = [], threading.Event()

    def keep_handing_in(c, ident):
        n = 0
        while not stop.is_set() and n < 9:
            try:
                r = hand_in(c, "%s guess %d" % (ident, n))
            except (OSError, http.client.HTTPException):
                return
            if r.status == 200:
                acknowledged.append((ident, "%s guess %d" % (ident, n)))
            n += 1
    threads = [threading.Thread(target=keep_handing_in, args=(c, i))
               for c, i in zip(clients, ("ada", "bob", "cy"))]
    for t in threads:
        t.start()
    time.sleep(0.3)
    server.proc.kill()
    stop.set()
    for t in threads:
        t.join()
    server.stop()
    assert acknowledged
    again = process(course)
    kept = {(r["id"], r["answer"]) for r in table_of(
        instructor(again).get("/instructor/hand-ins.csv").body)}
    assert set(acknowledged) <= kept
    clients[0].server = again                             # the session survived
    assert "<h1>ada</h1>" in clients[0].get().text


def test_sigterm_stops_cleanly(course, process):
    server = process(course)
    hand_in(signed_in(server, "ada"), "x")
    start = time.monotonic()
    code, err = server.stop(signal.SIGTERM)
    assert code == 0 and "stopped by SIGTERM" in err
    assert time.monotonic() - start < 5 * load()
    assert not held(course / "server/lock")


def test_new_code_new_token_backup_archive_purge(course, process, tmp_path):
    server, messages = process(course), answers(course)
    old_codes, old_token = server.codes(), server.token()
    ada = signed_in(server, "ada")
    hand_in(ada, messages["ada"])
    hand_in(signed_in(server, "bob"), messages["ada"])
    proc = run(SERVE, course, "--new-code", "ADA")
    assert proc.returncode == 0, proc.stderr
    assert server.codes()["ada"] != old_codes["ada"]
    assert 'name="code"' in ada.get().text              # her sessions ended
    c = Client(server)
    c.get()
    assert c.post("/sign-in", {"id": "ada", "code": old_codes["ada"]}).status == 401
    signed_in(server, "ada")
    assert run(SERVE, course, "--new-token").returncode == 0
    assert server.token() != old_token
    assert c.post("/instructor/sign-in", {"token": old_token}).status == 401

    assert run(SERVE, course, "--backup", tmp_path / "copy.db").returncode == 0
    assert (tmp_path / "copy.db").stat().st_mode & 0o777 == 0o600
    assert sqlite3.connect(tmp_path / "copy.db").execute(
        "SELECT count(*) FROM handins").fetchone() == (2,)
    proc = run(SERVE, course, "--backup", tmp_path / "copy.db")
    assert proc.returncode == 2 and "not replacing it" in proc.stderr

    proc = run(SERVE, course, "--archive", tmp_path / "archive.zip")
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "archive.zip").stat().st_mode & 0o777 == 0o600
    z = zipfile.ZipFile(tmp_path / "archive.zip")
    assert {"hand-ins.csv", "grades.csv", "alerts.csv"} <= set(z.namelist())
    assert table_of(z.read("alerts.csv"))[0]["owner"] == "ada"
    assert json.loads(z.read("course.json"))["course"] == "Reverse engineering"

    proc = run(SERVE, course, "--purge")
    assert proc.returncode == 2 and "already being served" in proc.stderr
    server.stop()
    proc = run(SERVE, course, "--purge")
    assert proc.returncode == 0, proc.stderr
    assert not serverfiles.path(course, serverfiles.CODES).exists()
    state = State(course)
    assert [state.query("SELECT count(*) FROM %s" % t) for t in ("codes", "sessions", "handins")] \
        == [[(0,)], [(0,)], [(2,)]]
    state.close()
    proc = run(SERVE, course, "--new-code", "#ada")     # a near id is hinted at
    assert proc.returncode == 2 and "did you mean 'ada'?" in proc.stderr
    proc = run(SERVE, course, "--new-code", "ada")      # purged: a first code again
    assert proc.returncode == 0 and "a first sign-in code for ada" in proc.stderr




def test_the_usage_shows_every_form():
    """serve's usage, in its help and atop its script, names each of its
    commands: one per form."""
    usage = run(SERVE, "--help").stdout.split("\n\n")[0]
    script = (TOOLS / "serve").read_text().split('"""')[1].split("\n\n")[0]
    for form in ("SET [--listen HOST:PORT", "--new-code ID", "--new-token", "--backup FILE",
                 "--restore FILE", "--archive FILE", "--purge"):
        assert form in usage and form in script, form

def test_a_backup_restored_gives_back_the_course(course, process, tmp_path):
    """--backup while it serves, SET/server/ lost, --restore: every
    hand-in, session, code and the instructor's token as they were; what
    is not such a backup, or a folder that holds a server, is refused."""
    server, messages = process(course), answers(course)
    codes, token = server.codes(), server.token()
    ada = signed_in(server, "ada")
    hand_in(ada, messages["ada"])
    hand_in(signed_in(server, "bob"), "a guess")
    teacher = instructor(server)
    handins = teacher.get("/instructor/hand-ins.csv").body
    copy = tmp_path / "course.backup"
    proc = run(SERVE, course, "--backup", copy)
    assert proc.returncode == 0, proc.stderr
    assert "--restore" in proc.stderr and copy.stat().st_mode & 0o777 == 0o600
    server.stop()
    shutil.move(course / "server", tmp_path / "lost")

    proc = run(SERVE, course, "--restore", copy)
    assert proc.returncode == 0, proc.stderr
    assert "2 hand-ins" in proc.stderr and "the instructor's token" in proc.stderr
    folder = serverfiles.path(course)
    assert folder.stat().st_mode & 0o777 == 0o700
    assert all(f.stat().st_mode & 0o777 == 0o600 for f in folder.iterdir())
    assert "backup_files" not in str(sqlite3.connect(folder / "serve.db").execute(
        "SELECT name FROM sqlite_master").fetchall())
    again = process(course)
    assert again.token() == token and again.codes() == codes
    for c in (ada, teacher):                               # their sessions kept
        c.server = again
    assert "<h1>ada</h1>" in ada.get().text
    assert teacher.get("/instructor/hand-ins.csv").body == handins
    signed_in(again, "cy", code=codes["cy"])                # the codes' digests too
    assert instructor(again)
    proc = run(SERVE, course, "--restore", copy)
    assert proc.returncode == 2 and "is being served" in proc.stderr
    again.stop()

    db_alone = tmp_path / "serve.db"
    shutil.copy(tmp_path / "lost/serve.db", db_alone)
    (tmp_path / "not.db").write_text("id,answer\n")
    other = write_set(tmp_path / "other", roster=(("zed", "zed@example.org"),),
                      deadline=DEADLINES["open"])
    for into, given, says in ((course, copy, "holds a course's server already (serve.db)"),
                              (course, db_alone, "lacks the server's secret"),
                              (course, tmp_path / "not.db", "not a copy that tools/serve --backup"),
                              (other, copy, "a backup of another set: none of its 3 learners")):
        proc = run(SERVE, into, "--restore", given)
        assert proc.returncode == 2 and says in proc.stderr, proc.stderr
    assert again.codes() == codes and not (other / "server/serve.db").exists()


@pytest.mark.parametrize("folder, copy, says", [
    ("link", "backup", "server: not a folder"),           # SET/server/ a link out of the set
    ("none", "missing", "No such file or directory"),     # not a missing command
    ("none", "fifo", "not a copy that tools/serve --backup wrote"),   # no wait for a writer
])
def test_a_restore_writes_nothing_out_of_the_set_nor_waits(course, tmp_path, folder, copy,
                                                            says):
    State(course, make=True).close()
    backup = tmp_path / "backup"
    assert run(SERVE, course, "--backup", backup).returncode == 0
    shutil.move(course / "server", tmp_path / "lost")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    if folder == "link":
        os.symlink(elsewhere, course / "server")
    os.mkfifo(tmp_path / "fifo")
    proc = run(SERVE, course, "--restore", copy, cwd=tmp_path, timeout=20 * load())
    assert proc.returncode == 2 and says in proc.stderr, proc.stderr
    assert len(proc.stderr.splitlines()) == 1 and list(elsewhere.iterdir()) == []


def test_a_restart_after_the_purge_says_so_first(course, process):
    """The codes purged, a new start says so before it makes new ones;
    the start after that says nothing of it."""
    server = process(course)
    before = server.codes()
    server.stop()
    assert run(SERVE, course, "--purge").returncode == 0
    again = process(course)
    after = again.codes()
    lines = again.stop()[1].splitlines()
    (purged,) = [i for i, l in enumerate(lines) if "codes were purged" in l]
    (made,) = [i for i, l in enumerate(lines) if l.startswith("serve: made %d sign-in" % len(after))]
    assert purged < made and "must be sent it" in lines[purged]
    assert set(after) == set(before) and not set(after.items()) & set(before.items())
    third = process(course)
    assert "purged" not in third.stop()[1]

def test_unix_socket_for_a_proxy_on_this_host(course, tmp_path):
    sock_path = tmp_path / "serve.sock"
    proc = start_tool("serve", course, "--listen", "unix:%s" % sock_path,
                      "--trust-header", "X-Remote-User")
    try:
        assert select.select([proc.stdout], [], [], 20)[0], "no start within 20 s"
        assert proc.stdout.readline().startswith("serving ")
        assert sock_path.stat().st_mode & 0o777 == 0o660
        s = socket.socket(socket.AF_UNIX)
        s.connect(str(sock_path))
        s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\nX-Remote-User: cy@example.org\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        s.close()
        assert b"<h1>cy</h1>" in data
    finally:
        proc.terminate()
        proc.communicate(timeout=20)
    assert proc.returncode == 0


def test_an_old_message_of_ones_own_is_no_copy(course, serve):
    """A re-issued learner's old message, kept in removed.csv, still traces
    to them: their own hand-in of it is not correct and no alert; another's
    is an alert naming them."""
    server = serve(course)
    ada, bob = signed_in(server, "ada"), signed_in(server, "bob")
    old = "Lamp_seven_rivers_hum"
    (course / "removed.csv").write_text(
        "id,message,sha256_linux,sha256_windows\nada,%s,%s,%s\n" % (old, "0" * 64, "1" * 64))
    os.chmod(course / "removed.csv", 0o600)
    manifest = course / "MANIFEST"
    manifest.write_text(manifest.read_text() + "%s  removed.csv\n" % ("2" * 64))
    assert hand_in(ada, old).result() == ("wrong", "not correct")
    assert hand_in(bob, old).result() == ("wrong", "not correct")
    alerts = rows_of(instructor(server).get("/instructor").text, "alerts")
    assert [a[:2] for a in alerts] == [["bob", "ada"]]


def test_make_serve_with_an_odd_path(course, tmp_path):
    odd = tmp_path / "a set $(x) 'q'"
    course.rename(odd)
    proc = subprocess.Popen(["make", "-s", "-C", str(ROOT), "serve", "SET=%s" % odd,
                             "LISTEN=127.0.0.1:0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("serving %s at http://127.0.0.1:" % odd), line
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
    assert "stopped by SIGTERM" in err and (odd / "server/codes.csv").exists()


@pytest.mark.parametrize("args, said", [
    ([], "the following arguments are required: SET"),
    (["{set}", "--listen", "nope"], "not HOST:PORT"),
    (["{set}", "--backup", "{tmp}/b.db", "--purge"], "at a time"),
    (["{set}", "--trust-header", "X-User"], "needs --proxy"),
    (["{set}", "--proxy", "proxy.example.org"], "not an IP address"),
    (["{set}", "--backup", "{tmp}/b.db"], "the server has not run on this set"),
    (["{tmp}"], "is not a set of handouts"),
])
def test_refused_in_one_line(course, tmp_path, args, said):
    proc = run(SERVE, *[a.format(set=course, tmp=tmp_path) for a in args])
    lines = [l for l in proc.stderr.splitlines() if "running as root" not in l]
    assert proc.returncode == 2 and len(lines) == 1 and said in lines[0], proc.stderr
    assert not (course / "server").exists() and not (tmp_path / "b.db").exists()


@pytest.mark.parametrize("option, said", [
    ("--new-code", "'' is not a learner"), ("--decoy", "a decoy's note"),
    ("--backup", "No such file"), ("--archive", "No such file"),
    ("--restore", "No such file"), ("--receipt", "No such file"),
    ("--earlier", "--earlier needs --earlier-term"),
])
def test_a_command_given_an_empty_value_refuses_it_rather_than_serving(
        course, serve, option, said):
    """`--new-code "$ID"` with ID unset is the command, refused in one
    line, never the server started instead."""
    serve(course).stop()
    proc = run(SERVE, course, option, "", "--listen", "127.0.0.1:0", timeout=20)
    lines = [l for l in proc.stderr.splitlines() if "running as root" not in l]
    assert proc.returncode in (1, 2) and len(lines) == 1 and said in lines[0], proc.stderr
    assert "serving" not in proc.stdout


@pytest.mark.parametrize("field, value", [("deadline", "next friday"),
                                          ("timezone", "Mars/Olympus")])
def test_a_damaged_course_json_is_one_line(course, tmp_path, field, value):
    damaged = tmp_path / "damaged"
    shutil.copytree(course, damaged, ignore=shutil.ignore_patterns("server"))
    words = json.loads((damaged / "course.json").read_text())
    words[field] = value
    (damaged / "course.json").write_text(json.dumps(words))
    proc = run(SERVE, damaged, "--listen", "127.0.0.1:0")
    lines = [l for l in proc.stderr.splitlines() if "running as root" not in l]
    assert proc.returncode == 2 and len(lines) == 1, proc.stderr
    assert "course.json: %s" % field in lines[0]


# --- learners whose folder is not their id ---

FOLDERED = (("maximiliane.vandenberghe-oyelaran@student.faculty-of-engineering.example.edu",
             "m@example.edu"), ("JSmith@example.org", "JSmith@example.org"),
            ("jsmith@example.org", "jsmith@example.org"), ("ada", "ada@example.org"))


def foldered_set(out, roster=FOLDERED, **kw):
    """A set whose learners have the folder names the project's rule gives
    them (names.folder_names): a long email, case twins; made by the
    project's own set writer (course.builds.standins)."""
    from course.sets import names
    return write_set(out, roster, **kw), names.folder_names([i for i, _ in roster])


def test_a_learner_whose_folder_is_not_their_id_downloads(tmp_path, serve):
    out, folders = foldered_set(tmp_path / "set", deadline=DEADLINES["open"])
    assert len({f for f in folders.values()}) == len(FOLDERED) and \
        sum(f != i for i, f in folders.items()) >= 2
    server = serve(out)
    with open(serverfiles.path(out, serverfiles.CODES), newline="") as f:
        listed = {r["id"]: r["zip"] for r in csv.DictReader(f)}
    for ident, _ in FOLDERED:
        assert (out / listed[ident]).is_file(), listed[ident]
        r = signed_in(server, ident).get("/handout")
        assert r.status == 200, r.text
        assert r.body == (out / "learners" / (folders[ident] + ".zip")).read_bytes()
        assert "filename*=UTF-8''%s.zip" % folders[ident].replace("@", "%40") \
            in r.header("Content-Disposition")


# --- sessions, sign-in and --new-code ---

def test_new_code_ends_a_session_being_made_at_that_moment(course, serve, monkeypatch):
    """--new-code runs between ada's code being checked and her session
    being made: the session made with the old code is none."""
    server = serve(course)
    ada = Client(server)
    ada.get()
    checked = server.state.code_matches

    def then_new_code(ident, code):
        found = checked(ident, code)
        assert serving.main([str(course), "--new-code", "ada"]) == 0
        return found
    monkeypatch.setattr(server.state, "code_matches", then_new_code)
    r = ada.post("/sign-in", {"id": "ada", "code": server.codes()["ada"]})
    assert r.status == 303
    monkeypatch.undo()
    assert 'name="code"' in ada.get().text and ada.get("/handout").status == 403
    assert "<h1>ada</h1>" in signed_in(server, "ada").get().text    # the new code


def test_unknown_ids_cost_what_known_ones_do(course, serve, monkeypatch):
    """A sign-in with an id that is no learner's does the same work as one
    with a learner's id and a wrong code: the same look-ups, digests and
    compares."""
    import hmac
    server = serve(course)
    calls = []
    for obj, name in ((server.state, "query"), (server.state, "digest"),
                      (hmac, "compare_digest")):
        real = getattr(obj, name)
        monkeypatch.setattr(obj, name, lambda *a, _real=real, _name=name, **k: (
            calls.append(_name), _real(*a, **k))[1])
    work = {}
    for ident in ("ada", "nobody-at-all"):
        c = Client(server)
        c.get()
        calls.clear()
        assert c.post("/sign-in", {"id": ident, "code": "aaaa-bbbb-cccc"}).status == 401
        work[ident] = sorted(calls)
    assert work["ada"] == work["nobody-at-all"] and "compare_digest" in work["ada"]


# --- hand-ins ---

def test_two_sessions_hand_in_the_right_message_at_once(course, serve, monkeypatch):
    """ada's right message from two sessions at the same instant: one page
    says "correct", the other "already solved", whichever came first."""
    server, message = serve(course), answers(course)["ada"]
    slow = setview.View.judge

    def judge(self, *args):
        time.sleep(0.2)             # the other hand-in arrives meanwhile
        return slow(self, *args)
    monkeypatch.setattr(setview.View, "judge", judge)
    sessions = [signed_in(server, "ada") for _ in range(2)]
    for c in sessions:
        c.get()
    start, results = threading.Barrier(2), []

    def go(c):
        start.wait()
        results.append(c.post("/hand-in", {"message": message}).result()[0])
    threads = [threading.Thread(target=go, args=(c,)) for c in sessions]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert sorted(results) == ["correct", "solved"]
    notes = [h[5] for h in server.state.handins("ada")]
    assert sorted(notes) == ["", "after solved"]


def writes(state):
    """The statements of `state`'s connection that write, as they run."""
    seen = []
    state.db.set_trace_callback(lambda sql: seen.append(sql) if re.match(
        r"\s*(INSERT|UPDATE|DELETE|REPLACE|BEGIN IMMEDIATE)", sql, re.I) else None)
    return seen


@pytest.mark.parametrize("who, path", [("learner", "/"), ("learner", "/handout"),
                                       ("nobody", "/"), ("instructor", "/instructor")])
def test_a_request_that_changes_nothing_writes_nothing(course, serve, who, path):
    server = serve(course)
    c = {"nobody": Client, "learner": lambda s: signed_in(s, "ada"),
         "instructor": instructor}[who](server)
    hand_in(signed_in(server, "ada"), "a guess")
    c.get(path)                     # a first download is kept: once
    seen = writes(server.state)
    for _ in range(3):
        assert c.get(path).status == 200
    assert seen == []


def test_downloads_of_one_learner_are_bounded(course, serve):
    server = serve(course)
    ada, bob = signed_in(server, "ada"), signed_in(server, "bob")
    most = server.app.config["DOWNLOADS"][0]
    assert [ada.get("/handout").status for _ in range(most)] == [200] * most
    r = ada.get("/handout")
    assert r.status == 429 and int(r.header("Retry-After")) >= 1
    assert bob.get("/handout").status == 200            # others' are their own
    assert len(server.state.downloads()) == 2


@pytest.mark.parametrize("deadline", ["9999-12-31T23:59:59-12:00", "0001-01-01T00:00+14:00",
                                      "2500-01-01", "1900-06-01T12:00Z"])
def test_an_extension_outside_sane_dates(course, serve, deadline):
    server = serve(course)
    boss = instructor(server)
    r = boss.post("/instructor/extension", {"id": "ada", "deadline": deadline})
    assert r.status == 400 and "between the years" in r.text
    assert server.state.extensions() == {}
    server.state.set_extension("ada", deadline)     # kept by an older server
    hand_in(signed_in(server, "ada"), "a guess")
    for c, path in ((boss, "/instructor"), (boss, "/instructor/grades.csv"),
                    (signed_in(server, "ada"), "/")):
        r = c.get(path)
        assert r.status == 200 and "extension)" not in r.text, path     # the course's holds


def test_lift_takes_any_form_of_the_learners_id(course, serve, monkeypatch):
    server = serve(course)
    for k in range(SETTINGS["HANDINS_IN_ALL"]):
        server.state.keep_handin("bob", "2026-01-01T00:%02d:%02d+00:00" % (k // 60, k % 60),
                                 "guess %d" % k, False)
    bob = signed_in(server, "bob")
    assert hand_in(bob, "one more").status == 429
    boss = instructor(server)
    r = boss.post("/instructor/lift", {"id": "  BOB@Example.ORG "})
    assert r.status == 200 and "may hand in again" in r.text
    assert hand_in(bob, "one more").status == 200
    assert boss.post("/instructor/lift", {"id": "nobody@example.org"}).status == 400


@pytest.mark.parametrize("path, fields", [
    ("/instructor/lift", {}), ("/instructor/extension", {"deadline": "2099-02-01"}),
    ("/instructor/decision", {"decision": "no credit"}), ("/instructor/reissue", {})])
def test_an_id_no_learner_has_is_said_on_the_page(course, serve, path, fields):
    """Staff who type an id no learner has are told so on their page, not
    given a bare "bad request"; nothing is kept."""
    server = serve(course)
    boss = instructor(server)
    r = boss.post(path, {"id": "  bobby<b>", **fields})
    assert r.status == 400
    assert "No learner has the id “bobby&lt;b&gt;”" in r.text and 'id="learners"' in r.text
    assert server.state.extensions() == {} and not server.state.audited()


def test_an_export_is_streamed_past_its_first_chunk(course, serve):
    from course.server import exports
    server = serve(course)
    n = 2 * exports.CHUNK + 7
    server.state.keep_handins([("ada", "2026-01-01T00:00:00+00:00", "=guess %d" % k, 0, "")
                               for k in range(n)])
    boss = instructor(server)
    t = server.app.test_client(use_cookies=False).get(
        "/instructor/hand-ins.csv", headers={"Cookie": "starchart=%s" % boss.cookies["starchart"]})
    assert t.is_streamed
    rows = table_of(t.get_data())
    assert [r["answer"] for r in rows] == ["'=guess %d" % k for k in range(n)]


def test_format_characters_in_ids_are_shown_as_code_points(tmp_path, serve):
    """An id holding a zero-width space and a right-to-left override, on
    every page and in the picture: shown as <U+...>, never raw."""
    odd = "a\u200bda\u202e"
    out = write_set(tmp_path / "set", ((odd, "odd@example.org"), ("bob", "bob@example.org")),
                    deadline=DEADLINES["open"])
    server, messages = serve(out), answers(out)
    listed = server.codes()
    assert odd not in listed                # codes.csv shows it too
    learner = signed_in(server, odd, listed["a<U+200B>da<U+202E>"])
    hand_in(learner, messages["bob"])               # an alert, drawn in the picture
    boss = instructor(server)
    pages = [learner.get().text, boss.get("/instructor").text,
             boss.post("/instructor/lift", {"id": "odd@example.org"}).text]
    for page in pages:
        assert "\u200b" not in page and "\u202e" not in page
        assert "&lt;U+200B&gt;" in page or "<U+200B>" in page
    svg = html_text(pages[1].split("<svg")[-1].split("</svg>")[0])
    assert "a<U+200B>da<U+202E>" in svg
    from course.server import exports
    served = server.app.extensions["starchart"]
    alerts = table_of(exports.archive(server.state, served.current.get().graded(
        server.state, served.traces))["alerts.csv"])
    assert alerts[0]["submitter"] == "a<U+200B>da<U+202E>"


def html_text(fragment):
    import html
    return html.unescape(fragment)


# --- CSRF in every content type ---

def multipart(fields):
    boundary = "----starchart-csrf"
    body = "".join('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                   % (boundary, k, v) for k, v in fields.items()) + "--%s--\r\n" % boundary
    return body, "multipart/form-data; boundary=%s" % boundary


BODIES = {      # a form's fields as each content type carries them: (body, type)
    "urlencoded": lambda f: (urlencode(f), "application/x-www-form-urlencoded"),
    "multipart": multipart,
    "text/plain": lambda f: ("".join("%s=%s\r\n" % kv for kv in f.items()), "text/plain"),
    "json": lambda f: (json.dumps(f), "application/json"),
    "none": lambda f: (None, None),
}
READ = {"urlencoded", "multipart"}      # the types whose fields a form is read from


@pytest.mark.parametrize("kind", sorted(BODIES))
@pytest.mark.parametrize("path", sorted(p for m, p in ROUTES if m == "POST"))
def test_the_csrf_check_in_every_content_type(course, serve, path, kind):
    """Every form, posted in each content type: without its token refused
    whatever the type; with it, taken only where a form's fields are read
    (the token in a JSON or plain-text body is no token)."""
    server = serve(course)
    allowed = ROUTES[("POST", path)]
    who = "instructor" if "instructor" in allowed and "nobody" not in allowed else \
        "learner" if "nobody" not in allowed or path == "/sign-out" else "nobody"
    fields = {"id": "ada", "message": "a guess", "deadline": "", "find": "a",
              "token": "t", "code": "c", "assignment": "A"}
    for with_token in (False, True):
        c = {"nobody": Client, "learner": lambda s: signed_in(s, "ada"),
             "instructor": instructor}[who](server)
        c.get()
        body, mimetype = BODIES[kind](dict(fields, csrf=c.csrf) if with_token else fields)
        r = c.request("POST", path, body, {"Content-Type": mimetype} if mimetype else {})
        taken = with_token and kind in READ
        assert (r.status not in (403, 413)) == taken, (with_token, r.status, r.text[:300])
        if not taken and who == "learner":
            assert "<h1>ada</h1>" in c.get().text       # not signed out, nothing kept
    assert [h[3] for h in server.state.handins()] == (
        ["a guess"] if path == "/hand-in" and kind in READ else [])


# --- times in the course's zone ---

@pytest.fixture
def far_zone(monkeypatch):
    """The machine's zone far from UTC and from the course's (TZ set)."""
    monkeypatch.setenv("TZ", "Pacific/Kiritimati")          # UTC+14:00
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def test_times_carry_the_offset_they_have_then(tmp_path, serve, far_zone):
    """A summer deadline (UTC-07:00) and a December hand-in (UTC-08:00) in
    America/Los_Angeles, on a machine at UTC+14:00: each time in the
    course's zone with its own offset; the columns name the zone alone."""
    out = write_set(tmp_path / "set", deadline="2027-07-01T23:59",
                    timezone="America/Los_Angeles")
    server, messages = serve(out), answers(out)
    december, shown = "2026-12-15T20:00:00+00:00", "2026-12-15 12:00 UTC-08:00"
    server.state.keep_handin("ada", december, messages["ada"], True)
    server.state.keep_handin("bob", december, messages["ada"], False)   # an alert
    with server.state.transaction() as d:
        d.execute("INSERT INTO downloads VALUES ('ada', ?, 1)", (december,))
    page = signed_in(server, "ada").get().text
    assert "2027-07-01 23:59 (America/Los_Angeles, UTC-07:00)" in page
    assert rows_of(page, "handins")[0][0] == shown
    assert "Time (America/Los_Angeles)" in page
    page = instructor(server).get("/instructor").text
    ada = {r[0]: r for r in rows_of(page, "learners")}["ada"]
    assert (ada[1], ada[3], ada[5]) == (shown, shown, "2027-07-01 23:59 UTC-07:00")
    assert rows_of(page, "alerts")[0][3] == shown
    assert "First download (America/Los_Angeles)" in page and "UTC+14" not in page


# --- the instructor's pages ---

def test_the_instructors_pages_are_numbered(big_class):
    from course.server.instructor import numbers
    boss = instructor(big_class)
    page = boss.get("/instructor?page=2").text
    pager = page.split('class="pager"')[1].split("</nav>")[0]
    assert re.findall(r">(\w[\w ]*)</(?:a|strong)>", pager) == [
        "previous page", "1", "2", "3", "next page"]
    assert '<strong aria-current="page">2</strong>' in pager
    assert [row[0] for row in rows_of(boss.get(re.search(
        r'href="([^"]*page=3[^"]*)#class"[^>]*>3<', pager).group(1).replace("&amp;", "&")).text,
        "learners")][0] == "l100"
    assert numbers(15, 30) == [1, None, 12, 13, 14, 15, 16, 17, 18, None, 30]
    assert numbers(1, 2) == [1, 2]


@pytest.mark.parametrize("how", ["in-process", "tools/serve"])
def test_a_late_learners_code_is_listed_without_a_request(course, serve, process, tmp_path,
                                                          how):
    """A learner added while the server runs gets a code in codes.csv
    within two seconds, though nobody asks the server for anything."""
    from course.server import codelist
    if how == "in-process":
        server = serve(course)
        stop = codelist.start(server.app.extensions["starchart"], every=0.1)
    else:
        server, stop = process(course), threading.Event()
    try:
        grown = write_set(tmp_path / "grown", SMALL_ROSTER + (("dan", "dan@example.org"),))
        os.rename(course / "server", grown / "server")
        os.rename(course, tmp_path / "old")
        os.rename(grown, course)
        deadline = time.monotonic() + 2 * load()
        while "dan" not in server.codes() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert "dan" in server.codes()
    finally:
        stop.set()


def test_codes_csv_holds_no_live_formula(tmp_path, serve):
    out = write_set(tmp_path / "set", (("mallory", '=HYPERLINK("http://x","y")'),
                                       ("+sum", "bob@example.org")))
    serve(out)
    with open(serverfiles.path(out, serverfiles.CODES), newline="") as f:
        rows = {r["code"]: r for r in csv.DictReader(f)}
    cells = [r[k] for r in rows.values() for k in ("id", "email")]
    assert not [c for c in cells if c[:1] in "=+-@"], cells


def test_a_database_of_an_older_server_is_brought_to_the_schema(course, serve):
    """A course begun under an older server (hand-ins with their late and
    owner columns, codes and sessions without generations) goes on: its
    hand-ins grade, its learners sign in and hand in, its staff sign in."""
    os.mkdir(serverfiles.path(course), 0o700)
    old = sqlite3.connect(serverfiles.path(course, serverfiles.DB))
    old.executescript("""
        CREATE TABLE codes (id TEXT PRIMARY KEY, digest TEXT NOT NULL, made TEXT NOT NULL);
        CREATE TABLE sessions (digest TEXT PRIMARY KEY, who TEXT NOT NULL, expires REAL NOT NULL);
        CREATE TABLE handins (n INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL,
            time TEXT NOT NULL, answer TEXT NOT NULL, correct INTEGER NOT NULL,
            late INTEGER NOT NULL, owner TEXT, note TEXT NOT NULL);
        INSERT INTO handins (id, time, answer, correct, late, owner, note)
            VALUES ('bob', '2026-01-01T00:00:00+00:00', 'a guess', 0, 0, NULL, '');""")
    old.commit()
    old.close()
    os.chmod(serverfiles.path(course, serverfiles.DB), 0o600)
    server = serve(course)
    assert hand_in(signed_in(server, "ada"), answers(course)["ada"]).result()[0] == "correct"
    grades = {g["id"]: g for g in table_of(instructor(server).get("/instructor/grades.csv").body)}
    assert (grades["ada"]["correct"], grades["bob"]["correct"]) == ("1", "0")
    assert "Viewer (viewer)" in staff_member(server, "viewer").get("/instructor").text
