"""The course's sets as the handouts tests make and take them apart: keys,
rosters, tools/handouts run (in-process unless the test gives it an
environment of its own, or held at a stage to be signalled there), and what
a run may leave behind."""

import contextlib
import csv
import fcntl
import os
import shutil
import subprocess
import sys
from pathlib import Path

from course.private import held
from course.builds import standins
from probe import ROOT
from support.keys import KEY, key_file
from support.rosters import SMALL_ROSTER, roster_of
from support.tools import FAR_ZONE, HANDOUTS, machine_zone, run_tool, tool_process

HELD = ROOT / "tests/held-handouts"      # a stage held, to signal it there
# The date make gave dist/, as make recorded it for the link.
EPOCH_FILE = ROOT / "build/windows/source-date-epoch"


def handouts(*args, env=None, cwd=None, timeout=240, umask=0o022):
    """tools/handouts with ARGS, as subprocess.run gives a run (returncode,
    stdout, stderr): in this process, or as a process of its own when the
    test gives it an environment.  A run that builds a few learners and
    checks them under gdb and winedbg takes seconds, a refused one less
    than one.  On a loaded two-core machine, with Wine's server started
    afresh behind the other workers' sessions, one such run was seen past
    120 s: 240 s is the room."""
    if env is None:
        return run_tool("handouts", *args, status=None, cwd=cwd, umask=umask)
    return tool_process("handouts", *args, status=None, env=env, cwd=cwd, timeout=timeout,
                        umask=umask)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def tree(out):
    """Every file of a folder: relative path -> bytes; but a set's .seal,
    the inodes and times of its files on this machine."""
    return {str(p.relative_to(out)): p.read_bytes()
            for p in sorted(out.rglob("*")) if p.is_file() and p.name != ".seal"}


def course_dir(tmp_path, ids=("a1", "b2"), key=KEY):
    """A roster of `ids` and a course key in tmp_path: their paths."""
    (tmp_path / "roster.csv").write_text(roster_of(*ids))
    return tmp_path / "roster.csv", key_file(tmp_path / "key", key)


# A test that kills a run outright leaves its tree full on purpose until
# its next run clears it; it holds this lock meanwhile, and the search for
# remnants waits for it.
KILLING = ROOT / "build/killed-run-test.lock"


@contextlib.contextmanager
def lock(path, how):
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, how)
        yield
    finally:
        os.close(fd)


def learner_remnants():
    """Anything of a learner in the project's build trees or Wine prefix
    that no running run holds."""
    work = ROOT / "build/handouts"
    found = []
    with lock(KILLING, fcntl.LOCK_SH):
        for tree in work.glob("tree-*.lock"):
            if not held(tree):
                found += list(work.glob(tree.stem + "/keys")) + list(
                    work.glob(tree.stem + "/*/CMakeFiles/learner-*.dir"))
    found += [p for p in (ROOT / "build/wine/drive_c").glob("handouts-*")
              if not held(p / ".lock")]
    return found


def once(tmp_path_factory, name, make):
    """The folder NAME, filled by make(folder) once for the whole test
    session, by whichever of its workers asks first, the others waiting
    for it: for a costly set that tests only read, or copy to change.  A
    make that fails is tried again by the next to ask."""
    top = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        top = top.parent                # the session's, above its workers'
    folder, done = top / ("once-" + name), top / ("once-%s.done" % name)
    with lock(top / ("once-%s.lock" % name), fcntl.LOCK_EX):
        if not done.exists():
            if folder.exists():
                shutil.rmtree(folder)
            folder.mkdir()
            make(folder)
            done.touch()
    return folder


