"""The live checks of a set before it is kept: every learner's Linux file
under gdb (many files to one gdb), an evenly spread sample of the Windows
files under winedbg, each against the answer key as it was written,
checksums too; neither file may hold the message."""

import contextlib
import shutil
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from probe import expected_report, hidden, wine

from . import descendants

from .. import private
from ..errors import settled
from ..sets.courseset import sha256
from ..sets.courseset import PROGRAMS as FILES

WINDOWS_SAMPLE = 4              # learners whose .exe is checked under winedbg
SCRATCH = "handouts-"           # private folders on Wine's C: drive


class CheckFailed(Exception):
    pass


def sample(count, size=WINDOWS_SAMPLE):
    """Evenly spread indices, the first and the last among them."""
    if count <= size:
        return list(range(count))
    return sorted({round(i * (count - 1) / (size - 1)) for i in range(size)})


@contextlib.contextmanager
def wine_scratch():
    """A private folder on Wine's C: drive for the learners' .exe files
    that Wine must see, removed however the run ends (one a run killed
    outright left goes first)."""
    wine.drive_c().mkdir(parents=True, exist_ok=True)
    private.sweep(wine.drive_c(), SCRATCH)
    scratch = private.Folder(wine.drive_c(), SCRATCH)
    try:
        yield scratch.path
    finally:
        scratch.remove()


def files_problems(folder, text):
    """The message must not stand in either file, in any common encoding."""
    problems = []
    for name in FILES:
        data = (folder / name).read_bytes()
        for encoding in ("ascii", "utf-16-le", "utf-16-be"):
            if text.encode(encoding) in data:
                problems.append("%s holds the message (%s)" % (name, encoding))
    return problems


def linux_problems(folder, galaxy, text):
    problems = hidden.problems(galaxy, text)
    if galaxy["report"] != expected_report(folder / FILES[0]):
        problems.append("the report differs from the expected one")
    if galaxy["exit"] != 0 or galaxy["stderr"]:
        problems.append("exit status %d, standard error %r"
                        % (galaxy["exit"], galaxy["stderr"]))
    return ["starchart: " + p for p in problems]


def sums_problems(folder, row):
    return ["%s: not the file the answer key lists" % name
            for name, column in zip(FILES, ("sha256_linux", "sha256_windows"))
            if sha256(folder / name) != row[column]]


