"""The course server under pressure across its workers: the instructor's
token replaced, and a staff member's ended, amid a burst of sign-ins, each learner's bounds held by the
workers as one, a full disk answered with the server's own page, and
requests a proxy would read otherwise refused."""

import contextlib
import errno
import http.client
import os
import re
import socket
import threading
import time
from pathlib import Path

import pytest

from course.server import SETTINGS, serve as serving
from support.web import (Client, course, hand_in, instructor, process, serve,  # noqa: F401
                         signed_in)
from support.tools import load

WORKERS = ("--workers", "4")


def is_instructor(c):
    """Whether `c`'s session is the instructor's: the hand-ins' export is
    the instructor's alone."""
    return c.get("/instructor/hand-ins.csv").status == 200


# --- the instructor's token ---

@contextlib.contextmanager
def signing_in(server, token, threads=12):
    """Sign-ins with `token` on many connections at once, again and again,
    from half a second before the block until it ends: the clients whose
    sign-in was taken (a list, filled as they come)."""
    done, opened, lock = threading.Event(), [], threading.Lock()

    def again_and_again():
        while not done.is_set():
            c = Client(server)
            try:
                c.get()
                if c.post("/instructor/sign-in", {"token": token}).status == 303:
                    with lock:
                        opened.append(c)
            except (OSError, http.client.HTTPException):
                pass
    running = [threading.Thread(target=again_and_again) for _ in range(threads)]
    for t in running:
        t.start()
    time.sleep(0.5)
    try:
        yield opened
    finally:
        done.set()
        for t in running:
            t.join(10 * load())


def test_new_token_ends_a_session_being_made_at_that_moment(course, serve, monkeypatch):
    """--new-token runs between the token being read and the instructor's
    session being made: the session made with the old token is none."""
    server = serve(course)
    boss = Client(server)
    boss.get()
    old = server.token()
    read = server.state.token

    def then_new_token():
        found = read()
        assert serving.main([str(course), "--new-token"]) == 0
        return found
    monkeypatch.setattr(server.state, "token", then_new_token)
    assert boss.post("/instructor/sign-in", {"token": old}).status == 303
    monkeypatch.undo()
    assert not is_instructor(boss)
    assert is_instructor(instructor(server))        # the new token


def test_no_session_of_a_replaced_token_survives_a_burst_across_workers(course, process):
    """Sign-ins with the token on many connections of four workers while
    --new-token replaces it: every session opened with the old token has
    ended once it is replaced, whenever its sign-in was checked."""
    server = process(course, *WORKERS)
    old = server.token()
    with signing_in(server, old) as opened:
        assert serving.main([str(course), "--new-token"]) == 0
    assert len(opened) > 12
    alive = sum(is_instructor(c) for c in opened)
    assert alive == 0, "%d of %d sessions of the old token alive" % (alive, len(opened))
    assert is_instructor(instructor(server))


@pytest.mark.parametrize("then", ["ended", "replaced"])
def test_no_session_of_an_ended_staff_sign_in_survives_a_burst_across_workers(
        course, process, then):
    """Sign-ins with a grader's own token on many connections of four
    workers while the instructor ends it (or issues the name a new one):
    every session opened with the old token has ended, whenever its
    sign-in was checked."""
    server = process(course, *WORKERS)
    boss = instructor(server)
    r = boss.post("/instructor/staff", {"name": "Gus", "role": "grader"})
    old = re.search(r'<code id="token">([^<]+)</code>', r.text).group(1)
    with signing_in(server, old) as opened:
        boss.get("/instructor/staff")
        if then == "ended":
            assert boss.post("/instructor/staff/end", {"name": "Gus"}).status == 200
        else:
            assert boss.post("/instructor/staff", {"name": "Gus", "role": "viewer"}).status == 200
    assert len(opened) > 12

    def graders(c):
        return c.get("/instructor").text.count("Gus (grader)")
    alive = sum(graders(c) for c in opened)
    assert alive == 0, "%d of %d sessions of the old token alive" % (alive, len(opened))


# --- requests a proxy would read otherwise ---

