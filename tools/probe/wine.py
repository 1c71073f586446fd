"""Wine for the Windows handout: an environment made for it, one wineserver
shared by every session on the prefix, and programs given to Wine by a path
of its own C: drive, so that nothing depends on where the clone or TMPDIR is
or what characters they hold.

Sessions share the prefix's wineserver through a lock file in the prefix:
each session holds it shared while it lasts, and whichever session finds
itself alone on the way out (the lock taken exclusively) stops the server,
and only when a session started it.  Several test workers, tools/handouts
and tools/reveal may run at once; none stops a server another still uses,
nor one that someone else started."""

import fcntl
import hashlib
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

TIMEOUT = 300           # the first start creates the prefix

# What Wine is given of the caller's environment: where programs are, whose
# home and name, and the locale, with which Wine reads its prefix's path.
# Nothing else: with TMPDIR set and no /run/user/UID, Debian 13's wineserver
# aborts; XDG_RUNTIME_DIR, TMPDIR and the like also decide where a client
# looks for its wineserver, so a run with them and a run without would not
# meet the same server; DISPLAY and WAYLAND_DISPLAY would take a headless
# run to a desktop.
KEEP = ("PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE")
DEBUG = "-all"
# No .NET or HTML engine, nor their download; no Wayland driver, which says
# on every run that XDG_RUNTIME_DIR is not set; no menu entries in the
# user's desktop for a new prefix; no bus drivers for game controllers and
# USB devices, whose polling kept a core 3% busy while a session lasted.
DLL_OVERRIDES = "mscoree,mshtml,winewayland.drv,winemenubuilder.exe,winebus.sys,wineusb.sys="

LOCK = "starchart-sessions.lock"    # in the prefix; names a server we started
STARTED = "started\n"

_prefix = None          # prefix(), taken once: a later chdir does not move it
_held = []              # this process's sessions' lock files, innermost last


class WineError(Exception):
    """Wine cannot start; the text is Wine's own last words."""


def prefix():
    """The project's own prefix: Wine always runs headless there, never in
    the user's everyday one; STARCHART_WINEPREFIX moves it."""
    global _prefix
    if _prefix is None:
        _prefix = Path(os.path.abspath(os.environ.get("STARCHART_WINEPREFIX")
                                       or ROOT / "build" / "wine"))
    return _prefix


def env(extra=None):
    """The environment every Wine process of ours runs in, with `extra`
    added."""
    made = {k: os.environ[k] for k in KEEP if k in os.environ}
    made.setdefault("PATH", os.defpath)
    made.update(WINEPREFIX=str(prefix()), WINEDEBUG=DEBUG,
                WINEDLLOVERRIDES=DLL_OVERRIDES)
    made.update(extra or {})
    return made


def _all_files():
    """A wineserver keeps a few descriptors for every thread of every Wine
    process: under a parallel test run it outgrows the 1024 that a login
    allows by default.  Wine's programs raise their own limit; a wineserver
    started here gets the hard limit too."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def run(cmd, **kw):
    """subprocess.run of a command that runs Wine, its standard output and
    error (those the caller does not direct elsewhere) through files, not
    pipes, and given back as bytes: the helpers Wine leaves running, its
    desktop among them (started by a program when no other Wine program
    keeps one), would hold a pipe open for as long as they live."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        ours = {k: kw.setdefault(k, f) is f for k, f in (("stdout", out), ("stderr", err))}
        proc = subprocess.run(cmd, **kw)
        for name, f in (("stdout", out), ("stderr", err)):
            if ours[name]:
                f.seek(0)
                setattr(proc, name, f.read())
    return proc


def _wine(args, timeout=TIMEOUT, ok=(0,)):
    """Run a Wine tool; returns its status, one of `ok`."""
    try:
        proc = run(args, stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT, env=env(),
                   preexec_fn=_all_files, timeout=timeout, check=False)
    except FileNotFoundError:
        raise WineError("%s: not installed" % args[0]) from None
    except subprocess.TimeoutExpired:
        raise WineError("%s did not finish in %d s"
                        % (" ".join(args), timeout)) from None
    if proc.returncode not in ok:
        text = proc.stdout.decode("utf-8", "replace").strip()
        raise WineError("%s failed (status %d) in %s:\n%s" % (
            " ".join(args), proc.returncode, prefix(), text[-2000:]))
    return proc.returncode