EXPORTS = ROOT / "tests/exports"
# Each platform's export as downloaded, run end to end as a course's roster
# (test_course); the rosters' tests take the sets made of them too.
PLATFORMS = {
    "canvas": "canvas.csv", "moodle-grades": "moodle-grades.csv",
    "moodle-worksheet": "moodle-worksheet.csv",
    "moodle-participants": "moodle-participants.csv", "blackboard": "blackboard-gc.xls",
    "blackboard-ultra": "blackboard-ultra.csv", "brightspace": "brightspace.csv",
    "brightspace-sections": "brightspace-sections.csv",
    "brightspace-classlist": "brightspace-classlist.csv",
    "blackboard-ultra-full": "blackboard-ultra-full.csv", "teams": "teams-grades.csv",
    "google": "google-classroom.csv", "github": "github-roster.csv", "plain": "plain.csv",
    "canvas-names": "canvas-names.csv", "sakai-gradebook": "sakai-gradebook.csv",
    "schoology": "schoology-gradebook.csv", "openedx-profile": "openedx-profile.csv",
    "openedx-grades": "openedx-grades.csv", "registrar": "registrar-list.csv",
}
# What tools/handouts is told of an export beyond its file.
ROSTER_OPTIONS = {"registrar": ("--id-column", "Matrikelnummer")}
COURSE_RECORD = ("--deadline", "2099-03-01T23:59", "--timezone", "America/Los_Angeles")


def platform_set(tmp_path_factory, key, platform, export=None):
    """The set tools/handouts makes of PLATFORM's export (EXPORTS, or the
    file `export`) with the course key `key`, for the course "RE 101 on
    PLATFORM", the machine's zone far from UTC and from the course's:
    made once, with what the run said in its folder's said.txt."""
    def make(where):
        with machine_zone(FAR_ZONE):
            made = run_tool("handouts", export or EXPORTS / PLATFORMS[platform], "--key", key,
                            *ROSTER_OPTIONS.get(platform, ()),
                            "--out", where / "set", *COURSE_RECORD,
                            "--course", "RE 101 on %s" % platform)
        (where / "said.txt").write_text(made.stdout)
    return once(tmp_path_factory, "platform-" + platform, make)


def write_set(out, roster=SMALL_ROSTER, key=KEY, **record):
    """A small set in `out` of `roster` ((id, email), ...), written with
    stand-ins for the programs (course.builds.standins: its keywords), for
    the server's and the grader's tests, which need no compiler."""
    return standins.write(out, roster, key, **record)


def copy_set(made, out):
    """A copy in `out` of the set `made`, as a run would have left it there:
    its files as they are, its seal made anew for the copies."""
    from course.builds import placing
    shutil.copytree(made, out, symlinks=True)
    placing.seal(out)
    return out


def spawn(args, pause=None, until=None, env=None):
    """tools/handouts running, with a stage held, once it has said `until`."""
    env = dict(env or os.environ)
    tool = [HELD, pause] if pause else [HANDOUTS]
    proc = subprocess.Popen([sys.executable, *map(str, tool), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)
    until = until or "paused in " + pause.split(":")[0]
    for line in proc.stdout:
        if until in line:
            break
    return proc


def survivors(tmp_path):
    """Processes still alive that a run started with STARCHART_TEST_RUN=
    tmp_path in its environment left: its compilers carry it."""
    mark = b"STARCHART_TEST_RUN=" + os.fsencode(tmp_path)
    found = []
    for proc in Path("/proc").iterdir():
        try:
            stat = (proc / "stat").read_bytes()
            alive = stat[stat.rindex(b")") + 2:][:1] != b"Z"
            if alive and mark in (proc / "environ").read_bytes().split(b"\0"):
                found.append((proc / "cmdline").read_bytes().replace(b"\0", b" ")[:80])
        except (OSError, ValueError):
            continue
    return found


def in_process(*args):
    """tools/handouts run in this process, so that a test can put a fault
    into it (monkeypatch): its status and standard error (its standard
    output kept in in_process.out)."""
    ran = run_tool("handouts", *args, status=None)
    in_process.out = ran.stdout
    return ran.returncode, ran.stderr


def dist_epoch():
    """SOURCE_DATE_EPOCH of the build that made dist/."""
    return EPOCH_FILE.read_text().strip()