SMUGGLED = b"GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("head", [
    b"POST /sign-in HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
    b"Transfer-Encoding: chunked\r\n",
    b"POST /sign-in HTTP/1.1\r\nHost: x\r\ntransfer-encoding: chunked\r\n"
    b"content-length: 0\r\n",
    b"POST /sign-in HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n"
    b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
], ids=["length-first", "coding-first", "http-1.0"])
def test_a_length_and_a_coding_together_are_refused_and_the_connection_closed(
        course, process, head):
    """Both Content-Length and Transfer-Encoding: 400, and nothing more
    answered on that connection (what follows would be a second request
    to a proxy that read the length)."""
    server = process(course, *WORKERS)
    s = socket.create_connection(("127.0.0.1", server.port), timeout=5 * load())
    s.sendall(head + b"\r\n0\r\n\r\n" + SMUGGLED)
    got = b""
    while True:
        data = s.recv(65536)
        if not data:
            break
        got += data
    s.close()
    head, _, _ = got.partition(b"\r\n\r\n")
    assert re.match(rb"HTTP/1\.[01] 400 ", head), got[:200]
    assert b"Connection: close" in head and b"Keep-Alive" not in head, head
    assert got.count(b"HTTP/1.") == 1, got
    ok = socket.create_connection(("127.0.0.1", server.port), timeout=5 * load())
    ok.sendall(SMUGGLED)
    assert ok.recv(12) == b"HTTP/1.1 200"
    ok.close()


# --- each learner's bounds, held by the workers as one ---

def at_once(n, do):
    """`do(i)` for i in range(n) on n threads started together: the results."""
    go, got = threading.Barrier(n), [None] * n

    def one(i):
        go.wait()
        try:
            got[i] = do(i)
        except (OSError, http.client.HTTPException) as e:
            got[i] = repr(e)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30 * load())
    return got


def earned(begun, every):
    """Tokens a bucket earns back since `begun`, one every `every` s."""
    return int((time.monotonic() - begun) / every) + 1


def test_one_learners_downloads_are_bounded_across_workers(course, process):
    """A burst of 60 downloads of one learner on connections of four
    workers: 10 at once in all (and what the time since earns), the rest
    429 with Retry-After; another learner's are their own."""
    most, every = SETTINGS["DOWNLOADS"]
    server = process(course, *WORKERS)
    sessions = [signed_in(server, "ada") for _ in range(6)]
    begun = time.monotonic()
    got = at_once(60, lambda i: sessions[i % 6].get("/handout").status)
    assert set(got) == {200, 429}, got
    assert most <= got.count(200) <= most + earned(begun, every) - 1, got
    assert signed_in(server, "bob").get("/handout").status == 200


def test_one_learners_hand_ins_are_bounded_across_workers(course, process):
    """A burst of 40 hand-ins of one learner across four workers: the
    bucket's 10 at once in all, the rest 429, each kept once."""
    server = process(course, *WORKERS)
    sessions = [signed_in(server, "ada") for _ in range(5)]
    for c in sessions:
        c.get()
    begun = time.monotonic()
    got = at_once(40, lambda i: sessions[i % 5].post(
        "/hand-in", {"message": "guess %d" % i}).status)
    taken = got.count(200)
    assert set(got) == {200, 429}, got
    assert SETTINGS["HANDIN_RATE"][0] <= taken <= SETTINGS["HANDIN_RATE"][0] + earned(begun, SETTINGS["HANDIN_RATE"][1]) - 1
    assert len(server_state(course).handins("ada")) == taken


def server_state(course):
    from course.server.state import State
    return State(course)


@pytest.mark.parametrize("bound, filled", [("day", "now"), ("all", "a month ago")])
def test_the_bounds_of_hand_ins_in_all_hold_across_workers(course, process, bound, filled):
    """Three hand-ins short of a bound, eight at once across four workers:
    three are kept, the others answered with the bound reached."""
    from datetime import datetime, timedelta, timezone
    server = process(course, *WORKERS)
    most = {"day": SETTINGS["HANDINS_PER_DAY"], "all": SETTINGS["HANDINS_IN_ALL"]}[bound]
    when = datetime.now(timezone.utc) - timedelta(days=30 if filled != "now" else 0)
    server_state(course).keep_handins(
        [("ada", when.replace(microsecond=0).isoformat(), "filler", 0, "")] * (most - 3))
    sessions = [signed_in(server, "ada") for _ in range(4)]
    for c in sessions:
        c.get()
    got = at_once(8, lambda i: sessions[i % 4].post(
        "/hand-in", {"message": "guess %d" % i}).status)
    assert sorted(got) == [200] * 3 + [429] * 5, got
    assert len(server_state(course).handins("ada")) == most


def test_one_learners_live_sessions_are_bounded_across_workers(course, process):
    """Twelve sign-ins of one learner at once across four workers: eight
    sessions live, each of them one of those signed in."""
    server = process(course, *WORKERS)
    code = server.codes()["ada"]

    def sign_in(i):
        c = Client(server)
        c.get()
        assert c.post("/sign-in", {"id": "ada", "code": code}).status == 303
        return c
    clients = at_once(SETTINGS["SESSIONS_EACH"] + 4, sign_in)
    live = [c for c in clients if "<h1>ada</h1>" in c.get().text]
    assert len(live) == SETTINGS["SESSIONS_EACH"]