def _flock(f, how, timeout=TIMEOUT):
    """Take the lock, waiting at most `timeout` seconds; False if it is
    not free when asked without waiting (timeout 0)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fcntl.flock(f, how | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            if time.monotonic() >= deadline:
                if timeout:
                    raise WineError("the Wine prefix %s stayed locked for %d s"
                                    % (prefix(), timeout)) from None
                return False
            time.sleep(0.05)


def start():
    """Join the prefix's sessions: create the prefix if need be, and keep
    one wineserver and Wine's helper processes running until stop().
    Started here with no pipes of ours, the helpers cannot hold a later
    run's output open."""
    # wineserver needs the folder; wineboot fills it in.
    try:
        prefix().mkdir(parents=True, exist_ok=True)
        lock = open(prefix() / LOCK, "a+")
    except OSError as e:
        raise WineError("cannot make the Wine prefix %s: %s"
                        % (prefix(), e.strerror)) from None
    _held.append(lock)
    try:
        # Alone, a session makes the prefix with nobody else at it; beside
        # others, it waits until the one making it is through.
        alone = _flock(lock, fcntl.LOCK_EX, timeout=0)
        if not alone:
            _flock(lock, fcntl.LOCK_SH)
        elif not (prefix() / "system.reg").exists():
            # Wine goes on filling in a new prefix after wineboot returns,
            # and programs started meanwhile may fail to start.  A server
            # that does not persist ends once all of that is through.
            _wine(["wineboot", "--init"])
            _wine(["wineserver", "-w"])
        # Status 2: a wineserver of this prefix runs already, which serves
        # too, and is not ours to stop unless a session started it.
        running = _wine(["wineserver", "-p"], timeout=60, ok=(0, 2)) == 2
        if not running:
            lock.seek(0)
            lock.truncate()
            lock.write(STARTED)
            lock.flush()
        # Beside another session, on the server it found or started, the
        # helpers are up already: that session held the lock alone until
        # its wineboot was through.
        if alone or not running:
            _wine(["wineboot", "--init"])
        if alone:
            fcntl.flock(lock, fcntl.LOCK_SH)
    except BaseException:
        stop()
        raise


def stop(at_once=False):
    """Leave the innermost session of this process.  The last session out
    ends every Wine process of the prefix, if a session started its
    server; bounded, whatever they do (`at_once`: killed, not asked)."""
    if not _held:
        return
    lock = _held.pop()
    with lock:
        # Not given at once, the lock is another session's still.
        if not _flock(lock, fcntl.LOCK_EX, timeout=0):
            return
        lock.seek(0)
        if lock.read() != STARTED:
            return
        end(at_once=at_once)
        lock.truncate(0)


def processes(where=None, comm=None):
    """The live Wine processes (a server, a loader, a Windows program) of
    the prefix `where` (the session's unless given), as their environment
    names it, by pid; only those whose command name starts with `comm`, if
    given.  Not whatever else inherited a WINEPREFIX."""
    want = os.path.normpath(os.path.abspath(where or prefix()))
    found = set()
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            if not os.path.basename(os.readlink(proc / "exe")).startswith("wine"):
                continue
            stat = (proc / "stat").read_bytes()
            name, state = stat[stat.index(b"(") + 1:].rsplit(b") ", 1)
            if state[:1] == b"Z" or comm and not name.startswith(comm.encode()):
                continue
            environ = (proc / "environ").read_bytes().split(b"\0")
        except (OSError, ValueError):
            continue
        for var in environ:
            if var.startswith(b"WINEPREFIX=") and os.path.normpath(
                    os.fsdecode(var[11:])) == want:
                found.add(int(proc.name))
    return found


def end(where=None, timeout=30, at_once=False):
    """Stop every Wine process of the prefix `where` (the session's unless
    given), whoever started it, and return once they are gone: its server
    asked first, what outlives it killed (`at_once`: all killed, as an
    interrupted run must end within a second; the server saves nothing
    more).  Before a prefix is removed, so that nothing runs on in a
    prefix that is no more."""
    if not at_once:
        try:
            subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=env({"WINEPREFIX": str(where or prefix())}),
                           timeout=timeout, check=False)
        except (FileNotFoundError, subprocess.TimeoutExpired):
            pass
        deadline = time.monotonic() + timeout
        while processes(where) and time.monotonic() < deadline:
            time.sleep(0.1)
    for pid in processes(where):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    deadline = time.monotonic() + 5
    while processes(where) and time.monotonic() < deadline:
        time.sleep(0.05)


@contextmanager
def session():
    """A session for the `with` block; one the block leaves by an exception
    (an interrupt) kills its Wine processes at once."""
    start()
    left = True
    try:
        yield
        left = False
    finally:
        stop(at_once=left)


def drive_c(*parts):
    return prefix().joinpath("drive_c", "starchart", *parts)


def windows_path(program):
    """Copy program onto the prefix's C: drive, named by its contents, and
    return the Windows path of the copy; a program already on the drive is
    taken where it is."""
    drive = (prefix() / "drive_c").resolve()
    where = Path(program).resolve()
    if drive in where.parents:
        return "C:\\" + "\\".join(where.relative_to(drive).parts)
    data = Path(program).read_bytes()
    digest = hashlib.sha256(data).hexdigest()[:16]
    name = Path(program).name
    copy = drive_c(digest, name)
    if not copy.exists() or copy.read_bytes() != data:
        copy.parent.mkdir(parents=True, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=copy.parent)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o755)
        os.replace(tmp, copy)
    return "C:\\starchart\\%s\\%s" % (digest, name)


@contextmanager
def scratch():
    """A folder on the C: drive: (unix path, Windows path)."""
    drive_c("tmp").mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(dir=drive_c("tmp")))
    try:
        yield tmp, "C:\\starchart\\tmp\\" + tmp.name
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main(argv):
    """python3 wine.py PROGRAM [ARG...]: Wine runs PROGRAM in the
    environment above, in the prefix WINEPREFIX names (make run-windows)."""
    try:
        os.execvpe("wine", ["wine", *argv], env())
    except OSError as e:
        print("wine: %s" % (e.strerror or e), file=sys.stderr)
        return 127


if __name__ == "__main__":
    _prefix = Path(os.environ["WINEPREFIX"])        # as make has made it, whole
    sys.exit(main(sys.argv[1:]))
