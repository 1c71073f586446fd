#!/usr/bin/python3
"""The course server under a hostile learner's attacks, on loopback, each at
the strength it was once measured at, with an ordinary learner signing in
and handing in throughout and the victims (the instructor and a targeted
learner) signing in every half second:

    lock-out        three attackers, wrong sign-ins every 10 ms, for the
                    instructor, for the victim's id and for others, from the
                    victims' own address
    cpu             32 at once: anonymous 8 MB urlencoded bodies (a=&a=&...)
                    to /instructor/grades
    hand-ins        one learner handing in 1000 characters as fast as the
                    server answers, from 4 connections
    sessions        one learner signing in with their own code as fast as
                    the server answers, from 4 connections

Figures: the victims' first-try sign-ins, the ordinary learner's sign-in
plus hand-in (p50, p99), and what each attack got.  Then the instructor's
views and exports at the bounds of hand-ins (every learner of a class of
500 at the most there is).  The attackers are processes of their own, so
that their work is not the measurer's.  Reports; never fails."""

import http.client
import multiprocessing
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from urllib.parse import urlencode

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests")]

SECONDS = 8.0                   # each attack
LEARNERS = 300
TARGET = 0.250                  # s: p99 of an ordinary sign-in plus hand-in
CSRF = re.compile(r'name="csrf" value="([0-9a-f]+)"')
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


