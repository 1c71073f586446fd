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
    slow-8x940      7,520 slow sockets from eight addresses, half sending
                    their heads and half their bodies a byte every 5 s
    idle-1100       1,100 sockets held open, idle, from one address
    idle-4x400      400 from each of four addresses
    headers-1000    1,000 from four addresses, each sending its head a byte
                    every 20 s (reopened whenever the server closes one)
    body-1000       so, a head at once and its body a byte every 20 s
    upload-300      300 at once: anonymous multipart uploads to
                    /instructor/grades, Content-Length 8 MB, sent at full speed
    chunked-100     100 at once: so, chunked
    rotating        wrong codes from 249 addresses in turn (127.0.1.x)

Figures: the victims' first-try sign-ins and their p50/p99, the ordinary
learner's sign-in plus hand-in (p50, p99), the server's most memory (its
processes' Pss) and connections (established), and what each attack got.
`attack.py NAME...` runs those attacks alone.  Then the instructor's
views and exports at the bounds of hand-ins (every learner of a class of
500 at the most there is).  The attackers are processes of their own, so
that their work is not the measurer's.  Reports; never fails."""

import http.client
import multiprocessing
import os
import re
import select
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
sys.path.insert(0, str(ROOT / "tools"))

SECONDS = 8.0                   # each attack
LEARNERS = 300
TARGET = 0.250                  # s: p99 of an ordinary sign-in plus hand-in
SIGN_IN = 2.0                   # s: the victims' slowest sign-in
ATTACKS = ("baseline", "lock-out", "cpu", "hand-ins", "sessions", "idle-1100",
           "idle-4x400", "headers-1000", "body-1000", "upload-300", "chunked-100",
           "rotating", "slow-8x940")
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


def sockets(port, strength, stop):
    """`count` sockets held open from `addresses` (127.0.0.x), each reopened
    when the server closes it; `first` sent on opening, then one byte of
    `rest` every `every` s (None: nothing more, an idle socket)."""
    import resource
    addresses, count, first, rest, every = strength
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = {}                       # socket: (bytes sent of rest, next send)
    n = 0
    while not stop.is_set():
        now = time.monotonic()
        poll = select.poll()
        for s in held:
            poll.register(s, select.POLLIN)
        ready = {fd for fd, _ in poll.poll(0)}
        for s in [s for s in held if s.fileno() in ready]:
            try:
                gone = not s.recv(1 << 16)
            except OSError:
                gone = True
            if gone:
                s.close()
                del held[s]
        while len(held) < count and not stop.is_set():
            s = socket.socket()
            s.bind((addresses[n % len(addresses)], 0))
            n += 1
            try:
                s.connect(("127.0.0.1", port))
                if first:
                    s.sendall(first)
            except OSError:
                s.close()
                break
            held[s] = (0, now + (every or 0))
        if every:
            for s, (sent, due) in list(held.items()):
                if due <= now and sent < len(rest):
                    try:
                        s.send(rest[sent:sent + 1])
                    except OSError:
                        continue
                    held[s] = (sent + 1, now + every)
        stop.wait(0.2)
    for s in held:
        s.close()


def body(port, strength, stop):
    """Requests whose head says a large body, sent as fast as the server
    takes it: `count` at once, from one address."""
    count, chunked = strength
    head = ("POST /instructor/grades HTTP/1.1\r\nHost: x\r\nContent-Type: "
            "multipart/form-data; boundary=b\r\n%s\r\n\r\n" % (
                "Transfer-Encoding: chunked" if chunked else
                "Content-Length: %d" % (8 << 20))).encode()
    piece = b"%x\r\n%s\r\n" % (1 << 16, b"x" * (1 << 16)) if chunked else b"x" * (1 << 16)

    def one():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(head)
                    for _ in range(128):
                        if stop.is_set():
                            break
                        s.sendall(piece)
            except OSError:
                stop.wait(0.05)
    threads = [threading.Thread(target=one, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    stop.wait()


def rotating(port, _, stop):
    """Wrong codes from 249 loopback addresses in turn."""
    n = 0
    while not stop.is_set():
        address = "127.0.1.%d" % (2 + n % 249)
        n += 1
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                              source_address=(address, 0))
            conn.request("GET", "/")
            r = conn.getresponse()
            text = r.read().decode()
            cookie = r.getheader("Set-Cookie", "").split(";")[0]
            csrf = CSRF.search(text).group(1)
            conn.request("POST", "/sign-in", urlencode({
                "id": "victim", "code": "cccc-cccc-%04d" % (n % 10000), "csrf": csrf}),
                dict(FORM, Cookie=cookie))
            conn.getresponse().read()
            conn.close()
        except (OSError, http.client.HTTPException, AttributeError):
            pass


LOOPBACKS = ["127.0.0.%d" % i for i in (2, 3, 4, 5)]
EIGHT = ["127.0.0.%d" % i for i in range(2, 10)]
TRICKLE = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
SLOW_BODY = b"POST /sign-in HTTP/1.1\r\nHost: x\r\nContent-Type: " \
            b"application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n"


def attackers(name, port, codes, token):
    wrong = [("/instructor/sign-in", {"token": "wrong"}),
             ("/sign-in", {"id": "victim", "code": "aaaa-aaaa-aaaa"}),
             ("/sign-in", {"id": "learner-007", "code": "bbbb-bbbb-bbbb"})]
    return {"baseline": [],
            "lock-out": [(lock_out, w) for w in wrong],
            "cpu": [(cpu, None)] * 32,
            "hand-ins": [(hand_ins, codes["flooder"])] * 4,
            "sessions": [(sessions, codes["flooder"])] * 4,
            "idle-1100": [(sockets, (["127.0.0.2"], 1100, b"", b"", None))],
            "idle-4x400": [(sockets, ([a], 400, b"", b"", None)) for a in LOOPBACKS],
            "headers-1000": [(sockets, ([a], 250, TRICKLE[:1], TRICKLE[1:], 20.0))
                             for a in LOOPBACKS],
            "body-1000": [(sockets, ([a], 250, SLOW_BODY, b"a" * 1000, 20.0))
                          for a in LOOPBACKS],
            "upload-300": [(body, (100, False))] * 3,
            "chunked-100": [(body, (100, True))],
            "rotating": [(rotating, None)] * 4,
            "slow-8x940": [(sockets, ([a], 940, first, rest, 5.0))
                           for a in EIGHT for first, rest in (
                               (TRICKLE[:1], TRICKLE[1:]), (SLOW_BODY, b"a" * 1000))
                           ]}[name]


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
            start = time.perf_counter()
            try:
                b = Browser(port)
                tries.append((who, b.sign_in(path, fields) == 303,
                              time.perf_counter() - start))
                b.close()
            except (OSError, http.client.HTTPException):
                tries.append((who, False, time.perf_counter() - start))
        stop.wait(0.5)


def memory(pid):
    """Bytes resident in the server, its process and its workers, each page
    shared between them counted once (their Pss)."""
    def rss(p):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                return next(int(l.split()[1]) << 10 for l in f if l.startswith("Pss:"))
        except (OSError, StopIteration):
            return 0
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = [int(k) for k in f.read().split()]
    except OSError:
        kids = []
    return rss(pid) + sum(rss(k) for k in kids)


def connections(port):
    """Connections to `port` the server holds open (IPv4, established)."""
    with open("/proc/net/tcp") as f:
        return sum(1 for line in f if line.split()[1].endswith(":%04X" % port)
                   and line.split()[3] == "01")


def peak(pid, port, stop, seen, held):
    while not stop.is_set():
        seen.append(memory(pid))
        held.append(connections(port))
        stop.wait(0.2)


def one_attack(name, port, codes, token, out, pid):
    stop_attack, stop = multiprocessing.Event(), threading.Event()
    procs = [multiprocessing.Process(target=f, args=(port, arg, stop_attack), daemon=True)
             for f, arg in attackers(name, port, codes, token)]
    for p in procs:
        p.start()
    time.sleep(1.0 if procs else 0)             # the attack at its strength first
    took, errors, tries, seen, held = [], [], [], [], []
    threads = [threading.Thread(target=ordinary, args=(port, codes, stop, took, errors)),
               threading.Thread(target=victims, args=(port, codes, token, stop, tries)),
               threading.Thread(target=peak, args=(pid, port, stop, seen, held))]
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
    first = {w: [ok for who, ok, _ in tries if who == w] for w in ("instructor", "victim")}
    times = {w: [t for who, _, t in tries if who == w] for w in ("instructor", "victim")}
    p99 = pct(took, 99)
    got = got_of(name, out, port)
    print("  %-12s instructor %2d/%-2d (p50/p99 %4.0f/%4.0f ms) victim %2d/%-2d (%4.0f/%4.0f "
          "ms) first try; ordinary sign-in + hand-in %4d, p50 %5.1f ms, p99 %5.1f ms; "
          "server at most %d MB, %d connections%s%s" % (
              name, sum(first["instructor"]), len(first["instructor"]),
              1000 * pct(times["instructor"], 50), 1000 * pct(times["instructor"], 99),
              sum(first["victim"]), len(first["victim"]),
              1000 * pct(times["victim"], 50), 1000 * pct(times["victim"], 99),
              len(took), 1000 * pct(took, 50), 1000 * p99, max(seen, default=0) >> 20,
              max(held, default=0),
              "; %d errors (%s)" % (len(errors), ", ".join(sorted(set(errors))[:4]))
              if errors else "", "; " + got if got else ""), flush=True)
    return all(all(v) and v for v in first.values()) and not errors and p99 < TARGET \
        and max(max(v, default=0) for v in times.values()) < SIGN_IN


def got_of(name, out, port):
    from course.server.state import State
    state = State(out)
    try:
        if name == "hand-ins":
            [(n, longest)] = state.query("SELECT count(*), max(length(answer)) FROM handins "
                                         "WHERE id = 'flooder'")
            return "the flooder's hand-ins kept %d, the longest %s characters" % (
                n, longest)
        if name == "sessions":
            [(n,)] = state.query("SELECT count(*) FROM sessions WHERE who = "
                                 "'learner:flooder'")
            return "the flooder's live sessions %d" % n
    finally:
        state.close()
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
    from course.server import SETTINGS, create_app, serve as serving, setview, state as db
    roster = tuple(("l%03d" % i, "") for i in range(500))
    out = stand_in_set(work / "bounds", roster)
    state = db.State(out, make=True, serving=True)
    serving.codes(state, setview.Current(out).view)
    answer = "x" * db.MOST_ANSWER + "\u2026"
    state.keep_handins((i, "2026-01-01T%02d:%02d:00+00:00" % (k // 60 % 24, k % 60), answer,
                        0, "") for i, _ in roster for k in range(SETTINGS["HANDINS_IN_ALL"]))
    app = create_app(out, state).test_client()
    csrf = CSRF.search(app.get("/").text).group(1)
    app.post("/instructor/sign-in", data={"token": db.token(out), "csrf": csrf})
    shown = []
    for path in ("/instructor", "/instructor/hand-ins.csv", "/instructor/grades.csv"):
        start = time.perf_counter()
        r = app.get(path)
        shown.append("%s %.2f s" % (path, time.perf_counter() - start))
        assert r.status_code == 200
    state.close()
    print("the instructor's views, 500 learners x %d hand-ins (%d): %s" % (
        SETTINGS["HANDINS_IN_ALL"], 500 * SETTINGS["HANDINS_IN_ALL"], ", ".join(shown)))


def stand_in_set(out, roster):
    """A set of `roster` open until 2099, its programs stand-ins, made with
    a key of its own."""
    import secrets
    from course.builds import standins
    return standins.write(out, roster, secrets.token_bytes(32),
                          deadline="2099-01-01T12:00+00:00")


def main(argv):
    from course.server import state as db
    from course.sets import serverfiles
    chosen = argv or ATTACKS
    unknown = [a for a in chosen if a not in ATTACKS]
    if unknown:
        raise SystemExit("attack bench: no attack %s (there are: %s)"
                         % (", ".join(unknown), ", ".join(ATTACKS)))
    print("course server attack bench (load average %.1f, %d cores)" % (
        os.getloadavg()[0], os.cpu_count()))
    with tempfile.TemporaryDirectory(prefix="starchart-attack-") as work:
        work = Path(work)
        roster = tuple([("victim", ""), ("flooder", "")]
                       + [("learner-%03d" % i, "") for i in range(2, LEARNERS)])
        out = stand_in_set(work / "set", roster)
        port = free_port()
        server = subprocess.Popen([sys.executable, str(ROOT / "tools/serve"), str(out),
                                   "--listen", "127.0.0.1:%d" % port],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
        if not server.stdout.readline().startswith("serving "):
            raise SystemExit("attack bench: the server did not start")
        try:
            import csv
            with open(serverfiles.path(out, serverfiles.CODES), newline="") as f:
                codes = {r["id"]: r["code"] for r in csv.DictReader(f)}
            token = db.token(out)
            met = [one_attack(name, port, codes, token, out, server.pid)
                   for name in chosen]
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
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        print("attack bench: interrupted", file=sys.stderr)
        sys.exit(130)
