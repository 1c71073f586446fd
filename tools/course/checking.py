"""The live checks of a set before it is kept: every learner's Linux file
under gdb, an evenly spread sample of the Windows files under winedbg, each
against the answer key as it was written, checksums too; neither file may
hold the message."""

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


def linux_problems(folder, text):
    galaxy = hidden.linux(folder / "starchart")
    problems = hidden.problems(galaxy, text)
    if galaxy["report"] != expected_report(folder / "starchart"):
        problems.append("the report differs from the expected one")
    if galaxy["exit"] != 0 or galaxy["stderr"]:
        problems.append("exit status %d, standard error %r"
                        % (galaxy["exit"], galaxy["stderr"]))
    return ["starchart: " + p for p in problems]


def sums_problems(folder, row):
    return ["%s: not the file the answer key lists" % name
            for name, column in zip(FILES, ("sha256_linux", "sha256_windows"))
            if sha256(folder / name) != row[column]]


def check(learners, rows, jobs, progress, stopping):
    """learners: [(id, folder)]; rows: {id: answer key row}.  Returns how
    many Windows files were checked; raises CheckFailed with every problem.
    stopping (an Event) ends the checks early."""
    windows = {learners[i][0] for i in sample(len(learners))}
    problems = []

    def one(ident, folder, scratch):
        if stopping.is_set():
            return []
        row, text = rows[ident], rows[ident]["message"]
        try:
            found = files_problems(folder, text) + sums_problems(folder, row)
            found += linux_problems(folder, text)
            if ident in windows and not stopping.is_set():
                # Wine sees the learner's file in a folder of this run's.
                exe = scratch / ident.encode("utf-8").hex()[:32] / "starchart.exe"
                exe.parent.mkdir(mode=0o700)
                shutil.copyfile(folder / "starchart.exe", exe)
                found += ["starchart.exe: " + p for p in
                          hidden.problems(hidden.windows(exe), text)]
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            found = [] if stopping.is_set() else ["the debugger failed: %s" % e]
        progress.step()
        return ["%s: %s" % (ident, p) for p in found]

    try:
        with wine.session(), wine_scratch() as scratch:
            pool = ThreadPoolExecutor(jobs, thread_name_prefix="check")
            done = False
            try:
                futures = [pool.submit(one, ident, folder, scratch)
                           for ident, folder in learners]
                for f in as_completed(futures):
                    problems += f.result()
                done = True
            finally:
                if done:
                    pool.shutdown()
                else:
                    stopping.set()
                    pool.shutdown(wait=False, cancel_futures=True)
                    drain("check")
    except wine.WineError as e:
        raise CheckFailed("Wine cannot start, so the Windows files cannot be "
                          "checked: %s" % e) from None
    if problems:
        raise CheckFailed("the live checks disagree with the answer key:\n"
                          + "\n".join("    " + p for p in sorted(problems)))
    return len(windows)


def drain(prefix, seconds=1.5):
    """Wait a little for a pool's threads, stopping their debuggers."""
    for _ in range(int(seconds / 0.1)):
        if not any(t.name.startswith(prefix) and t.is_alive()
                   for t in threading.enumerate()):
            return
        descendants.kill()
        time.sleep(0.1)