class Browser:
    """One browser: its own connection, the cookie, the last CSRF token."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.cookie, self.csrf = None, ""

    def request(self, method, path, fields=None, body=None, headers=None):
        h = dict(headers or {})
        if self.cookie:
            h["Cookie"] = self.cookie
        if fields is not None:
            body = urlencode(dict(fields, csrf=self.csrf))
            h.update(FORM)
        self.conn.request(method, path, body=body, headers=h)
        r = self.conn.getresponse()
        text = r.read().decode("utf-8", "replace")
        cookie = r.getheader("Set-Cookie")
        if cookie:
            self.cookie = cookie.split(";")[0]
        m = CSRF.search(text)
        if m:
            self.csrf = m.group(1)
        if r.getheader("Connection", "").lower() == "close":
            self.conn.close()
        return r.status, text

    def sign_in(self, path, fields):
        self.request("GET", "/")
        return self.request("POST", path, fields)[0]

    def close(self):
        self.conn.close()


# --- the attackers, each a process of its own ---

def lock_out(port, fields_path, stop):
    path, fields = fields_path
    b = Browser(port)
    b.request("GET", "/")
    while not stop.is_set():
        try:
            b.request("POST", path, fields)
        except (OSError, http.client.HTTPException):
            b = Browser(port)
            b.request("GET", "/")
        stop.wait(0.01)


def cpu(port, _, stop):
    body = b"a=&" * ((8 << 20) // 3)
    while not stop.is_set():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            conn.request("POST", "/instructor/grades", body=body, headers=FORM)
            conn.getresponse().read()
        except (OSError, http.client.HTTPException):
            pass
        conn.close()


def hand_ins(port, code, stop):
    b = Browser(port)
    b.sign_in("/sign-in", {"id": "flooder", "code": code})
    b.request("GET", "/")
    while not stop.is_set():
        try:
            b.request("POST", "/hand-in", {"message": "x" * 1000})
        except (OSError, http.client.HTTPException):
            b = Browser(port)
            b.sign_in("/sign-in", {"id": "flooder", "code": code})


def sessions(port, code, stop):
    while not stop.is_set():
        b = Browser(port)
        try:
            b.sign_in("/sign-in", {"id": "flooder", "code": code})
        except (OSError, http.client.HTTPException):
            pass
        b.close()


def attackers(name, port, codes, token):
    wrong = [("/instructor/sign-in", {"token": "wrong"}),
             ("/sign-in", {"id": "victim", "code": "aaaa-aaaa-aaaa"}),
             ("/sign-in", {"id": "learner-007", "code": "bbbb-bbbb-bbbb"})]
    return {"baseline": [],
            "lock-out": [(lock_out, w) for w in wrong],
            "cpu": [(cpu, None)] * 32,
            "hand-ins": [(hand_ins, codes["flooder"])] * 4,
            "sessions": [(sessions, codes["flooder"])] * 4}[name]


# --- the measurers, threads of this process ---

def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def ordinary(port, codes, stop, took, errors):
    n = 0
    while not stop.is_set():
        ident = "learner-%03d" % (10 + n % (LEARNERS - 10))
        n += 1
        start = time.perf_counter()
        try:
            b = Browser(port)
            status = b.sign_in("/sign-in", {"id": ident, "code": codes[ident]})
            b.request("GET", "/")
            handed, text = b.request("POST", "/hand-in", {"message": "guess %d" % n})
            b.close()
        except (OSError, http.client.HTTPException) as e:
            errors.append(type(e).__name__)
            continue
        if status != 303 or handed != 200 or 'id="result"' not in text:
            errors.append("%d/%d" % (status, handed))
        else:
            took.append(time.perf_counter() - start)
        stop.wait(0.05)


def victims(port, codes, token, stop, tries):
    while not stop.is_set():
        for who, path, fields in (("instructor", "/instructor/sign-in", {"token": token}),
                                  ("victim", "/sign-in", {"id": "victim",
                                                          "code": codes["victim"]})):
            try:
                b = Browser(port)
                tries.append((who, b.sign_in(path, fields) == 303))
                b.close()
            except (OSError, http.client.HTTPException):
                tries.append((who, False))
        stop.wait(0.5)


def one_attack(name, port, codes, token, out):
    stop_attack, stop = multiprocessing.Event(), threading.Event()
    procs = [multiprocessing.Process(target=f, args=(port, arg, stop_attack), daemon=True)
             for f, arg in attackers(name, port, codes, token)]
    for p in procs:
        p.start()
    time.sleep(1.0 if procs else 0)             # the attack at its strength first
    took, errors, tries = [], [], []
    threads = [threading.Thread(target=ordinary, args=(port, codes, stop, took, errors)),
               threading.Thread(target=victims, args=(port, codes, token, stop, tries))]
    for t in threads:
        t.start()
    time.sleep(SECONDS)
    stop.set()
    for t in threads:
        t.join()
    stop_attack.set()
    for p in procs:
        p.join(10)
        if p.is_alive():
            p.kill()
    first = {w: [ok for who, ok in tries if who == w] for w in ("instructor", "victim")}
    p99 = pct(took, 99)
    got = got_of(name, out, port)
    print("  %-9s instructor %2d/%-2d victim %2d/%-2d first try; ordinary sign-in + "
          "hand-in %4d, p50 %5.1f ms, p99 %5.1f ms%s%s" % (
              name, sum(first["instructor"]), len(first["instructor"]),
              sum(first["victim"]), len(first["victim"]), len(took),
              1000 * pct(took, 50), 1000 * p99,
              "; %d errors (%s)" % (len(errors), ", ".join(sorted(set(errors))[:4]))
              if errors else "", "; " + got if got else ""), flush=True)
    return all(all(v) and v for v in first.values()) and not errors and p99 < TARGET


def got_of(name, out, port):
    import sqlite3
    db = sqlite3.connect(out / "server/serve.db", timeout=30)
    try:
        if name == "hand-ins":
            (n,) = db.execute("SELECT count(*) FROM handins WHERE id = 'flooder'").fetchone()
            (longest,) = db.execute("SELECT max(length(answer)) FROM handins "
                                    "WHERE id = 'flooder'").fetchone()
            return "the flooder's hand-ins kept %d, the longest %s characters" % (
                n, longest)
        if name == "sessions":
            (n,) = db.execute("SELECT count(*) FROM sessions WHERE who = "
                              "'learner:flooder'").fetchone()
            return "the flooder's live sessions %d" % n
    finally:
        db.close()
    if name == "cpu":
        body = b"a=&" * ((8 << 20) // 3)
        took = []
        for _ in range(5):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            start = time.perf_counter()
            conn.request("POST", "/instructor/grades", body=body, headers=FORM)
            status = conn.getresponse().status
            took.append(time.perf_counter() - start)
            conn.close()
        return "an 8 MB body refused (%d) in %.1f ms at best, %.1f ms at worst, alone" % (
            status, 1000 * min(took), 1000 * max(took))
    return ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def views_at_the_bounds(work):
    """The instructor's views of a class of 500, every learner at IN_ALL."""
    from conftest import write_set
    from course.server import create_app, serve as serving, setview, state as db
    roster = tuple(("l%03d" % i, "") for i in range(500))
    out = write_set(work / "bounds", roster=roster, deadline="2099-01-01T12:00+00:00")
    state = db.State(out, make=True, serving=True)
    serving.codes(state, setview.Current(out).view)
    answer = "x" * db.MOST_ANSWER + "\u2026"
    with state.transaction() as d:
        d.executemany("INSERT INTO handins (id, time, answer, correct, note) "
                      "VALUES (?, ?, ?, 0, '')",
                      ((i, "2026-01-01T%02d:%02d:00+00:00" % (k // 60 % 24, k % 60), answer)
                       for i, _ in roster for k in range(db.IN_ALL)))
    app = create_app(out, state).test_client()
    csrf = CSRF.search(app.get("/").text).group(1)
    app.post("/instructor/sign-in", data={"token": state.token().decode(), "csrf": csrf})
    shown = []
    for path in ("/instructor", "/instructor/hand-ins.csv", "/instructor/grades.csv"):
        start = time.perf_counter()
        r = app.get(path)
        shown.append("%s %.2f s" % (path, time.perf_counter() - start))
        assert r.status_code == 200
    state.close()
    print("the instructor's views, 500 learners x %d hand-ins (%d): %s" % (
        db.IN_ALL, 500 * db.IN_ALL, ", ".join(shown)))


def main():
    from conftest import write_set
    print("course server attack bench (load average %.1f, %d cores)" % (
        os.getloadavg()[0], os.cpu_count()))
    with tempfile.TemporaryDirectory(prefix="starchart-attack-") as work:
        work = Path(work)
        roster = tuple([("victim", ""), ("flooder", "")]
                       + [("learner-%03d" % i, "") for i in range(2, LEARNERS)])
        out = write_set(work / "set", roster=roster, deadline="2099-01-01T12:00+00:00")
        port = free_port()
        server = subprocess.Popen([sys.executable, str(ROOT / "tools/serve"), str(out),
                                   "--listen", "127.0.0.1:%d" % port],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
        if not server.stdout.readline().startswith("serving "):
            raise SystemExit("attack bench: the server did not start")
        try:
            import csv
            with open(out / "server/codes.csv", newline="") as f:
                codes = {r["id"]: r["code"] for r in csv.DictReader(f)}
            token = (out / "server/instructor-token").read_text().strip()
            met = [one_attack(name, port, codes, token, out) for name in
                   ("baseline", "lock-out", "cpu", "hand-ins", "sessions")]
        finally:
            server.terminate()
            server.wait(30)
        views_at_the_bounds(work)
    print("targets %s (during every attack the instructor and the victim sign in at "
          "the first try; an ordinary sign-in + hand-in p99 under %d ms)"
          % ("met" if all(met) else "NOT met", 1000 * TARGET))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("attack bench: interrupted", file=sys.stderr)
        sys.exit(130)
