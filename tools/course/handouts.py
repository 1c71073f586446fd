"""A course's handouts: for each learner of a roster, a pair of files with
a hidden message of the learner's own, derived from the course key; an
answer key beside them; every pair checked live before the set is kept."""

import argparse
import fcntl
import hashlib
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path

from probe import ROOT, expected_report, hidden, wine

from . import message, table
from .table import Refused

KEY_BYTES = 32
FILES = ("starchart", "starchart.exe")
ANSWERS = "answers.csv"
ANSWERS_HEADER = ["id", "message", "sha256_linux", "sha256_windows"]
WINDOWS_SAMPLE = 4              # learners whose .exe is checked under winedbg
# The learners' builds: a CMake build tree for each platform, kept from run
# to run like dist/'s, and the learners' tables while a run lasts.
WORK = ROOT / "build" / "handouts"
LOG = ROOT / "build" / "handouts.log"
ZIP_TIME = (1980, 1, 1, 0, 0, 0)

TASK = """\
starchart: a reverse-engineering exercise
Learner: {id}

These two programs are yours alone:

    starchart       Linux, 32-bit x86
    starchart.exe   Windows, 32-bit x86, console

Each prints a "GALAXY DATABASE" of five galaxies.  Each also holds a
sixth, hidden galaxy that its report never shows.  Find it, in both
files: its name, its distance from Earth, whether it is inhabited, and
the message that it carries.

Running them

    Linux:    ./starchart
              (if unzipping lost its mode: chmod +x starchart)
              On 64-bit Debian or Ubuntu it needs the 32-bit C library:
                  sudo dpkg --add-architecture i386
                  sudo apt-get update
                  sudo apt-get install libc6:i386
    Windows:  starchart.exe, in a console (cmd or PowerShell)
              or under Wine on Linux: wine starchart.exe

Checking them

    Your files' SHA-256 checksums, also in SHA256SUMS
    (on Linux: sha256sum -c SHA256SUMS):

{sums}
Handing in

    Hand in the hidden message exactly as you find it (20 characters,
    case as it stands), with your id, {id}, the way your course asks.
    The message is yours alone: nobody else's files carry it.
"""


def say(text):
    print("handouts: " + text, flush=True)


class Progress:
    """'verb n of total' on a terminal, rewritten in place."""

    def __init__(self, verb, total):
        self.verb, self.total, self.done = verb, total, 0
        self.live = sys.stdout.isatty()
        self.lock = threading.Lock()
        self.show()

    def show(self):
        if self.live:
            print("\rhandouts: %s %d of %d" % (self.verb, self.done, self.total),
                  end="", flush=True)

    def step(self):
        with self.lock:
            self.done += 1
            self.show()

    def end(self):
        if self.live:
            print("\r\033[K", end="", flush=True)


class Failed(Exception):
    """A run that built or checked something wrong."""


# --- the key ---

def new_key(path):
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:
        raise Refused("%s exists: a new key would not match the handouts "
                      "already made with it" % path) from None
    except OSError as e:
        raise Refused("%s: %s" % (path, e.strerror)) from None
    with os.fdopen(fd, "wb") as f:
        os.fchmod(f.fileno(), 0o600)
        f.write(secrets.token_bytes(KEY_BYTES))
    say("wrote a new course key to %s (mode 0600): keep it safe and keep it; "
        "every answer comes from it" % path)


def read_key(path):
    try:
        with open(path, "rb") as f:
            key = f.read(KEY_BYTES + 1)
    except FileNotFoundError:
        raise Refused("no key file %s: make the course's key once, with "
                      "--new-key, and keep it" % path) from None
    except OSError as e:
        raise Refused("%s: %s" % (path, e.strerror)) from None
    if len(key) != KEY_BYTES:
        raise Refused("%s is not a course key (%d bytes from --new-key)"
                      % (path, KEY_BYTES))
    return key


# --- the roster ---

