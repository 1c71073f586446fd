#!/usr/bin/python3
"""The course server under a class's load, on loopback, with its real
database: 500 learners arriving at 100 a second, each signing in,
downloading and handing in three times (two wrong, one right) with a
seeded pause of 1-5 s between steps; the same with no pauses; the highest
arrival rate at which a hand-in's p99 stays under 100 ms; a run with the
server killed (SIGKILL) and started again in the middle; and a class of
10,000 arriving as the first class does, with the instructor's page read
every two seconds throughout.  Side by side: 400 learners without pauses
arriving at 100 and at 200 a second (their clients in four processes),
against one worker and against one for each CPU, and a worker killed
(SIGKILL) mid-burst (`serve.py classes` runs that part alone, on a set
written at once).  Every acknowledged hand-in must be in hand-ins.csv.
Reports; never fails."""

import csv
import http.client
import io
import os
import random
import re
import multiprocessing
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from pathlib import Path
from urllib.parse import urlencode

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tools"))
LEARNERS = 500
CLASS, CLIENTS = 400, 4         # the class of the side by side runs, its clients
BIG = 10000                     # the large class's learners
RATE = 100
SEED = 14
TARGET = 0.100                  # s: p99 of a hand-in
KINDS = ("page", "sign-in", "handout", "hand-in")
CSRF = re.compile(r'name="csrf" value="([0-9a-f]+)"')


class Refused(Exception):
    """The server was not there: counted apart from errors."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, out, port, workers=None):
        self.out, self.port, self.workers = out, port, workers
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            [sys.executable, str(ROOT / "tools/serve"), str(self.out), "--listen",
             "127.0.0.1:%d" % self.port]
            + (["--workers", str(self.workers)] if self.workers else []),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if not self.proc.stdout.readline().startswith("serving "):
            raise SystemExit("bench: the server did not start")

    def kill_and_restart(self):
        self.proc.kill()
        self.proc.wait()
        self.start()

    def kill_a_worker(self):
        with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
            os.kill(int(f.read().split()[0]), signal.SIGKILL)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class Learner:
    """One learner's browser: a connection kept open, cookies, the last CSRF."""

    def __init__(self, run, ident, code, right):
        self.run, self.ident, self.code, self.right = run, ident, code, right
        self.conn, self.cookie, self.csrf = None, None, ""

    def request(self, kind, method, path, fields=None):
        body = urlencode(dict(fields, csrf=self.csrf)) if fields is not None else None
        for _ in range(600):            # 30 s at most without a server
            headers = {"Cookie": "starchart=%s" % self.cookie} if self.cookie else {}
            if body is not None:
                headers["Content-Type"] = "application/x-www-form-urlencoded"
            start = time.perf_counter()
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.run.port,
                                                           timeout=60)
                self.conn.request(method, path, body=body, headers=headers)
                r = self.conn.getresponse()
                data = r.read()
            except ConnectionRefusedError:
                self.conn = None
                self.run.count("refused, retried")
                time.sleep(0.05)
                continue
            except (OSError, http.client.HTTPException):
                self.conn = None            # cut by a kill: not acknowledged, retried
                self.run.count("cut, retried")
                time.sleep(0.05)
                continue
            self.run.took(kind, time.perf_counter() - start, r.status)
            for k, v in r.getheaders():
                if k.lower() == "set-cookie":
                    self.cookie = v.split(";")[0].split("=", 1)[1]
            text = data.decode("utf-8", "replace")
            m = CSRF.search(text)
            if m:
                self.csrf = m.group(1)
            return r.status, text
        self.run.count("error: no server for 30 s")
        return 599, ""

    def pause(self):
        if self.run.pauses:
            time.sleep(self.run.random(self.ident).uniform(1, 5))

    def go(self):
        self.request("page", "GET", "/")
        status, _ = self.request("sign-in", "POST", "/sign-in",
                                 {"id": self.ident, "code": self.code})
        if status != 303:
            return
        self.request("page", "GET", "/")
        self.pause()
        self.request("handout", "GET", "/handout")
        for answer in ("%s wrong one" % self.run.name, "%s wrong two" % self.run.name,
                       self.right):
            self.pause()
            status, text = self.request("hand-in", "POST", "/hand-in", {"message": answer})
            if status == 200 and 'id="result"' in text:
                self.run.acknowledged(self.ident, answer)
        if self.conn:
            self.conn.close()