# --- a full disk ---

def full_error():
    """SQLite's own error of a full disk (SQLITE_FULL)."""
    import sqlite3
    db = sqlite3.connect(":memory:")
    db.execute("PRAGMA max_page_count = 1")
    try:
        db.execute("CREATE TABLE t (x)")
        db.execute("INSERT INTO t VALUES (randomblob(100000))")
    except sqlite3.OperationalError as e:
        return e
    raise AssertionError("no SQLITE_FULL")


def own_page(r):
    """What the server's own page of a disk that cannot store says."""
    from course.server.auth import HEADERS
    assert r.status == 503, (r.status, r.text[:300])
    assert "the course cannot store hand-ins now" in r.text.lower()
    assert int(r.header("Retry-After")) > 0
    for name, value in HEADERS.items():
        assert r.header(name) == value, name


@pytest.mark.parametrize("who, path, fields", [
    ("ada", "/hand-in", {"message": "a guess"}),
    ("nobody", "/sign-in", {"id": "ada", "code": "{code}"}),
    ("instructor", "/instructor/lift", {"id": "ada"}),
])
def test_a_full_disk_is_answered_with_the_servers_own_page(course, serve, monkeypatch,
                                                           who, path, fields):
    """Every write of both databases fails as a full disk does: the page
    says so (503, the usual headers), the log says one line per failure
    through the once-across-workers filter, which writes nothing then;
    what reads goes on, and the disk's return ends it."""
    import io
    import logging
    from course.server.database import Database
    server = serve(course)
    said = io.StringIO()
    handler = logging.StreamHandler(said)
    handler.setFormatter(logging.Formatter("serve: %(message)s"))
    handler.addFilter(serving.Once(server.state))
    log = logging.getLogger("course.server")
    log.addHandler(handler)
    monkeypatch.setattr(log, "propagate", False)
    c = {"ada": lambda s: signed_in(s, "ada"), "nobody": Client,
         "instructor": instructor}[who](server)
    c.get("/instructor" if who == "instructor" else "/")
    fields = {k: v.format(code=server.codes()["ada"]) for k, v in fields.items()}
    error, real, tried = full_error(), Database.transaction, []

    def full(self, write=True):
        if write:
            tried.append(self.path.name)
            raise error
        return real(self, write)
    monkeypatch.setattr(Database, "transaction", full)
    try:
        for _ in range(3):
            own_page(c.post(path, fields))
        assert c.get("/instructor" if who == "instructor" else "/").status == 200
    finally:
        log.removeHandler(handler)
    lines = said.getvalue().splitlines()
    assert len(lines) == 3 and all(line.startswith(
        "serve: POST %s failed: OperationalError: database or disk is full "
        "(SQLITE_FULL) at " % path) for line in lines), lines
    assert len(tried) == 3, tried      # the request's own write, no other
    monkeypatch.undo()
    assert c.post(path, fields).status in (200, 303)


def test_a_real_full_disk_is_answered_and_logged_once_per_failure(course, tmp_path):
    """tools/serve on a small disk of its own, four workers, filled to the
    last byte: what cannot be stored is answered with the server's own
    page, one line of the log each, no traceback; the space back, hand-ins
    are kept again."""
    import select
    import signal
    import subprocess
    from types import SimpleNamespace
    from support.places import small_disk
    from support.tools import command
    from support.web import read_codes
    disk = tmp_path / "disk"
    disk.mkdir()
    proc = subprocess.Popen(small_disk(disk, 8) + [
        "sh", "-c", 'cp -a "$1" "$2/set" && shift 2 && exec "$@"', "sh", str(course),
        str(disk)] + command("serve", disk / "set", "--listen", "127.0.0.1:0", *WORKERS),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 20 * load())
        line = proc.stdout.readline() if ready else ""
        assert line.startswith("serving "), (line, proc.stderr.read() if proc.poll() else "")
        seen = Path("/proc/%d/root" % proc.pid) / str(disk).lstrip("/")
        server = SimpleNamespace(port=int(line.rsplit(":", 1)[1].strip(" /\n")),
                                 codes=lambda: read_codes(seen / "set"))
        learners = [signed_in(server, i) for i in ("ada", "bob", "cy")]
        for c in learners:
            assert hand_in(c, "before").status == 200
        with open(seen / "filler", "wb") as f:
            try:
                while True:
                    f.write(b"\0" * (1 << 16))
                    f.flush()
            except OSError as e:
                assert e.errno == errno.ENOSPC
        got = [hand_in(learners[i % 3], "full %d" % i) for i in range(24)]
        unstored = [r for r in got if r.status != 200]
        assert unstored, "every hand-in stored on a full disk"
        for r in unstored:
            own_page(r)
        os.unlink(seen / "filler")
        assert hand_in(learners[0], "after").status == 200
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=10 * load())
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
    assert proc.returncode == 0, err
    failures = [line for line in err.splitlines() if " failed: " in line]
    assert len(failures) == len(unstored), err
    assert all(line.startswith("serve: POST /hand-in failed: ") for line in failures), err
    assert "Traceback" not in err, err


