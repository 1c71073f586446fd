#!/usr/bin/python3
"""demo.py [DIR]: a whole course on the Canvas example, as docs/tutorial.md
walks it by hand: the key and the set, the server on a free loopback port,
four learners who fetch their pair and hand in over HTTP (right, wrong,
another learner's message, late), the hand-ins exported from the server,
the grades and the gradebook written back, the server stopped.
examples/pictures.py runs it too, and takes its pictures while it serves.

Everything goes into DIR, which it makes (mode 0700; default: a new
folder in the system's temporary folder, named at the start); it refuses
a DIR that is already there and deletes nothing.  One line per step says
where to look at its result.  Status 0: the course ran; 1: a step
failed; 2: DIR cannot be used; 128 + N: stopped by signal N (SIGINT,
SIGTERM), the server stopped first."""

import csv
import datetime
import http.client
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlencode, urlsplit
from zoneinfo import ZoneInfo

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples/canvas"
COURSE = "RE 101: Starchart"
ZONE = "Pacific/Auckland"
ASSIGNMENT = "Starchart"
WAIT = 30                       # s: for the server's first line
# The learners and what each hands in: the message a learner finds in
# their own program stands here for their work, read from the answer key.
RIGHT, WRONG, ANOTHERS, LATE = "cokafor", "mlindqvist", "rtanaka", "shaddad"


class Failed(Exception):
    pass


class Stopped(Exception):
    pass


def stopped(signum, frame):
    raise Stopped(signum)


def say(step, text):
    print("demo: %-11s %s" % (step, text), flush=True)


def shown(path, within=ROOT):
    """A path as the run's lines show it: relative to the project, or to
    the run's folder."""
    for top in (within, ROOT):
        if str(path).startswith(str(top) + "/"):
            return os.path.relpath(path, top)
    return str(path)


def run(out, command, stdout=None):
    """A command run from the project's folder as the tutorial writes it
    (kept in DIR/commands.txt), its words in DIR/log/; `command` starts
    with tools/NAME or python3."""
    with open(out / "commands.txt", "a") as f:
        f.write(" ".join(shlex.quote(shown(a) if isinstance(a, Path) else a)
                         for a in command) + "\n")
    name = command[0].split("/")[-1]
    argv = [str(ROOT / command[0]) if command[0].startswith("tools/") else sys.executable,
            *map(str, command[1:])]
    with open(out / "log" / (name + ".log"), "a") as log:
        done = subprocess.run(argv, cwd=ROOT, stdin=subprocess.DEVNULL,
                              stdout=stdout or log, stderr=log)
    if done.returncode != 0:
        raise Failed("%s failed (status %d): see %s"
                     % (command[0], done.returncode, shown(out / "log" / (name + ".log"), out)))


def tool(out, name, *args, stdout=None):
    run(out, ["tools/" + name, *args], stdout)


def table(path):
    with open(path, newline="", encoding="utf-8-sig") as f:
        return list(csv.DictReader(f))


class Browser:
    """A learner's or the instructor's browser: cookies kept, the last
    form's CSRF token taken, redirects not followed."""

    def __init__(self, port):
        self.port, self.cookies, self.csrf = port, {}, ""

    def request(self, method, path, fields=None):
        headers = {"Cookie": "; ".join("%s=%s" % kv for kv in self.cookies.items())}
        body = None
        if fields is not None:
            body = urlencode(dict(fields, csrf=self.csrf))
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        conn.request(method, path, body, headers)
        got = conn.getresponse()
        data = got.read()
        conn.close()
        for name, value in got.getheaders():
            if name.lower() == "set-cookie":
                k, _, v = value.split(";")[0].partition("=")
                self.cookies[k] = v
        m = re.search(rb'name="csrf" value="([0-9a-f]+)"', data)
        self.csrf = m.group(1).decode() if m else self.csrf
        if got.status >= 400:
            raise Failed("%s %s answered %d" % (method, path, got.status))
        return got.status, data

    def sign_in(self, path, fields):
        self.request("GET", "/")
        status, _ = self.request("POST", path, fields)
        if status != 303:
            raise Failed("%s was refused" % path)
        return self


def hand_in(port, ident, code, message):
    """A learner signs in, fetches their pair, hands in; the page's result."""
    b = Browser(port).sign_in("/sign-in", {"id": ident, "code": code})
    _, pair = b.request("GET", "/handout")
    b.request("GET", "/")
    _, page = b.request("POST", "/hand-in", {"message": message})
    m = re.search(rb'id="result" data-result="(\w+)"', page)
    late = b'id="late"' in page
    return pair, (m.group(1).decode() if m else "?") + (", marked late" if late else "")


def started(out, log):
    """The URL tools/serve printed, once it serves."""
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        m = re.search(r"^serving .* at (\S+)$", log.read_text(), re.M)
        if m:
            return m.group(1)
        time.sleep(0.1)
    raise Failed("the server did not start within %d s: see %s" % (WAIT, shown(log, out)))