class Checks:
    """The live checks of a run's new learners, as they are packed: the
    Linux files in gdb sessions of `size` files each (fewer at a batch's
    end), `jobs` at a time; the Windows sample (evenly spread over the
    whole run) under winedbg once its batch is built, Wine started by the
    first of them.
    stopping (an Event) ends the checks early.  began(), when given, is
    told as the first session starts.  Each batch's end() gives what
    wait() waits for; finish() waits for every check, the Windows files
    too, and says every problem left."""

    def __init__(self, total, jobs, size, progress, stopping, began=None):
        self.windows = set(sample(total))       # places in the run
        self.jobs, self.size, self.progress = jobs, size, progress
        self.stopping, self.began = stopping, began
        self.stack = contextlib.ExitStack()
        self.scratch = None
        self.lock = threading.Lock()
        self.chunk, self.batch = [], []         # not yet in a session; this batch's
        self.samples = []                       # this batch's Windows files
        self.pool = ThreadPoolExecutor(jobs, thread_name_prefix="check")
        self.wine = ThreadPoolExecutor(len(self.windows) or 1,
                                       thread_name_prefix="wine-check")
        self.starting = threading.Lock()
        self.pending = []                       # the Windows files' futures
        self.first = self.last = None           # when the checks began, ended

    def __enter__(self):
        return self

    def __exit__(self, kind, *exc):
        try:
            if kind is None:
                self.pool.shutdown()
                self.wine.shutdown()
            else:
                self.stopping.set()
                for pool in (self.pool, self.wine):
                    pool.shutdown(wait=False, cancel_futures=True)
                drain("check")
                drain("wine-check")
        finally:
            if kind is None:
                self.stack.close()
            else:               # Wine's processes killed, not asked to end
                self.stack.__exit__(kind, *exc)

    def add(self, place, ident, folder, row):
        """The learner at `place` in the run is packed in `folder`, with
        its answer key row: checked with the next few."""
        with self.lock:
            if place in self.windows:
                self.samples.append((ident, folder, row))
            self.chunk.append((ident, folder, row))
            if len(self.chunk) >= self.size:
                self.submit()

    def submit(self):
        chunk, self.chunk = self.chunk, []
        self.batch.append(self.pool.submit(self.linux, chunk))

    def end(self):
        """The batch's last learner is added: its checks, for wait().  Its
        Windows files go to winedbg now, beside the next batch's build:
        Wine starts once the first batch is built, and a signal while a
        batch builds never meets Wine half started."""
        with self.lock:
            if self.chunk:
                self.submit()
            batch, self.batch = self.batch, []
            samples, self.samples = self.samples, []
        self.pending += [self.wine.submit(self.windows_one, *s) for s in samples]
        return batch

    def wait(self, batch):
        """A batch's checks done: CheckFailed with every problem, and those
        of the Windows files checked meanwhile."""
        problems = []
        try:
            for f in batch:
                problems += settled(f).result()
        except BaseException:
            self.stopping.set()
            raise
        # A batch that fails says the Windows files' problems too.
        self.collect(problems, wait=bool(problems))

    def finish(self):
        """Every Windows file checked; CheckFailed with what they found."""
        self.collect([], wait=True)
        return len(self.windows)

    def collect(self, problems, wait):
        for f in list(self.pending):
            if wait or f.done():
                problems += settled(f).result()
                self.pending.remove(f)
        if problems:
            raise CheckFailed("the live checks disagree with the answer key:\n"
                              + "\n".join("    " + p for p in sorted(problems)))

    def seconds(self):
        """How long the checks took, from the first session's start."""
        return (self.last or time.monotonic()) - self.first if self.first else 0.0

    def linux(self, chunk):
        """Both files of each learner of `chunk` ([(id, folder, row)])
        against the key, and the Linux file live, the chunk in one gdb."""
        if self.stopping.is_set():
            return []
        with self.lock:
            first, self.first = self.first is None, self.first or time.monotonic()
        if first and self.began:
            self.began()
        try:
            galaxies = hidden.linux_many([folder / FILES[0] for _, folder, _ in chunk])
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            galaxies = [e] * len(chunk)
        problems = []
        for (ident, folder, row), galaxy in zip(chunk, galaxies):
            found = files_problems(folder, row["message"]) + sums_problems(folder, row)
            if isinstance(galaxy, Exception):
                found.append("starchart: the debugger failed: %s" % last_line(galaxy))
            else:
                found += linux_problems(folder, galaxy, row["message"])
            if self.stopping.is_set():
                return []
            problems += ["%s: %s" % (ident, p) for p in found]
            self.progress.step()
        self.last = max(self.last or 0, time.monotonic())
        return problems

    def start_wine(self):
        """Wine's session and the run's folder on its C: drive, once."""
        with self.starting:
            if self.scratch is None and not self.stopping.is_set():
                try:
                    self.stack.enter_context(wine.session())
                    self.scratch = self.stack.enter_context(wine_scratch())
                except wine.WineError as e:
                    raise CheckFailed("Wine cannot start, so the Windows files "
                                      "cannot be checked: %s" % e) from None

    def windows_one(self, ident, folder, row):
        if self.stopping.is_set():
            return []
        self.start_wine()
        if self.scratch is None:        # stopped meanwhile
            return []
        # Wine sees the learner's file in a folder of this run's.
        exe = self.scratch / ident.encode("utf-8").hex()[:32] / FILES[1]
        exe.parent.mkdir(mode=0o700)
        shutil.copyfile(folder / FILES[1], exe)
        try:
            found = hidden.problems(hidden.windows(exe), row["message"])
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            found = [] if self.stopping.is_set() else [
                "the debugger failed: %s" % last_line(e)]
        return ["%s: starchart.exe: %s" % (ident, p) for p in found]


def last_line(error):
    """What a debugger's failure comes to, in one line: the last words of
    the traceback it carries, or its first line."""
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    ends = [line for line in lines if not line.startswith(("File ", "Traceback"))]
    return (ends[0] if ends else lines[0] if lines else type(error).__name__)[:200]


def drain(prefix, seconds=1.5):
    """Wait a little for a pool's threads, stopping their debuggers."""
    for _ in range(int(seconds / 0.1)):
        if not any(t.name.startswith(prefix) and t.is_alive()
                   for t in threading.enumerate()):
            return
        descendants.kill()
        time.sleep(0.1)
