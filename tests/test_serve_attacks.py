"""The course server against a hostile learner: a table of attacks and
the answers they get from tools/serve itself on a loopback port, and the
rules behind them in-process (sign-ins, bounds of bodies, of hand-ins and
of sessions, the identity a CSRF token is bound to, cookies, learners'
control characters, the answer key against MANIFEST)."""

import http.client
import logging
import os
import select
import signal
import socket
import threading
import time
from datetime import datetime, timedelta, timezone
from urllib.parse import urlencode

import pytest

from course.server import SETTINGS, serve as serving, state as db, throttle
from course.sets import serverfiles
from support.web import (Client, answers, course, hand_in, instructor,  # noqa: F401
                         process, rows_of, serve, signed_in, table_of)
from support.tools import load, start_tool, tool_process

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
    server.state.keep_handins([(ident, when, "filler", 0, "")] * n)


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


def started_and_stopped(course, *args, **popen):
    """tools/serve on `course` with `args`, once it serves, stopped: what it
    said on standard error."""
    proc = start_tool("serve", course, *args, **popen)
    try:
        assert select.select([proc.stdout], [], [], 20)[0], "no start within 20 s"
        assert proc.stdout.readline().startswith("serving ")
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=20)
    return err


@pytest.mark.parametrize("listen, warned", [("127.0.0.1:0", True), ("unix", False)])
def test_a_proxy_on_tcp_is_warned_of(course, tmp_path, listen, warned):
    where = "unix:%s" % (tmp_path / "s.sock") if listen == "unix" else listen
    err = started_and_stopped(course, "--listen", where, "--proxy", "127.0.0.1",
                              "--trust-header", "X-Remote-User")
    lines = [l for l in err.splitlines() if "can claim any identity" in l]
    assert len(lines) == int(warned)
    assert all("unix:PATH" in l for l in lines)


def test_a_changed_answer_key_is_refused_at_start_and_on_reading_again(course, process):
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
    proc = tool_process("serve", course, "--listen", "127.0.0.1:0", status=None, timeout=30)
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
    statuses = {attacker.post(path, fields).status for _ in range(SETTINGS["SIGN_IN_FAILS"][0] * 2)}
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
    (SETTINGS["HANDINS_PER_DAY"], 1, 429, "in 24 hours"),
    (SETTINGS["HANDINS_PER_DAY"], 25, 200, None),                        # yesterday's count for nothing
    (SETTINGS["HANDINS_IN_ALL"], 24 * 30, 429, "ask your instructor to allow more"),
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
    clients = [signed_in(server, "ada") for _ in range(SETTINGS["SESSIONS_EACH"] + 3)]
    rows = server.state.query("SELECT count(*) FROM sessions WHERE who = 'learner:ada'")
    assert rows == [(SETTINGS["SESSIONS_EACH"],)]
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
        server.state.keep_handins([("ada", "2020-01-01T00:00:00+00:00", text, 0, "")])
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



class Head:
    """A channel's part for the parser alone: the bound of a body by who the
    test says is asking, as the real server asks it."""

    def __init__(self, who):
        from course.server import connections
        self.addr, self.refused = ("127.0.0.1", 1), False
        rule = connections.bound_rule(SETTINGS, lambda parser, addr: who)
        self.server = type("S", (), {"bound": lambda _, parser, ch: rule(parser, ch.addr)})()


def parse(who, request_line, kind, size, chunked=False):
    """(kept bytes of the body, the parser's error code) of one request."""
    from waitress.adjustments import Adjustments
    from course.server.connections import Parser
    parser = Parser(Adjustments(clear_untrusted_proxy_headers=False))
    parser.channel = Head(who)
    body = b"a=&" * (size // 3) + b"a" * (size % 3)
    if chunked:
        coding = "Transfer-Encoding: chunked"
        body = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 1000]), body[i:i + 1000])
                        for i in range(0, len(body), 1000)) + b"0\r\n\r\n"
    else:
        coding = "Content-Length: %d" % size
    head = "%s HTTP/1.1\r\nHost: x\r\nContent-Type: %s\r\n%s\r\n\r\n" % (
        request_line, kind, coding)
    data, kept = head.encode() + body, 0
    while data and not parser.completed:
        data = data[parser.received(data):]
        if parser.body_rcv is not None:
            kept = max(kept, len(parser.body_rcv.getbuf()))
    assert parser.completed
    return kept, parser.error and parser.error.code