def course(out, serving=None):
    today = datetime.datetime.now(ZoneInfo(ZONE)).date()
    key, sets = out / "course.key", out / "set"
    tool(out, "handouts", "--new-key", key)
    say("key", "the course key: %s (keep it offline)" % shown(key, out))

    tool(out, "handouts", EXAMPLE / "roster.csv", "--key", key, "--out", sets,
         "--course", COURSE, "--deadline", str(today + datetime.timedelta(days=7)),
         "--timezone", ZONE)
    say("set", "4 learners' pairs, the deadline a week ahead: %s (the answer key "
        "%s)" % (shown(sets / "learners", out), shown(sets / "answers.csv", out)))

    log = out / "log/serve.log"
    with open(out / "commands.txt", "a") as f:   # a free port, and two processes
        f.write("tools/serve %s --listen 127.0.0.1:0 --workers 2\n" % shlex.quote(str(sets)))
    with open(log, "a") as f:
        server = subprocess.Popen([str(ROOT / "tools/serve"), str(sets), "--listen",
                                   "127.0.0.1:0", "--workers", "2"], cwd=ROOT,
                                  stdin=subprocess.DEVNULL, stdout=f, stderr=f)
    try:
        url = started(out, log)
        say("server", "serving at %s (its log: %s; the codes: %s)"
            % (url, shown(log, out), shown(sets / "server/codes.csv", out)))
        learners(out, urlsplit(url).port, sets, today)
        if serving:
            serving(out, url, sets)
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
        try:
            status = server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            status = server.wait()
    if status != 0:
        raise Failed("the server stopped with status %d: see %s" % (status, shown(log, out)))
    say("stopped", "the server stopped; every hand-in is kept in %s"
        % shown(sets / "server", out))

    grades, book = out / "grades.csv", out / "gradebook-import.csv"
    common = [sets / "answers.csv", out / "records.zip"]
    with open(grades, "w") as f:
        tool(out, "grade", *common, stdout=f)
    rows = {r["id"]: r["correct"] for r in table(grades)}
    say("grades", "%s: %s" % (shown(grades, out), ", ".join(
        "%s %s" % (i, c or "-") for i, c in rows.items())))
    with open(book, "w") as f:
        tool(out, "grade", *common, "--gradebook", EXAMPLE / "gradebook.csv",
             "--assignment", ASSIGNMENT, stdout=f)
    say("gradebook", "%s: import it in Canvas (Grades, Import)" % shown(book, out))


def learners(out, port, sets, today):
    codes = {r["id"]: r["code"] for r in table(sets / "server/codes.csv")}
    messages = {r["id"]: r["message"] for r in table(sets / "answers.csv")}
    staff = Browser(port).sign_in("/instructor/sign-in", {
        "token": (sets / "server/instructor-token").read_text().strip()})
    staff.request("GET", "/instructor")
    own = str(today - datetime.timedelta(days=1))
    staff.request("POST", "/instructor/extension", {"id": LATE, "deadline": own})
    say("deadline", "%s has a deadline of their own, %s, passed already, so that "
        "their hand-in is late" % (LATE, own))

    fetched = out / "fetched"
    fetched.mkdir(mode=0o700)
    for ident, message, what in (
            (RIGHT, messages[RIGHT], "their message"), (WRONG, "Andromeda", "a wrong one"),
            (ANOTHERS, messages[RIGHT], "%s's message" % RIGHT),
            (LATE, messages[LATE], "their message")):
        pair, result = hand_in(port, ident, codes[ident], message)
        (fetched / (ident + ".zip")).write_bytes(pair)
        say("hand-in", "%s fetched their pair (%s) and handed in %s, %s: %s"
            % (ident, shown(fetched / (ident + ".zip"), out), what, message, result))

    downloaded = out / "downloaded"
    downloaded.mkdir(mode=0o700)
    for name in ("hand-ins.csv", "grades.csv"):
        _, data = staff.request("GET", "/instructor/" + name)
        (downloaded / name).write_bytes(data)
    say("download", "the instructor's downloads from the class page: %s"
        % shown(downloaded, out))
    records = out / "records.zip"
    tool(out, "serve", sets, "--archive", records)
    run(out, ["python3", "-m", "zipfile", "-e", records, out / "records"])
    say("records", "the course's records from the server: %s, unpacked in %s "
        "(hand-ins.csv, extensions.csv, grades.csv, ...)" % (shown(records, out),
                                                            shown(out / "records", out)))


def main(argv, serving=None):
    os.umask(0o077)             # answers, codes and hand-ins: the instructor's alone
    if len(argv) > 1 or argv[:1] and argv[0].startswith("-"):
        print("usage: examples/demo.py [DIR]", file=sys.stderr)
        return 2
    try:
        if argv:
            out = Path(argv[0]).absolute()
            out.mkdir(mode=0o700)
        else:
            out = Path(tempfile.mkdtemp(prefix="starchart-demo-"))
    except OSError as e:
        print("demo: %s: %s (give a new folder)" % (argv[0] if argv else tempfile.gettempdir(),
                                                   e.strerror), file=sys.stderr)
        return 2
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, stopped)
    (out / "log").mkdir(mode=0o700)
    say("folder", "%s/: everything of this run, each path below in it (the tools' "
        "commands in commands.txt, their words in log/)" % shown(out))
    try:
        course(out, serving)
    except (Failed, OSError, http.client.HTTPException) as e:
        print("demo: %s" % e, file=sys.stderr)
        return 1
    except Stopped as e:
        print("demo: stopped by %s; what was done is in %s"
              % (signal.Signals(e.args[0]).name, shown(out)), file=sys.stderr)
        return 128 + e.args[0]
    say("done", "the course ran; docs/tutorial.md walks it by hand")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