# --- the shared buckets ---

@pytest.mark.parametrize("quiet", [7.0, 30.0, 59.0, 10 ** 6])
@pytest.mark.parametrize("where", ["memory", "shared"])
def test_a_bucket_refills_after_a_quiet_time_and_no_further(course, serve, where, quiet):
    """A bucket of 3 (one back every 2 s) emptied, then quiet for a while
    shorter or longer than the full buckets are kept: full again, and no
    fuller, whichever of two workers' stores takes from it."""
    from course.server import throttle
    from course.server.state import State
    t = [1000.0]
    stores = [None, None] if where == "memory" else [serve(course).state.limits,
                                                     State(course).limits]
    two = [throttle.Buckets(3, 2.0, clock=lambda: t[0], store=s) for s in stores]
    if where == "memory":
        two[1] = two[0]
    assert [two[i % 2].take("k") for i in range(4)] == [True] * 3 + [False]
    t[0] += quiet
    assert [two[i % 2].take("k") for i in range(4)] == [True] * 3 + [False]
    assert 0 < two[1].wait("k") <= 2.0
    t[0] += 2.0
    assert two[0].take("k") and not two[1].take("k")


# --- a learner the set gains ---

@pytest.mark.parametrize("asked", [True, False], ids=["asked", "unasked"])
def test_a_late_learners_code_is_written_once_whatever_the_rounds(course, process,
                                                                  tmp_path, asked):
    """The set gains dan while four workers serve it: dan's code is in
    codes.csv once, and still once after many of the parent's rounds,
    requests on every worker meanwhile, and the server's stop."""
    from course.server import workers
    from support.rosters import SMALL_ROSTER
    from support.sets import write_set
    server = process(course, *WORKERS)
    grown = write_set(tmp_path / "grown", SMALL_ROSTER + (("dan", "dan@example.org"),))
    os.rename(course / "server", grown / "server")
    os.rename(course, tmp_path / "old")
    os.rename(grown, course)
    deadline = time.monotonic() + 10 * load()
    while "dan" not in server.codes() and time.monotonic() < deadline:
        if asked:
            at_once(8, lambda i: Client(server).get().status)
        time.sleep(0.1)
    rounds = time.monotonic() + 8 * workers.TEND
    while time.monotonic() < rounds:
        at_once(8, lambda i: Client(server).get().status)
        time.sleep(workers.TEND / 2)
    assert "<h1>dan</h1>" in signed_in(server, "dan").get().text

    def dans():
        lines = (course / "server/codes.csv").read_text().splitlines()
        return sum(line.startswith("dan,") for line in lines)
    assert dans() == 1
    assert server.stop()[0] == 0
    assert dans() == 1


# --- slow clients ---

def test_an_addresss_requests_past_its_bound_wait_rather_than_churn(course, process):
    """One address begins far more requests than it may receive at once
    across four workers, each a head half sent: past the bound they wait,
    unread, and none is cut for another (a client reopening whatever is cut
    would spin the server); another address is answered at once."""
    from course.server import SETTINGS
    server = process(course, *WORKERS)
    most = SETTINGS["UNFINISHED_EACH"]
    slow = []
    for _ in range(4 * most + 60):
        s = socket.socket()
        s.bind(("127.0.0.3", 0))
        s.connect(("127.0.0.1", server.port))
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        slow.append(s)
    time.sleep(1.5)
    cut = 0
    for s in slow:
        s.setblocking(False)
        try:
            cut += not s.recv(1 << 16)
        except BlockingIOError:
            pass
        except ConnectionResetError:
            cut += 1
    started = time.perf_counter()
    ok = socket.create_connection(("127.0.0.1", server.port), timeout=5 * load())
    ok.sendall(SMUGGLED)
    assert ok.recv(12) == b"HTTP/1.1 200"
    took = time.perf_counter() - started
    ok.close()
    for s in slow:
        s.close()
    assert cut == 0, "%d of %d cut" % (cut, len(slow))
    assert took < 0.5 * load(), took