MULTI = "multipart/form-data; boundary=x"


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
@pytest.mark.parametrize("who, request_line, kind, size, refused", [
    (None, "POST /sign-in", "application/x-www-form-urlencoded", 4000, False),
    (None, "POST /sign-in", "application/x-www-form-urlencoded", 5000, True),
    (None, "POST /instructor/grades", MULTI, 20000, True),          # anonymous upload
    ("learner:ada", "POST /instructor/grades", MULTI, 20000, True),
    ("learner:ada", "POST /hand-in", "application/x-www-form-urlencoded", 16000, False),
    ("learner:ada", "POST /hand-in", "application/x-www-form-urlencoded", 17000, True),
    ("instructor", "POST /instructor/grades", "application/x-www-form-urlencoded",
     20000, True),
    ("instructor", "POST /instructor/grades", MULTI, 20000, False),
])
def test_no_body_is_kept_past_the_bound_of_who_asks(who, request_line, kind, size,
                                                   refused, chunked):
    """Refused by its length before a byte of it is kept, or chunked as
    soon as it passes the bound: nothing kept past the bound."""
    from course.server.auth import bound_of
    from course.server.state import Who
    who = who and Who.of(who)
    kept, error = parse(who, request_line, kind, size, chunked)
    most = bound_of(SETTINGS, who, request_line.split()[1], kind.split(";")[0])
    assert (error == 413) == refused and kept <= most
    assert kept == (0 if refused and not chunked else size if not refused else kept)


# --- connections: what a few addresses may hold of the server ---

WORKERS = ("--workers", "3")


def opened(port, address, first=b""):
    s = socket.socket()
    s.bind((address, 0))
    s.connect(("127.0.0.1", port))
    if first:
        s.sendall(first)
    return s


def closed_by_server(socks, within):
    """How many of `socks` the server has closed, waiting up to `within` s
    for one at least."""
    poll = select.poll()
    for s in socks:
        poll.register(s, select.POLLIN)
    ready = {fd for fd, _ in poll.poll(within * 1000)}
    gone = 0
    for s in socks:
        if s.fileno() in ready:
            try:
                gone += not s.recv(1 << 16)
            except ConnectionResetError:
                gone += 1
    return gone


def timed_sign_ins(server):
    """The seconds a learner's and the instructor's sign-in take."""
    took = []
    for path, fields in (("/sign-in", {"id": "ada", "code": server.codes()["ada"]}),
                         ("/instructor/sign-in", {"token": server.token()})):
        start = time.perf_counter()
        c = Client(server)
        c.get()
        assert c.post(path, fields).status == 303
        took.append(time.perf_counter() - start)
    return took


@pytest.fixture
def many_files():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2400:
        pytest.skip("this test holds 2,200 sockets; the hard limit is %d" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096) if hard ==
                                                resource.RLIM_INFINITY else hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.parametrize("flood", ["idle", "trickling"])
def test_a_class_signs_in_beside_a_flood_of_sockets(course, process, many_files, flood):
    """2,200 idle sockets from two addresses, or sending a byte now and then
    from four: a learner and the instructor sign in within 2 s (waitress
    alone stops accepting at its connection limit, 1,000 a process, and
    nobody is served)."""
    server = process(course, "--workers", "2")
    first, addresses = (b"", 2) if flood == "idle" else (b"G", 4)
    held = [opened(server.port, "127.0.0.%d" % (2 + i % addresses), first)
            for i in range(2200)]
    try:
        assert max(timed_sign_ins(server)) < 2.0 * load()
    finally:
        for s in held:
            s.close()
    assert server.proc.poll() is None


