"""The course server against a hostile learner: a table of attacks and
the answers they get from tools/serve itself on a loopback port, and the
rules behind them in-process (sign-ins, bounds of bodies, of hand-ins and
of sessions, the identity a CSRF token is bound to, cookies, learners'
control characters, the answer key against MANIFEST)."""

import http.client
import logging
import os
import select
import threading
import time
from datetime import datetime, timedelta, timezone
from urllib.parse import urlencode

import pytest

from course.server import serve as serving, state as db, throttle
from support.web import (Client, answers, course, hand_in, instructor,  # noqa: F401
                         process, rows_of, serve, signed_in)
from support.tools import load

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
BOUNDARY = "----starchart-attack"
MULTIPART = {"Content-Type": "multipart/form-data; boundary=%s" % BOUNDARY}


def raw(server, method, path, body=None, headers=None):
    """(status, seconds) of one request on its own connection."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    start = time.perf_counter()
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    r.read()
    took = time.perf_counter() - start
    conn.close()
    return r.status, took


def multipart(size):
    return (("--%s\r\nContent-Disposition: form-data; name=\"export\"; filename=\"e.csv\""
             "\r\n\r\n" % BOUNDARY).encode() + b"x" * size
            + ("\r\n--%s--\r\n" % BOUNDARY).encode())


def hours_ago(hours):
    return (datetime.now(timezone.utc) - timedelta(hours=hours)).replace(
        microsecond=0).isoformat()


def fill(server, ident, n, when):
    with server.state.transaction() as d:
        d.executemany("INSERT INTO handins (id, time, answer, correct, note) "
                      "VALUES (?, ?, 'filler', 0, '')", [(ident, when)] * n)


# --- the table of attacks against the real server ---

def cpu_before_identity(server):
    """An anonymous 8 MB urlencoded body, `a=&a=&...`, is refused by its
    length, never parsed: best of three under 50 ms."""
    body = b"a=&" * ((8 << 20) // 3)
    took = []
    for _ in range(3):
        status, seconds = raw(server, "POST", "/instructor/grades", body, FORM)
        assert status == 413
        took.append(seconds)
    assert min(took) < 0.05 * load(), took


def small_bound_before_identity(server):
    for path in ("/sign-in", "/instructor/sign-in", "/hand-in"):
        assert raw(server, "POST", path, b"csrf=&code=" + b"x" * (5 << 10), FORM)[0] == 413


def learners_upload(server):
    """Only the signed-in instructor's gradebook may be large."""
    c = signed_in(server, "ada")
    c.get()
    assert c.request("POST", "/instructor/grades", multipart(1 << 20), MULTIPART).status \
        == 413


def two_cookies(server):
    c = signed_in(server, "ada")
    sid = c.cookies["starchart"]
    status, _ = raw(server, "GET", "/", headers={
        "Cookie": "starchart=%s; starchart=%s" % (sid, "A" * 43)})
    assert status == 400


def head_is_no_download(server):
    c = signed_in(server, "ada")
    assert c.request("HEAD", "/handout").status == 200
    first = lambda: {r[0]: r[1] for r in rows_of(      # noqa: E731
        instructor(server).get("/instructor").text, "learners")}["ada"]
    assert first() == ""
    c.get("/handout")
    assert first() != ""


def lock_out(server):
    """Three attackers sending wrong sign-ins every 10 ms, for the instructor
    and for ada, from the very address ada and the instructor use: both sign
    in at the first try, every time."""
    stop, tries = threading.Event(), []

    def attack(fields):
        c = Client(server)
        c.get()
        while not stop.is_set():
            c.post(*fields)
            stop.wait(0.01)
    attackers = [threading.Thread(target=attack, args=(f,)) for f in (
        ("/instructor/sign-in", {"token": "wrong"}),
        ("/sign-in", {"id": "ada", "code": "aaaa-aaaa-aaaa"}),
        ("/sign-in", {"id": "ADA", "code": "wrong"}))]
    for t in attackers:
        t.start()
    try:
        time.sleep(1.5)             # long past the address's bucket of failures
        for _ in range(3):
            for path, fields in (("/sign-in", {"id": "ada", "code": server.codes()["ada"]}),
                                 ("/instructor/sign-in", {"token": server.token()})):
                c = Client(server)
                c.get()
                tries.append(c.post(path, fields).status)
    finally:
        stop.set()
        for t in attackers:
            t.join()
    assert tries == [303] * 6