class Run:
    def __init__(self, name, port, pauses, rate):
        self.name, self.port, self.pauses, self.rate = name, port, pauses, rate
        self.lock = threading.Lock()
        self.times = {k: [] for k in KINDS + ("instructor",)}
        self.counts, self.acked, self.statuses = Counter(), Counter(), Counter()
        self.rngs = {}

    def random(self, ident):
        with self.lock:
            return self.rngs.setdefault(ident, random.Random("%s %s" % (SEED, ident)))

    def took(self, kind, seconds, status):
        with self.lock:
            self.times[kind].append(seconds)
            self.statuses[status // 100] += 1
            if status >= 400:
                self.counts["error %d" % status] += 1

    def count(self, what):
        with self.lock:
            self.counts[what] += 1

    def acknowledged(self, ident, answer):
        with self.lock:
            self.acked[(ident, answer)] += 1

    def go(self, learners, middle=None, start=None):
        threads, start = [], start or time.monotonic()
        self.learners = len(learners)
        for n, (ident, code, right) in enumerate(learners):
            delay = start + n / self.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if middle and n == len(learners) // 2:
                middle()
            t = threading.Thread(target=Learner(self, ident, code, right).go, daemon=True)
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
        self.seconds = time.monotonic() - start


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def instructor(server, token):
    """A connection signed in as the instructor, and its cookie."""
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    c.request("GET", "/")
    r = c.getresponse()
    page = r.read().decode()
    cookie = r.getheader("Set-Cookie").split(";")[0]
    body = urlencode({"token": token, "csrf": CSRF.search(page).group(1)})
    c.request("POST", "/instructor/sign-in", body=body, headers={
        "Cookie": cookie, "Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    return c, r.getheader("Set-Cookie").split(";")[0]


def stored(server, token):
    """(id, answer) of every hand-in in hand-ins.csv, as the instructor gets it."""
    c, cookie = instructor(server, token)
    c.request("GET", "/instructor/hand-ins.csv", headers={"Cookie": cookie})
    data = c.getresponse().read().decode()
    c.close()
    return Counter((row["id"], row["answer"]) for row in csv.DictReader(io.StringIO(data)))


def instructor_token(out):
    from course.server import state
    return state.token(out)


def learners_of(out):
    from course.sets import serverfiles
    with open(serverfiles.path(out, serverfiles.CODES), newline="") as f:
        codes = {r["id"]: r["code"] for r in csv.DictReader(f)}
    with open(out / "answers.csv", newline="") as f:
        return [(r["id"], codes[r["id"]], r["message"]) for r in csv.DictReader(f)]


def watching(server, token, run, stop):
    """The instructor's page read every two seconds until `stop`."""
    c, cookie = instructor(server, token)
    while not stop.wait(2):
        start = time.perf_counter()
        try:
            c.request("GET", "/instructor", headers={"Cookie": cookie})
            r = c.getresponse()
            r.read()
        except (OSError, http.client.HTTPException):
            run.count("error: the instructor's page timed out or was cut")
            c.close()
            c, cookie = instructor(server, token)
            continue
        run.took("instructor", time.perf_counter() - start, r.status)
    c.close()


def one_run(made, work, name, pauses, rate, kill=False, quiet=False, watch=False):
    out = work / name
    shutil.copytree(made, out)
    server = Server(out, free_port())
    run = Run(name, server.port, pauses, rate)
    learners = learners_of(out)
    token = instructor_token(out)
    stop = threading.Event()
    watcher = threading.Thread(target=watching, args=(server, token, run, stop))
    if watch:
        watcher.start()
    try:
        run.go(learners, server.kill_and_restart if kill else None)
        stop.set()
        if watch:
            watcher.join()
        kept = stored(server, token)
    finally:
        stop.set()
        server.stop()
    lost = sum((run.acked - kept).values())
    if not quiet:
        report(run, lost)
    shutil.rmtree(out)
    return run, lost


def report(run, lost):
    total = sum(len(v) for v in run.times.values())
    print("%s: %d learners at %d/s%s: %d requests in %.1f s, %.0f requests/s"
          % (run.name, run.learners, run.rate, ", pauses 1-5 s" if run.pauses else
             ", no pauses", total, run.seconds, total / run.seconds))
    for kind in KINDS + ("instructor",) * bool(run.times.get("instructor")):
        t = run.times[kind]
        print("  %-8s %5d  p50 %6.1f ms  p99 %6.1f ms" % (
            kind, len(t), 1000 * pct(t, 50), 1000 * pct(t, 99)))
    errors = {k: v for k, v in run.counts.items() if k.startswith("error")}
    apart = {k: v for k, v in run.counts.items() if not k.startswith("error")}
    print("  errors: %s; acknowledged hand-ins %d, lost %d%s" % (
        ", ".join("%d %s" % (v, k) for k, v in sorted(errors.items())) or "none",
        sum(run.acked.values()), lost,
        "; apart: %s" % ", ".join("%d %s" % (v, k) for k, v in sorted(apart.items()))
        if apart else ""))


def make_set(work):
    roster = work / "roster.csv"
    roster.write_text("id\n" + "".join("learner-%03d\n" % i for i in range(LEARNERS)))
    from course.sets import coursekey
    key = work / "key"
    coursekey.new(key)
    made = work / "set"
    start = time.monotonic()
    subprocess.run([sys.executable, str(ROOT / "tools/handouts"), str(roster), "--key",
                    str(key), "--out", str(made)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    key.unlink()
    # A first start makes the codes; every run starts from a copy of this.
    server = Server(made, free_port())
    server.stop()
    print("course server: a set of %d learners made in %.0f s" % (
        LEARNERS, time.monotonic() - start))
    return made


def make_big_set(work, learners=BIG):
    """A class of BIG learners written as tools/handouts lays a set out, with
    stand-ins for the programs: the server serves them as it serves any."""
    import secrets
    from course.builds import standins
    start = time.monotonic()
    made = standins.write(work / "big", [("learner-%05d" % i, "") for i in range(learners)],
                          secrets.token_bytes(32), deadline="2099-01-01")
    server = Server(made, free_port())
    server.stop()
    print("course server: a set of %d learners written in %.0f s" % (
        learners, time.monotonic() - start))
    return made


def load():
    return "load average %.1f" % os.getloadavg()[0]


def clients(port, name, rate, learners, start, results):
    """One of CLIENTS processes: its share of the learners, at its share of
    the rate, its figures put on `results`."""
    run = Run(name, port, False, rate)
    run.go(learners, start=start)
    results.put((run.times, run.counts, run.acked, run.seconds))


def spread(made, work, name, rate, workers, kill=False):
    """CLASS learners arriving at `rate`, without pauses, from CLIENTS
    processes, against a server of `workers` (one killed mid-burst with
    `kill`); the run, as one_run reports it, and the acknowledged lost."""
    out = work / name
    shutil.copytree(made, out)
    server = Server(out, free_port(), workers)
    learners = learners_of(out)[:CLASS]
    token = instructor_token(out)
    forked = multiprocessing.get_context("fork")
    results, start = forked.Queue(), time.monotonic() + 0.5
    procs = [forked.Process(target=clients, args=(
        server.port, name, rate / CLIENTS, learners[i::CLIENTS],
        start + i / rate, results)) for i in range(CLIENTS)]
    try:
        for p in procs:
            p.start()
        if kill:
            time.sleep(max(0.0, start - time.monotonic()) + CLASS / rate / 2)
            server.kill_a_worker()
        got = [results.get(timeout=300) for _ in procs]
        for p in procs:
            p.join()
        kept = stored(server, token)
    finally:
        for p in procs:
            if p.is_alive():
                p.kill()
        server.stop()
    run = Run(name, server.port, False, rate)
    run.learners = len(learners)
    run.seconds = max(g[3] for g in got)
    for times, counts, acked, _ in got:
        for k, v in times.items():
            run.times[k] += v
        run.counts.update(counts)
        run.acked.update(acked)
    shutil.rmtree(out)
    return run, sum((run.acked - kept).values())


def classes(made, work):
    """The class at 100 and 200 arrivals a second, with one worker and with
    one for each CPU, side by side; then a worker killed mid-burst."""
    cores = len(os.sched_getaffinity(0))
    print("the class: %d learners without pauses, clients in %d processes (%s)"
          % (CLASS, CLIENTS, load()))
    print("  %-16s %9s  %-15s %-15s %-15s %s" % ("", "arrivals", "sign-in p50/p99",
                                               "handout p50/p99", "hand-in p50/p99",
                                               "errors, lost"))
    runs = []
    for workers in (1, cores):
        for rate in (100, 200):
            run, lost = spread(made, work, "w%d-r%d" % (workers, rate), rate, workers)
            runs.append((run, lost))
            row = ["%5.0f/%-6.0f" % (1000 * pct(run.times[k], 50),
                                     1000 * pct(run.times[k], 99))
                   for k in ("sign-in", "handout", "hand-in")]
            bad = sum(v for k, v in run.counts.items() if k.startswith("error"))
            print("  %2d worker%-6s %6d/s   %-15s %-15s %-15s %d, %d" % (
                workers, "" if workers == 1 else "s", rate, *row, bad, lost), flush=True)
    run, lost = spread(made, work, "kill-a-worker", 200, cores, kill=True)
    runs.append((run, lost))
    print("  a worker of %d killed (SIGKILL) mid-burst at 200/s: hand-in p99 %.1f ms, "
          "%d acknowledged, %d lost; %s" % (
              cores, 1000 * pct(run.times["hand-in"], 99), sum(run.acked.values()), lost,
              ", ".join("%d %s" % (v, k) for k, v in sorted(run.counts.items()))
              or "nothing retried"))
    print("  at the end: %s" % load())
    return runs


def main(argv):
    print("course server bench (%s; other work on this machine slows it)" % load())
    with tempfile.TemporaryDirectory(prefix="starchart-bench-") as work:
        work = Path(work)
        if argv == ["classes"]:         # that part alone, on a set written at once
            classes(make_big_set(work, LEARNERS), work)
            return 0
        made = make_set(work)
        runs = [one_run(made, work, "class", True, RATE),
                one_run(made, work, "rush", False, RATE)]
        runs += classes(made, work)
        best, rate, most = None, RATE, 3200
        while rate <= most:
            run, lost = one_run(made, work, "rate-%d" % rate, True, rate, quiet=True)
            p99 = pct(run.times["hand-in"], 99)
            bad = sum(v for k, v in run.counts.items() if k.startswith("error"))
            print("  at %4d/s with pauses: hand-in p99 %6.1f ms, %d errors, %d lost"
                  % (rate, 1000 * p99, bad, lost))
            if p99 >= TARGET or bad or lost:
                break
            best, rate = rate, rate * 2
        print("highest arrival rate with a hand-in's p99 under %d ms: %s" % (
            1000 * TARGET, "none of those tried" if best is None else
            "%d/s%s" % (best, " or more (the highest tried)" if best == most else "")))
        runs.append(one_run(made, work, "kill", True, RATE, kill=True))
        runs.append(one_run(make_big_set(work), work, "class of %d" % BIG, True, RATE,
                            watch=True))
    first = runs[0][0]
    ok = all(not lost and not any(k.startswith("error") for k in run.counts)
             for run, lost in runs) and pct(first.times["hand-in"], 99) < TARGET
    print("at the end: %s" % load())
    print("targets %s (no error response, nothing acknowledged lost, hand-in p99 "
          "under %d ms at %d/s with pauses)" % ("met" if ok else "NOT met",
                                               1000 * TARGET, RATE))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        sys.exit(130)