def read_roster(path):
    rows = table.read(path, ["id"])
    problems, first = [], {}
    for line, row in rows:
        ident = row["id"]
        why = table.folder_problem(ident)
        if why:
            problems.append("%s: line %d: id %r %s" % (path, line, ident, why))
        elif ident in first:
            problems.append("%s: line %d: id %r is on line %d already"
                            % (path, line, ident, first[ident]))
        else:
            first[ident] = line
    # Each id names a folder and a zip beside the answer key.
    names = {ANSWERS: None}
    for ident, line in first.items():
        for name in (ident, ident + ".zip"):
            if name in names and names[name] != ident:
                problems.append("%s: line %d: id %r clashes with %s"
                                % (path, line, ident,
                                   "the answer key" if names[name] is None
                                   else "id %r" % names[name]))
            names.setdefault(name, ident)
    if problems:
        raise Refused("\n".join(problems))
    if not first:
        raise Refused("%s: no learners" % path)
    return list(first)


# --- building ---

def source_date():
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return os.environ["SOURCE_DATE_EPOCH"]
    proc = subprocess.run([str(ROOT / "tools/source-date")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, check=False)
    if proc.returncode:
        raise Refused(proc.stderr.strip())
    return proc.stdout.strip()


LINKED = re.compile(r"Linking CXX executable .*keys/(\d+)/starchart(\.exe)?\"?$")


def build(count, jobs, env, children, built):
    """Both platforms' programs for every learner, with the presets of
    dist/: all of a platform in one CMake build, the two side by side.
    built(n) is called as learner n's pair is linked."""
    logs = {p: WORK / ("%s.log" % p) for p in ("linux", "windows")}
    linked = [set() for _ in range(count)]
    progress = Progress("built", count)
    lock = threading.Lock()

    def platform(preset):
        with open(logs[preset], "w", encoding="utf-8") as log:
            for cmd in (["cmake", "--preset", preset, "-G", "Ninja",
                         "-B", str(WORK / preset),
                         "-DSTARCHART_LEARNERS=%s" % (WORK / "learners.txt")],
                        ["cmake", "--build", str(WORK / preset), "-j", str(jobs)]):
                log.write("$ %s\n" % " ".join(cmd))
                log.flush()
                proc = subprocess.Popen(cmd, cwd=ROOT, env=env,
                                        encoding="utf-8", errors="replace",
                                        stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
                children.append(proc)
                for line in proc.stdout:
                    log.write(line)
                    m = LINKED.search(line.rstrip())
                    if m:
                        with lock:
                            both = linked[int(m.group(1)) - 1]
                            both.add(m.group(2) or "")
                            if len(both) == 2:
                                progress.step()
                                built(int(m.group(1)) - 1)
                if proc.wait():
                    return False
        return True

    with ThreadPoolExecutor(2) as pool:
        ok = all(list(pool.map(platform, logs)))
    progress.end()
    with open(LOG, "w", encoding="utf-8") as out:
        for log in logs.values():
            out.write(log.read_text(encoding="utf-8"))
    if not ok:
        tail = LOG.read_text(encoding="utf-8").splitlines()[-15:]
        raise Failed("the build failed; the last lines of its log, %s:\n%s"
                     % (LOG, "\n".join("    " + t for t in tail)))


# --- packing ---

def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def pack(staging, ident, built):
    """DIR/<id>/ and DIR/<id>.zip; returns the two checksums."""
    folder = staging / ident
    folder.mkdir()
    sums = []
    for name in FILES:
        shutil.copyfile(built / name, folder / name)
        os.chmod(folder / name, 0o755)
        sums.append("%s  %s\n" % (sha256(folder / name), name))
    (folder / "SHA256SUMS").write_text("".join(sums))
    (folder / "TASK.txt").write_text(TASK.format(
        id=ident, sums="".join("    " + s for s in sums)), encoding="utf-8")
    with zipfile.ZipFile(staging / (ident + ".zip"), "w") as z:
        for name, mode in (("starchart", 0o755), ("starchart.exe", 0o755),
                           ("SHA256SUMS", 0o644), ("TASK.txt", 0o644)):
            info = zipfile.ZipInfo("%s/%s" % (ident, name), ZIP_TIME)
            info.create_system = 3
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, (folder / name).read_bytes(), compresslevel=6)
    return [s.split()[0] for s in sums]


def write_answers(path, rows):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w", newline="", encoding="utf-8") as f:
        os.fchmod(f.fileno(), 0o600)
        table.write(rows, f, ANSWERS_HEADER)


# --- checking ---

def sample(count, size=WINDOWS_SAMPLE):
    """Evenly spread indices, the first and the last among them."""
    if count <= size:
        return list(range(count))
    return sorted({round(i * (count - 1) / (size - 1)) for i in range(size)})


def check_files(folder, text):
    """The message must not stand in either file, in any common encoding."""
    problems = []
    for name in FILES:
        data = (folder / name).read_bytes()
        for encoding in ("ascii", "utf-16-le", "utf-16-be"):
            if text.encode(encoding) in data:
                problems.append("%s holds the message (%s)" % (name, encoding))
    return problems


def check_linux(folder, text):
    galaxy = hidden.linux(folder / "starchart")
    problems = hidden.problems(galaxy, text)
    if galaxy["report"] != expected_report(folder / "starchart"):
        problems.append("the report differs from the expected one")
    if galaxy["exit"] != 0 or galaxy["stderr"]:
        problems.append("exit status %d, standard error %r"
                        % (galaxy["exit"], galaxy["stderr"]))
    return ["starchart: " + p for p in problems]


def check_windows(folder, text):
    return ["starchart.exe: " + p
            for p in hidden.problems(hidden.windows(folder / "starchart.exe"), text)]


def check(staging, ids, jobs):
    """Every Linux file under gdb, a sample of the Windows files under
    winedbg, each against the answer key as it was written."""
    key = {row["id"]: row for _, row in table.read(staging / ANSWERS,
                                                    ANSWERS_HEADER)}
    windows = {ids[i] for i in sample(len(ids))}
    progress = Progress("checked", len(ids))
    problems = [] if list(key) == ids else ["the answer key's ids are not the roster's"]

    def one(ident):
        row, folder = key[ident], staging / ident
        text = row["message"]
        try:
            found = check_files(folder, text) + check_linux(folder, text)
            for name, column in zip(FILES, ("sha256_linux", "sha256_windows")):
                if sha256(folder / name) != row[column]:
                    found.append("%s: not the file the answer key lists" % name)
            if ident in windows:
                found += check_windows(folder, text)
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            found = ["the debugger failed: %s" % e]
        progress.step()
        return ["%s: %s" % (ident, p) for p in found]

    try:
        with wine.session(), ThreadPoolExecutor(jobs) as pool:
            futures = [pool.submit(one, ident) for ident in ids if ident in key]
            for f in as_completed(futures):
                problems += f.result()
    except wine.WineError as e:
        raise Failed("Wine cannot start, so the Windows files cannot be "
                     "checked: %s" % e) from None
    progress.end()
    if problems:
        raise Failed("the live checks disagree with the answer key:\n"
                     + "\n".join("    " + p for p in sorted(problems)))
    return len(windows)


# --- the run ---

def replaceable(out):
    """An existing DIR is replaced only when it is a set of handouts (or
    empty), so that --force cannot take any other folder with it."""
    return out.is_dir() and ((out / ANSWERS).is_file() or not any(out.iterdir()))


def generate(roster, key_path, out, force=False, jobs=None, say=say):
    """Make the set; returns its timings."""
    out = Path(out)
    ids = read_roster(roster)
    key = read_key(key_path)
    if out.exists() or out.is_symlink():
        if not force:
            raise Refused("%s exists; --force replaces it" % out)
        if not replaceable(out):
            raise Refused("%s is not a set of handouts (no %s); not replacing it"
                          % (out, ANSWERS))
    jobs = jobs or len(os.sched_getaffinity(0))
    env = dict(os.environ, SOURCE_DATE_EPOCH=source_date())
    timings = {}

    say("deriving %d messages from %s" % (len(ids), key_path))
    messages = message.derive_all(key, ids)

    out.parent.mkdir(parents=True, exist_ok=True)
    WORK.mkdir(parents=True, exist_ok=True)
    lock = open(WORK / "lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise Refused("another run of handouts is using %s" % WORK) from None
    forget_learners()
    staging = Path(tempfile.mkdtemp(prefix=".%s." % out.name, dir=out.parent))
    children = []
    try:
        start = time.monotonic()
        folders = []
        for n, ident in enumerate(ids, 1):
            folder = WORK / "keys" / str(n)
            folder.mkdir(parents=True)
            (folder / "message_key.h").write_text(message.header(messages[ident][1]))
            folders.append(folder)
        (WORK / "learners.txt").write_text("".join("%s\n" % f for f in folders),
                                           encoding="utf-8")
        os.chmod(staging, 0o777 & ~_umask())
        say("building %d learners' pairs on %d cores" % (len(ids), jobs))
        # Each pair is packed as soon as the build says it is linked, and
        # any that it did not name once the build is through.
        with ThreadPoolExecutor(jobs) as packers:
            packed = {}

            def pack_one(n):
                if n not in packed:
                    packed[n] = packers.submit(pack, staging, ids[n], folders[n])
                return packed[n]

            build(len(ids), jobs, env, children, pack_one)
            rows = [[ident, messages[ident][0], *pack_one(n).result()]
                    for n, ident in enumerate(ids)]
        write_answers(staging / ANSWERS, rows)
        forget_learners()
        timings["build"] = time.monotonic() - start

        say("checking every pair live (gdb; winedbg for %d)"
            % len(sample(len(ids))))
        start = time.monotonic()
        timings["windows"] = check(staging, ids, jobs)
        timings["gdb"] = len(ids)
        timings["check"] = time.monotonic() - start

        if out.exists() or out.is_symlink():
            trash = Path(tempfile.mkdtemp(prefix=".%s.old." % out.name,
                                          dir=out.parent))
            os.rename(out, trash / "set")
            os.rename(staging, out)
            shutil.rmtree(trash)
        else:
            os.rename(staging, out)
    finally:
        for proc in children:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        forget_learners()
        shutil.rmtree(staging, ignore_errors=True)
        lock.close()
    timings["learners"] = len(ids)
    return timings


def forget_learners():
    """Nothing of a learner outlives a run in the build trees: not the
    tables, not the programs, not the objects compiled from the tables."""
    shutil.rmtree(WORK / "keys", ignore_errors=True)
    for objects in WORK.glob("*/CMakeFiles/learner-*.dir"):
        shutil.rmtree(objects, ignore_errors=True)


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _terminate(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="handouts",
        description="Make a course's handouts: a pair of its own for each "
                    "learner of ROSTER, with its answer key.")
    parser.add_argument("roster", nargs="?", metavar="ROSTER",
                        help="CSV with a header row and an id column")
    parser.add_argument("--key", metavar="FILE", help="the course key")
    parser.add_argument("--out", metavar="DIR", default="handouts",
                        help="where the set goes (default: handouts)")
    parser.add_argument("--force", action="store_true",
                        help="replace an existing set in DIR")
    parser.add_argument("--new-key", metavar="FILE",
                        help="write a new course key to FILE and stop")
    args = parser.parse_args(argv)
    signal.signal(signal.SIGTERM, _terminate)
    try:
        if args.new_key:
            if args.roster or args.key:
                parser.error("--new-key takes no roster and no --key")
            new_key(args.new_key)
            return 0
        if not args.roster or not args.key:
            parser.error("a ROSTER and --key FILE are needed")
        start = time.monotonic()
        t = generate(args.roster, args.key, args.out, args.force)
        say("%d learners in %s/ in %.1f s (built and packed in %.1f s; "
            "live checks %.1f s: %d under gdb, %d under winedbg)"
            % (t["learners"], args.out.rstrip("/"), time.monotonic() - start,
               t["build"], t["check"], t["gdb"], t["windows"]))
        return 0
    except Refused as e:
        print("handouts: %s" % str(e).replace("\n", "\nhandouts: "),
              file=sys.stderr)
        return 2
    except Failed as e:
        print("handouts: %s" % e, file=sys.stderr)
        print("handouts: nothing was written", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\nhandouts: interrupted; nothing was written", file=sys.stderr)
        return 130