ATTACKS = {"cpu-before-identity": cpu_before_identity,
           "small-bound-before-identity": small_bound_before_identity,
           "learners-upload": learners_upload, "two-cookies": two_cookies,
           "head-is-no-download": head_is_no_download, "lock-out": lock_out}


@pytest.mark.parametrize("attack", ATTACKS)
def test_attacks_against_the_real_server(course, process, attack):
    server = process(course)
    ATTACKS[attack](server)
    assert server.proc.poll() is None


@pytest.mark.parametrize("listen, warned", [("127.0.0.1:0", True), ("unix", False)])
def test_a_proxy_on_tcp_is_warned_of(course, tmp_path, listen, warned):
    import subprocess
    import sys
    from support.web import SERVE
    where = "unix:%s" % (tmp_path / "s.sock") if listen == "unix" else listen
    proc = subprocess.Popen([sys.executable, str(SERVE), str(course), "--listen", where,
                             "--proxy", "127.0.0.1", "--trust-header", "X-Remote-User"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert select.select([proc.stdout], [], [], 20)[0], "no start within 20 s"
        assert proc.stdout.readline().startswith("serving ")
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=20)
    lines = [l for l in err.splitlines() if "can claim any identity" in l]
    assert len(lines) == int(warned)
    assert all("unix:PATH" in l for l in lines)


def test_a_changed_answer_key_is_refused_at_start_and_on_reading_again(course, process):
    import subprocess
    import sys
    from support.web import SERVE
    messages = answers(course)
    key = course / "answers.csv"
    server = process(course)
    ada = signed_in(server, "ada")
    # The key changed and MANIFEST touched, as by hand: the set as it was holds.
    key.write_text(key.read_text().replace(messages["ada"], "Forged_message_here"))
    stat = (course / "MANIFEST").stat()
    os.utime(course / "MANIFEST", ns=(stat.st_atime_ns, stat.st_mtime_ns + 10 ** 9))
    assert hand_in(ada, "Forged_message_here").result() == ("wrong", "not correct")
    assert hand_in(ada, messages["ada"]).result() == ("correct", "correct")
    code, err = server.stop()
    assert code == 0
    said = [l for l in err.splitlines() if "answers.csv" in l]
    assert len(said) == 1 and str(key) in said[0] and "MANIFEST" in said[0]
    proc = subprocess.run([sys.executable, str(SERVE), str(course), "--listen",
                           "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=30)
    lines = [l for l in proc.stderr.splitlines() if "running as root" not in l]
    assert proc.returncode == 2 and len(lines) == 1, proc.stderr
    assert str(key) in lines[0] and "MANIFEST" in lines[0]


# --- signing in ---

@pytest.mark.parametrize("victim", ["ada", "instructor"])
@pytest.mark.parametrize("from_", ["same-address", "other-address"])
def test_a_right_secret_is_never_refused_for_others_failures(course, serve, victim, from_):
    server = serve(course)
    attacker = Client(server, address="10.0.0.1")
    attacker.get()
    path, fields = ("/instructor/sign-in", {"token": "wrong"}) if victim == "instructor" \
        else ("/sign-in", {"id": victim, "code": "aaaa-aaaa-aaaa"})
    statuses = {attacker.post(path, fields).status for _ in range(throttle.FAILS * 2)}
    assert statuses == {401, 429}
    c = Client(server, address="10.0.0.1" if from_ == "same-address" else "10.0.0.2")
    c.get()
    if victim == "instructor":
        r = c.post("/instructor/sign-in", {"token": server.token()})
    else:
        r = c.post("/sign-in", {"id": victim, "code": server.codes()[victim]})
    assert r.status == 303
    # Another address's first failure is its own: 401, no wait.
    other = Client(server, address="10.0.0.3")
    other.get()
    assert other.post(path, fields).status == 401


def test_failures_are_bucketed_by_address():
    t = [0.0]
    b = throttle.Buckets(3, 2.0, clock=lambda: t[0])
    assert [b.take("a") for _ in range(4)] == [True] * 3 + [False]
    assert b.take("b") and 0 < b.wait("a") <= 2.0
    t[0] += 2.0
    assert b.take("a") and not b.take("a")


# --- bodies bounded by who is asking ---

@pytest.mark.parametrize("who, path, kind, size, status", [
    (None, "/instructor/grades", "form", 8 << 20, 413),
    (None, "/instructor/grades", "multipart", 1 << 20, 413),
    (None, "/sign-in", "form", 5 << 10, 413),
    (None, "/sign-in", "form", 3 << 10, 401),           # small: read, a wrong code
    ("ada", "/hand-in", "form", 10 << 10, 200),           # a signed-in form: 16 KB
    ("ada", "/hand-in", "form", 20 << 10, 413),
    ("ada", "/instructor/grades", "multipart", 1 << 20, 413),
    ("instructor", "/instructor/grades", "form", 1 << 20, 413),
    ("instructor", "/instructor/grades", "multipart", 1 << 20, 400),   # read: no export
])
def test_a_body_is_bounded_by_who_asks(course, serve, who, path, kind, size, status):
    server = serve(course)
    c = instructor(server) if who == "instructor" else \
        signed_in(server, who) if who else Client(server)
    c.get()
    if kind == "form":
        fields = {"id": "ada", "code": "wrong", "message": "x", "csrf": c.csrf}
        body = urlencode(fields) + "&a=" * ((size - len(urlencode(fields))) // 3)
        start = time.perf_counter()
        r = c.request("POST", path, body, FORM)
        if status == 413:           # refused by its length: never parsed
            assert time.perf_counter() - start < 0.5 * load()
    else:
        body = ("--%s\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n%s\r\n"
                "--%s\r\nContent-Disposition: form-data; name=\"assignment\"\r\n\r\nLab\r\n"
                "--%s\r\nContent-Disposition: form-data; name=\"pad\"\r\n\r\n"
                % (BOUNDARY, c.csrf, BOUNDARY, BOUNDARY)).encode() + b"y" * size \
            + ("\r\n--%s--\r\n" % BOUNDARY).encode()
        r = c.request("POST", path, body, MULTIPART)
    assert r.status == status


# --- filling up ---

@pytest.mark.parametrize("filled, when, status, said", [
    (db.PER_DAY, 1, 429, "in 24 hours"),
    (db.PER_DAY, 25, 200, None),                        # yesterday's count for nothing
    (db.IN_ALL, 24 * 30, 429, "ask your instructor to allow more"),
], ids=["day", "yesterday", "all"])
def test_hand_ins_are_bounded_until_the_instructor_lifts_it(course, serve, filled, when,
                                                           status, said):
    server = serve(course)
    fill(server, "ada", filled, hours_ago(when))
    ada = signed_in(server, "ada")
    r = hand_in(ada, "one more")
    assert r.status == status
    count = len(server.state.handins("ada"))
    assert count == filled + (status == 200)
    if said:
        assert said in r.text and r.result() is None
        assert hand_in(signed_in(server, "bob"), "mine").status == 200
        boss = instructor(server)
        r = boss.post("/instructor/lift", {"id": "ada"})
        assert r.status == 200 and "ada may hand in again" in r.text
        assert hand_in(ada, "one more").result() == ("wrong", "not correct")
        assert len(server.state.handins("ada")) == count + 1


def test_a_hand_in_is_kept_to_the_length_of_a_message(course, serve):
    server = serve(course)
    ada = signed_in(server, "ada")
    assert hand_in(ada, "q" * 1000).result() == ("wrong", "not correct")
    (kept,) = [h[3] for h in server.state.handins("ada")]
    assert kept == "q" * db.MOST_ANSWER + "\u2026" and db.MOST_ANSWER >= 20
    assert hand_in(ada, answers(course)["ada"]).result() == ("correct", "correct")


def test_live_sessions_per_learner_are_bounded(course, serve):
    server = serve(course)
    clients = [signed_in(server, "ada") for _ in range(db.SESSIONS_EACH + 3)]
    rows = server.state.query("SELECT count(*) FROM sessions WHERE who = 'learner:ada'")
    assert rows == [(db.SESSIONS_EACH,)]
    assert 'name="code"' in clients[0].get().text       # the oldest ended
    assert "<h1>ada</h1>" in clients[-1].get().text


def test_expired_sessions_are_swept_by_their_index(course, serve):
    server = serve(course)
    plan = server.state.query("EXPLAIN QUERY PLAN DELETE FROM sessions WHERE expires < ?",
                              (0,))
    assert any("INDEX sessions_expires" in row[-1] for row in plan), plan
    plan = server.state.query("EXPLAIN QUERY PLAN SELECT digest FROM sessions WHERE who = ? "
                              "ORDER BY expires DESC", ("x",))
    assert any("INDEX sessions_who" in row[-1] for row in plan), plan
    with server.state.transaction() as d:
        d.executemany("INSERT INTO sessions (digest, who, expires) VALUES (?, 'learner:bob', 1)",
                      [("old%d" % i,) for i in range(100)])
    signed_in(server, "ada")
    assert server.state.query("SELECT count(*) FROM sessions WHERE expires < 2") == [(0,)]


# --- identity ---

def test_a_csrf_token_is_bound_to_the_identity_it_was_issued_for(course, serve):
    """Behind a trusted header, a form of mallory's session (her cookie
    planted in bob's browser) is refused as bob's, and the session ends."""
    server = serve(course, proxy="127.0.0.1", trust_header="X-Remote-User")
    c = Client(server, {"X-Remote-User": "ada"})
    assert "<h1>ada</h1>" in c.get().text
    sid, token = c.cookies["starchart"], c.csrf
    c.extra["X-Remote-User"] = "bob"
    r = c.post("/hand-in", {"message": answers(course)["ada"]}, csrf=token)
    assert r.status == 403 and c.cookies["starchart"] != sid
    assert server.state.session(sid) is None
    assert server.state.handins() == []
    assert hand_in(c, "bob's own").status == 200          # his own page's form
    assert [h[1] for h in server.state.handins()] == ["bob"]


def test_a_csrf_token_is_its_sessions_and_its_identitys(course, serve):
    from flask import g
    from course.server import auth
    server = serve(course)
    tokens = set()
    with server.app.test_request_context("/"):
        for sid, who in [("s" * 20, None), ("s" * 20, "learner:ada"),
                         ("s" * 20, "learner:bob"), ("t" * 20, "learner:ada"),
                         ("s" * 20, "instructor")]:
            g.sid, g.who = sid, who
            tokens.add(auth.csrf())
    assert len(tokens) == 5


@pytest.mark.parametrize("cookie, status", [
    ("starchart={sid}", 200),
    ("starchart={sid}; starchart={sid}", 400),
    ("starchart={sid}; other=1; starchart=%s" % ("A" * 43), 400),
    ("starchartx={sid}; starchart={sid}", 200),
])
def test_two_session_cookies_are_refused(course, serve, cookie, status):
    server = serve(course)
    c = signed_in(server, "ada")
    sid = c.cookies.pop("starchart")
    r = c.get("/", headers={"Cookie": cookie.format(sid=sid)})
    assert r.status == status
    if status == 200:
        assert "<h1>ada</h1>" in r.text


@pytest.mark.parametrize("scheme, prefix, name, path", [
    ("https", "", "__Host-starchart", "/"),
    ("https", "/re101", "__Host-starchart-re101", "/"),
    ("http", "/re101", "starchart-re101", "/re101"),
])
def test_the_cookie_is_host_prefixed_over_https_and_named_for_its_path(
        course, serve, scheme, prefix, name, path):
    server = serve(course, proxy="127.0.0.1")
    c = Client(server, {"X-Forwarded-Proto": scheme, "X-Forwarded-Prefix": prefix})
    (cookie,) = c.get().cookies()
    assert cookie.startswith(name + "=") and ("Secure" in cookie) == (scheme == "https")
    assert "Path=%s;" % path in cookie + ";" and "Domain" not in cookie
    r = c.post("/sign-in", {"id": "ada", "code": server.codes()["ada"]})
    assert r.status == 303 and "<h1>ada</h1>" in c.get().text
    # Another course's cookie of the host is no second cookie of this one's;
    # this one's under the name of another is not read.
    c.cookies["starchart"] = "B" * 43
    assert "<h1>ada</h1>" in c.get().text
    c.cookies = {"starchart": c.cookies[name]}
    assert 'name="code"' in c.get().text


# --- learners' text ---

@pytest.mark.parametrize("how", ["handed-in", "kept-by-an-older-server"])
def test_controls_in_learners_text_are_shown_never_obeyed(course, serve, how):
    server = serve(course)
    ada = signed_in(server, "ada")
    text = "abc\u202edef\u2066g\u061ch"
    if how == "handed-in":
        assert hand_in(ada, text).status == 200
    else:
        with server.state.transaction() as d:
            d.execute("INSERT INTO handins (id, time, answer, correct, note) "
                      "VALUES ('ada', '2020-01-01T00:00:00+00:00', ?, 0, '')",
                      (text,))
    shown = "abc<U+202E>def<U+2066>g<U+061C>h"
    if how == "handed-in":          # nor kept as it came
        assert server.state.query("SELECT answer FROM handins") == [(shown,)]
    assert shown.replace("<", "&lt;").replace(">", "&gt;") in ada.get().text
    boss = instructor(server)
    for path in ("/instructor/hand-ins.csv", "/instructor/grades.csv"):
        data = boss.get(path).body.decode()
        assert shown in data and not any(c in data for c in "\u202e\u2066\u061c"), path


@pytest.mark.parametrize("text, shown", [
    ("plain_words", "plain_words"),
    ("caf\u00e9", "caf\u00e9"),
    ("\u202ereversed", "<U+202E>reversed"),
    ("a\u200eb\u2067c\u2069", "a<U+200E>b<U+2067>c<U+2069>"),
    ("x\U000e0001", "x<U+E0001>"),
])
def test_visible(text, shown):
    assert db.visible(text) == shown
    assert db.kept_answer(db.kept_answer(text * 30)) == db.kept_answer(text * 30)


# --- the WSGI server's queue warnings ---

def test_queue_warnings_are_one_line_a_minute():
    t = [0.0]
    summary = serving.QueueSummary(60.0, clock=lambda: t[0])
    passed = []
    for depth in range(1, 101):
        record = logging.LogRecord("waitress.queue", logging.WARNING, "", 0,
                                   "Task queue depth is %d", (depth,), None)
        if summary.filter(record):
            passed.append(record.getMessage())
        t[0] += 0.5
    t[0] = 61.0
    record = logging.LogRecord("waitress.queue", logging.WARNING, "", 0,
                               "Task queue depth is %d", (3,), None)
    assert summary.filter(record)
    passed.append(record.getMessage())
    assert len(passed) == 2
    assert passed[0] == "requests waited for a thread: 1 time, the queue at most 1 deep"
    assert passed[1] == ("requests waited for a thread: 100 times in 61 s, the queue at "
                         "most 100 deep")



@pytest.mark.parametrize("request_line, kind, size, kept", [
    ("POST /instructor/grades", "application/x-www-form-urlencoded", 20000, False),
    ("POST /instructor/grades", "multipart/form-data; boundary=x", 20000, True),
    ("POST /hand-in", "multipart/form-data; boundary=x", 20000, False),
    ("POST /hand-in", "application/x-www-form-urlencoded", 16000, True),
])
def test_waitress_keeps_no_body_past_the_forms_bound(request_line, kind, size, kept):
    from waitress.adjustments import Adjustments
    from waitress.parser import HTTPRequestParser
    parser = serving.parser_class(HTTPRequestParser, 16 << 10)(
        Adjustments(clear_untrusted_proxy_headers=False))
    head = "%s HTTP/1.1\r\nHost: x\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (
        request_line, kind, size)
    data = head.encode() + b"a=&" * (size // 3) + b"a" * (size % 3)
    while data and not parser.completed:
        data = data[parser.received(data):]
    assert parser.completed and parser.error is None
    assert len(parser.get_body_stream().read()) == (size if kept else 0)
