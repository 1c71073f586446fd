"""The live checks of a set before it is kept: every learner's Linux file
under gdb (many files to one gdb), an evenly spread sample of the Windows
files under winedbg, each against the answer key as it was written,
checksums too; neither file may hold the message."""

import contextlib
import shutil
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor, as_completed

from probe import expected_report, hidden, wine

from . import descendants, private
from .courseset import sha256
from .courseset import PROGRAMS as FILES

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
    """The live checks of a run's new learners, batch by batch as they are
    packed: each batch's Linux files in a few gdb sessions of many files
    each, `jobs` at a time; the Windows sample (evenly spread over the
    whole run) under winedbg beside the next batches' builds, Wine started
    by the first of them.  stopping (an Event) ends the checks early.
    finish() waits for the Windows files and says every problem left."""

    def __init__(self, total, jobs, progress, stopping):
        self.windows = set(sample(total))       # places in the run
        self.jobs, self.progress, self.stopping = jobs, progress, stopping
        self.seen = 0                           # learners of earlier batches
        self.stack = contextlib.ExitStack()
        self.scratch = None
        self.wine = ThreadPoolExecutor(len(self.windows) or 1,
                                       thread_name_prefix="wine-check")
        self.starting = threading.Lock()
        self.pending = []                       # the Windows files' futures

    def __enter__(self):
        return self

    def __exit__(self, kind, *exc):
        try:
            if kind is None:
                self.wine.shutdown()
            else:
                self.stopping.set()
                self.wine.shutdown(wait=False, cancel_futures=True)
                drain("wine-check")
        finally:
            self.stack.close()

    def batch(self, learners, rows):
        """learners: [(id, folder)] of one batch; rows: {id: answer key
        row}.  Raises CheckFailed with every problem of the batch, and of
        the Windows files checked meanwhile."""
        first, self.seen = self.seen, self.seen + len(learners)
        for n, (ident, folder) in enumerate(learners, first):
            if n in self.windows:
                self.pending.append(self.wine.submit(
                    self.windows_one, ident, folder, rows[ident]))
        # As many sessions as cores, each of a good few files: gdb's own
        # start costs as much as checking a dozen.
        size = max(8, -(-len(learners) // self.jobs))
        chunks = [learners[i:i + size] for i in range(0, len(learners), size)]
        problems = []
        pool = ThreadPoolExecutor(self.jobs, thread_name_prefix="check")
        done = False
        try:
            for f in as_completed([pool.submit(self.linux, chunk, rows)
                                   for chunk in chunks]):
                problems += f.result()
            done = True
        finally:
            if done:
                pool.shutdown()
            else:
                self.stopping.set()
                pool.shutdown(wait=False, cancel_futures=True)
                drain("check")
        # A batch that fails says the Windows files' problems too.
        self.collect(problems, wait=bool(problems))

    def finish(self):
        """Every Windows file checked; CheckFailed with what they found."""
        self.collect([], wait=True)
        return len(self.windows)

    def collect(self, problems, wait):
        for f in list(self.pending):
            if wait or f.done():
                problems += f.result()
                self.pending.remove(f)
        if problems:
            raise CheckFailed("the live checks disagree with the answer key:\n"
                              + "\n".join("    " + p for p in sorted(problems)))

    def linux(self, chunk, rows):
        """Both files of each learner of `chunk` against the key, and the
        Linux file live, the chunk in one gdb."""
        if self.stopping.is_set():
            return []
        try:
            galaxies = hidden.linux_many([folder / "starchart" for _, folder in chunk])
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            galaxies = [e] * len(chunk)
        problems = []
        for (ident, folder), galaxy in zip(chunk, galaxies):
            row = rows[ident]
            found = files_problems(folder, row["message"]) + sums_problems(folder, row)
            if isinstance(galaxy, Exception):
                found.append("starchart: the debugger failed: %s" % last_line(galaxy))
            else:
                found += linux_problems(folder, galaxy, row["message"])
            if self.stopping.is_set():
                return []
            problems += ["%s: %s" % (ident, p) for p in found]
            self.progress.step()
        return problems

    def windows_one(self, ident, folder, row):
        if self.stopping.is_set():
            return []
        with self.starting:
            if self.scratch is None:
                try:
                    self.stack.enter_context(wine.session())
                    self.scratch = self.stack.enter_context(wine_scratch())
                except wine.WineError as e:
                    raise CheckFailed("Wine cannot start, so the Windows files "
                                      "cannot be checked: %s" % e) from None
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


def check(learners, rows, jobs, progress, stopping):
    """learners: [(id, folder)]; rows: {id: answer key row}: all checked as
    one batch.  Returns how many Windows files were checked; raises
    CheckFailed with every problem."""
    with Checks(len(learners), jobs, progress, stopping) as checks:
        checks.batch(learners, rows)
        return checks.finish()


def drain(prefix, seconds=1.5):
    """Wait a little for a pool's threads, stopping their debuggers."""
    for _ in range(int(seconds / 0.1)):
        if not any(t.name.startswith(prefix) and t.is_alive()
                   for t in threading.enumerate()):
            return
        descendants.kill()
        time.sleep(0.1)