def test_one_address_is_bounded_and_its_idle_sockets_go_first(course, process):
    """Past its bound an address's own idle sockets are closed to make room:
    its newcomers (a lab behind one NAT) are served all the same."""
    server = process(course, "--workers", "1")
    idle = [opened(server.port, "127.0.0.7") for _ in range(SETTINGS["CONNECTIONS_EACH"])]
    time.sleep(0.3)
    c = Client(server)
    assert c.get().status == 200            # from 127.0.0.1: never touched
    lab = []
    for _ in range(5):
        s = opened(server.port, "127.0.0.7", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        s.settimeout(5)
        assert s.recv(12).startswith(b"HTTP/1.1 200")
        lab.append(s)
    assert closed_by_server(idle, 2) >= 5
    for s in idle + lab:
        s.close()


@pytest.mark.parametrize("coding", ["length", "chunked"])
def test_an_anonymous_upload_is_refused_before_its_body(course, process, coding):
    """A multipart body to the instructor's upload without the instructor's
    session: 413 on its head alone, or chunked on its first bytes past the
    bound of a stranger's body; nothing waits for the rest."""
    server = process(course, *WORKERS)
    head = ("POST /instructor/grades HTTP/1.1\r\nHost: x\r\nContent-Type: "
            "multipart/form-data; boundary=b\r\n%s\r\n\r\n" % (
                "Content-Length: %d" % (8 << 20) if coding == "length"
                else "Transfer-Encoding: chunked")).encode()
    s = opened(server.port, "127.0.0.1", head)
    if coding == "chunked":
        s.sendall(b"2000\r\n" + b"x" * 0x2000 + b"\r\n")
    s.settimeout(3 * load())
    assert s.recv(1 << 16).startswith(b"HTTP/1.1 413")
    s.close()
    assert server.proc.poll() is None


@pytest.mark.parametrize("who, pad, read", [
    ("instructor", 0, True),            # hers: read, the export graded
    ("instructor", 1 << 20, True),      # within her bound: read (and judged)
    ("instructor", 9 << 20, False),     # past it
    ("ada", 1 << 20, False),            # a learner's: past a learner's bound
])
def test_the_instructors_upload_is_read_and_no_one_elses(course, process, who, pad, read):
    server = process(course, *WORKERS)
    c = instructor(server) if who == "instructor" else signed_in(server, who)
    export = b"id,email,Lab\r\nada,ada@example.org,\r\nbob,bob@example.org,\r\n"
    r = c.upload("/instructor/grades", {"assignment": "Lab", "points": "5"}, "e.csv",
                 export + b"\r\n" * (pad // 2))
    assert (r.status != 413) == read
    if read and not pad:
        assert r.status == 200 and b"ada,ada@example.org," in r.body


def test_a_refused_body_is_drained_so_that_its_sender_reads_the_answer(course, process):
    """A client that sends its whole body before it reads (http.client)
    gets its 413, and the next request is served."""
    server = process(course, *WORKERS)
    status, took = raw(server, "POST", "/instructor/grades", multipart(2 << 20), MULTIPART)
    assert status == 413
    assert Client(server).get().status == 200


@pytest.fixture
def front(course, serve, monkeypatch):
    """front(limit=..., **bounds): one worker's WSGI server on a loopback
    port, in a thread of the test, its bounds (settings such as HEAD_TIME,
    or connections.SWEEP) as the test sets them; its port."""
    from course.server import connections, workers
    started = []

    def start(limit=None, **bounds):
        app = serve(course)
        for name, value in bounds.items():
            if name in SETTINGS:
                app.app.config[name] = value
            else:
                monkeypatch.setattr(connections, name, value)
        sock = workers.listening("127.0.0.1", 0)
        f = connections.server(app.app, sock, app.state, limit=limit)
        stop = threading.Event()
        t = threading.Thread(target=connections.run, args=(f, stop.is_set))
        t.start()
        started.append((stop, t, sock))
        return sock.getsockname()[1]
    yield start
    for stop, t, sock in started:
        stop.set()
        t.join(10)
        sock.close()


@pytest.mark.parametrize("first, trickle, at_least", [
    (b"G", b"ET / HTTP/1.1\r\nHost: x\r\n", 1.0),         # a head, a byte at a time
    (b"POST /sign-in HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n", b"a" * 200,
     1.5),                                                  # its body so
    (b"", b"", 1.5),                                        # nothing at all: idle
    (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"", 1.5),       # answered, then idle
], ids=["head", "body", "idle", "kept-alive"])
def test_a_trickle_is_cut_off_however_steady(front, first, trickle, at_least):
    """A request's head and body have their time from its first byte, a
    byte every 0.2 s no matter; a connection with nothing to do its own."""
    port = front(HEAD_TIME=1.0, BODY_TIME=(0.5, 64 << 10), IDLE_TIME=1.5, SWEEP=0.1)
    s = opened(port, "127.0.0.9", first)
    start, gone = time.monotonic(), False
    while not gone and time.monotonic() - start < 5:
        if trickle:
            try:
                s.sendall(trickle[:1])
            except OSError:
                break
            trickle = trickle[1:]
        gone = closed_by_server([s], 0.2) > 0
    took = time.monotonic() - start
    s.close()
    assert at_least - 0.1 < took < at_least + 1.5 * load(), took


def test_idle_connections_go_first_as_the_limit_nears(front):
    """Past 3/4 of the limit the longest idle go; a request being received
    is kept; a newcomer is served."""
    port = front(limit=40, SWEEP=0.1)
    idle = [opened(port, "127.0.1.%d" % i) for i in range(2, 30)]
    busy = opened(port, "127.0.2.1", b"GET / HTTP/1.1\r\n")
    time.sleep(0.2)
    more = [opened(port, "127.0.3.%d" % i) for i in range(2, 12)]
    time.sleep(0.2)
    assert closed_by_server(idle, 1) >= 5
    busy.sendall(b"Host: x\r\n\r\n")
    busy.settimeout(5)
    assert busy.recv(12).startswith(b"HTTP/1.1 200")
    c = opened(port, "127.0.4.1", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    c.settimeout(5)
    assert c.recv(12).startswith(b"HTTP/1.1 200")
    for s in idle + more + [busy, c]:
        s.close()


# --- many workers, one server ---

def workers_of(server):
    import psutil
    return psutil.Process(server.proc.pid).children()


def test_sigkill_of_a_worker_mid_burst_loses_nothing_acknowledged(course, process):
    """A worker killed while three learners hand in as fast as they can:
    every hand-in answered is kept, another worker takes its place, and
    the class goes on."""
    server = process(course, *WORKERS)
    clients = {i: signed_in(server, i) for i in ("ada", "bob", "cy")}
    acknowledged, lock = [], threading.Lock()

    def keep_handing_in(ident):
        for n in range(SETTINGS["HANDIN_RATE"][0] - 1):
            answer = "%s guess %d" % (ident, n)
            try:
                if hand_in(clients[ident], answer).status == 200:
                    with lock:
                        acknowledged.append((ident, answer))
            except (OSError, http.client.HTTPException):
                pass
    threads = [threading.Thread(target=keep_handing_in, args=(i,)) for i in clients]
    for t in threads:
        t.start()
    time.sleep(0.1)
    before = workers_of(server)
    before[0].kill()
    for t in threads:
        t.join()
    kept = {(r["id"], r["answer"]) for r in table_of(
        instructor(server).get("/instructor/hand-ins.csv").body)}
    assert acknowledged and set(acknowledged) <= kept
    deadline = time.monotonic() + 5 * load()
    while (before[0] in workers_of(server) or len(workers_of(server)) < 3) \
            and time.monotonic() < deadline:
        time.sleep(0.1)
    assert len(workers_of(server)) == 3 and before[0] not in workers_of(server)
    assert "<h1>ada</h1>" in clients["ada"].get().text
    code, err = server.stop()
    assert code == 0
    assert "a worker (process %d) ended by SIGKILL; another takes its place" \
        % before[0].pid in err


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL])
def test_a_signal_stops_every_worker(course, process, sig):
    """SIGTERM or SIGINT: each worker finishes and goes, the lock is free,
    status 0, all within half a second; SIGKILL of the server: its workers
    die with it."""
    import psutil
    from course.private import held
    server = process(course, *WORKERS)
    kids = workers_of(server)
    assert len(kids) == 3
    hand_in(signed_in(server, "ada"), "x")
    begun = time.monotonic()
    code, err = server.stop(sig)
    took = time.monotonic() - begun
    gone, alive = psutil.wait_procs(kids, timeout=5 * load())
    assert not alive
    assert not held(course / "server/lock")
    if sig != signal.SIGKILL:
        assert code == 0 and "stopped by %s" % sig.name in err
        assert took < 0.5 * load(), "stopped in %.2f s" % took


def test_failures_are_counted_by_every_worker_as_one(course, process):
    """Wrong codes from one address, each on a connection of its own (any of
    the workers): 401 for the address's bucket of failures in all, then 429."""
    server = process(course, *WORKERS)
    statuses = []
    begun = time.monotonic()
    for _ in range(SETTINGS["SIGN_IN_FAILS"][0] + 10):
        c = Client(server)
        c.get()
        statuses.append(c.post("/sign-in", {"id": "ada", "code": "wrong"}).status)
    # The bucket earns a try back every FAIL_EVERY seconds meanwhile, which
    # a loaded machine makes a few: never more than the time allows.
    earned = int((time.monotonic() - begun) / SETTINGS["SIGN_IN_FAILS"][1]) + 1
    assert statuses[:SETTINGS["SIGN_IN_FAILS"][0]] == [401] * SETTINGS["SIGN_IN_FAILS"][0]
    assert set(statuses) == {401, 429}
    assert statuses.count(401) <= SETTINGS["SIGN_IN_FAILS"][0] + earned, statuses


@pytest.mark.parametrize("asked", [True, False], ids=["asked", "unasked"])
def test_a_learner_the_set_gains_gets_one_code_from_one_writer(course, process,
                                                               tmp_path, asked):
    """The set grows while three workers serve it: the newcomer's code is in
    codes.csv once, whichever worker or the parent (watching the set, with
    nobody asking) saw it first, and works."""
    from support.rosters import SMALL_ROSTER
    from support.sets import write_set
    server = process(course, *WORKERS)
    boss = instructor(server)
    grown = write_set(tmp_path / "grown", SMALL_ROSTER + (("dan", "dan@example.org"),))
    os.rename(course / "server", grown / "server")
    os.rename(course, tmp_path / "old")
    os.rename(grown, course)
    threads = [threading.Thread(target=Client(server).get) for _ in range(6 * asked)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    deadline = time.monotonic() + 5 * load()
    while "dan" not in server.codes() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "1 learner added to the set since the server started" in boss.get(
        "/instructor").text
    lines = serverfiles.path(course, serverfiles.CODES).read_text().splitlines()
    assert sum(line.startswith("dan,") for line in lines) == 1
    assert "<h1>dan</h1>" in signed_in(server, "dan").get().text


# --- the throttles, shared ---

def test_a_bucket_after_a_quiet_time_is_full_and_no_fuller(course, serve):
    t = [1000.0]
    server = serve(course)
    for store in (None, server.state.limits):
        b = throttle.Buckets(3, 2.0, clock=lambda: t[0], store=store)
        assert [b.take("k") for _ in range(4)] == [True] * 3 + [False]
        t[0] += 10 ** 6
        assert [b.take("k") for _ in range(4)] == [True] * 3 + [False]
        assert 0 < b.wait("k") <= 2.0
        t[0] += 2.0
        assert b.take("k") and not b.take("k")


@pytest.mark.parametrize("address, other, same", [
    ("10.1.1.%d", "10.1.1.250", True),
    ("10.1.1.%d", "10.1.2.1", False),
    ("2001:db8:0:1::%x", "2001:db8:0:1:ffff::1", True),
    ("2001:db8:0:1::%x", "2001:db8:0:2::1", False),
    ("::ffff:10.1.1.%d", "10.1.1.250", True),
])
def test_failures_are_bounded_by_network_across_processes(course, serve, address,
                                                          other, same):
    """Wrong tries from many addresses of one network, through two states of
    one set (two workers): past the network's bucket, a new address of that
    network waits; another network's does not."""
    from course.server.state import State
    server = serve(course)
    t = [1000.0]
    two = [throttle.Failures(SETTINGS["SIGN_IN_FAILS"], SETTINGS["NETWORK_FAILS"],
                             server.state.limits, lambda: t[0]),
           throttle.Failures(SETTINGS["SIGN_IN_FAILS"], SETTINGS["NETWORK_FAILS"],
                             State(course).limits, lambda: t[0])]
    taken = sum(two[i % 2].take(address % (1 + i // (SETTINGS["SIGN_IN_FAILS"][0] // 2)))
                for i in range(SETTINGS["NETWORK_FAILS"][0] * 2))
    assert taken == SETTINGS["NETWORK_FAILS"][0]
    assert two[1].take(other) != same
    assert (two[0].wait(other) > 0) == same


def test_a_lab_behind_one_address_is_served(tmp_path, process):
    """100 learners behind one address, at once, while the address also
    holds idle sockets to its bound: every sign-in and hand-in answered."""
    from support.sets import write_set
    lab = write_set(tmp_path / "lab", tuple(("l%03d" % i, "") for i in range(100)),
                    deadline="2099-01-01T12:00+00:00")
    server = process(lab, *WORKERS)
    idle = [opened(server.port, "127.0.0.1") for _ in range(3 * SETTINGS["CONNECTIONS_EACH"])]
    got = []

    def learner(ident):
        try:
            got.append(hand_in(signed_in(server, ident), "guess").status)
        except (OSError, http.client.HTTPException, AssertionError) as e:
            got.append(repr(e))
    threads = [threading.Thread(target=learner, args=("l%03d" % i,)) for i in range(100)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in idle:
        s.close()
    assert got == [200] * 100


def test_the_workers_are_as_many_as_the_cpus_it_may_use(course):
    cpus = sorted(os.sched_getaffinity(0))[:2]
    err = started_and_stopped(course, "--listen", "127.0.0.1:0",
                              preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    assert "%d worker process%s" % (len(cpus), "es" * (len(cpus) > 1)) in err


def test_one_right_answer_at_the_same_instant_across_workers(course, process):
    """Four sessions of one learner hand in the right message at once, on
    connections any of the workers may serve: one "correct", the others
    "already solved", for each of three learners."""
    server = process(course, *WORKERS)
    for ident in ("ada", "bob", "cy"):      # each within its bounds of hand-ins
        right = answers(course)[ident]
        pair = [signed_in(server, ident) for _ in range(4)]
        for c in pair:
            c.get()
        go, got = threading.Barrier(len(pair)), []

        def send(c):
            go.wait()
            r = c.post("/hand-in", {"message": right})
            got.append(r.result() or (r.status, r.text[:300]))
        threads = [threading.Thread(target=send, args=(c,)) for c in pair]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(got, key=str) == [("correct", "correct")] + [
            ("solved", "already solved")] * (len(pair) - 1), (got, server.stop()[1])

