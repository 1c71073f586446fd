"""A set changed in place: the lock of the run changing it, the staging
folder the new set is made in, the one atomic step that moves it into
place, the modes it is published with, the replaced set's removal, and
the seal that lets the next run trust what it has not changed."""

import ctypes
import errno
import fcntl
import os
import signal
import stat
from pathlib import Path

from ..sets import courseset

from .. import private
from ..sets.courseset import FOLDER, LOCK, MANIFEST, PROGRAMS, SEAL, private as is_private
from ..sets.serverfiles import SERVER
from ..errors import SIGNALS, Refused


_libc = ctypes.CDLL(None, use_errno=True)
RENAME_NOREPLACE, RENAME_EXCHANGE = 1, 2
AT_FDCWD = -100


def _renameat2(src, dst, flags):
    if not hasattr(_libc, "renameat2"):
        raise OSError(errno.ENOSYS, "renameat2 is missing")
    if _libc.renameat2(AT_FDCWD, os.fsencode(src), AT_FDCWD, os.fsencode(dst), flags):
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), str(dst))


def move_into_place(staging, out, exchange, committed):
    """The one commit point: staging becomes out in one atomic step, with
    the run's signals held.  exchange: out (an existing set) takes
    staging's place, for the caller to clear.  A folder that appeared at
    out meanwhile is never replaced.  committed() is called at once after
    the step, with the signals still held."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        try:
            _renameat2(staging, out, RENAME_EXCHANGE if exchange else RENAME_NOREPLACE)
        except OSError as e:
            if e.errno == errno.EEXIST:
                raise Refused("%s appeared while this run was building (another run "
                              "into the same folder?); this run's set is not kept"
                              % out) from None
            if e.errno == errno.ENOENT and exchange:
                raise Refused("%s went away while this run was building; this "
                              "run's set is not kept" % out) from None
            if e.errno not in (errno.ENOSYS, errno.EINVAL):
                raise
            _fallback(staging, out, exchange)
        committed()
        # The course server's folder goes with the set it serves.
        server = Path(staging) / SERVER
        if exchange and server.is_dir() and not (Path(out) / SERVER).exists():
            os.rename(server, Path(out) / SERVER)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _fallback(staging, out, exchange):
    """For file systems without renameat2's flags."""
    if exchange:
        aside = Path(str(staging) + ".old")
        os.rename(out, aside)
        os.rename(staging, out)
        os.rename(aside, staging)
        return
    try:
        os.mkdir(out, 0o700)        # fails if anything is there
    except FileExistsError:
        raise Refused("%s appeared while this run was building; this run's set "
                      "is not kept" % out) from None
    os.rename(staging, out)         # onto the empty folder just made


def publish(out, mask, known=None):
    """The learners' files as everyone may read them, now that the set is in
    place; the instructor's files and the lock stay the owner's alone.  Each
    folder and file is opened without following a link, only what is a
    folder or a regular file is changed, and only where its mode differs;
    `known` ({path: mode}, of the files kept as they were checked) are not
    opened when their mode is the one wanted."""
    known = known or {}
    top = os.open(out, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    try:
        fchmod(top, 0o777 & ~mask)
        learners = os.open(FOLDER, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW,
                           dir_fd=top)
        try:
            fchmod(learners, 0o777 & ~mask)
            for name in sorted(os.listdir(learners)):
                publish_entry(learners, name, mask, known)
        finally:
            os.close(learners)
        for name in os.listdir(top):
            if name not in (LOCK, SEAL):
                chmod_at(top, name, 0o600 if is_private(name) else 0o644 & ~mask)
    finally:
        os.close(top)


def publish_entry(parent, name, mask, known):
    rel = "%s/%s" % (FOLDER, name)
    try:
        fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=parent)
    except NotADirectoryError:
        if known.get(rel) != 0o644 & ~mask:
            chmod_at(parent, name, 0o644 & ~mask)
        return
    except FileNotFoundError:
        return
    try:
        fchmod(fd, 0o777 & ~mask)
        for file in os.listdir(fd):
            mode = (0o755 if file in PROGRAMS else 0o644) & ~mask
            if known.get("%s/%s" % (rel, file)) != mode:
                chmod_at(fd, file, mode)
    finally:
        os.close(fd)


def chmod_at(parent, name, mode):
    """chmod of a regular file in the folder `parent`, never through a link."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY,
                     dir_fd=parent)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOENT, errno.ENXIO):
            return
        raise
    try:
        if stat.S_ISREG(os.fstat(fd).st_mode):
            fchmod(fd, mode)
    finally:
        os.close(fd)


def fchmod(fd, mode):
    """A mode set only where it differs: a chmod changes the file's ctime,
    which the next run's check of the set goes by."""
    if stat.S_IMODE(os.fstat(fd).st_mode) != mode:
        os.fchmod(fd, mode)


def clear_old(old, files):
    """Remove the replaced set, which the exchange moved to `old`: only the
    files its manifest lists, then the folders they leave empty."""
    old = Path(old)
    top = os.fspath(old)
    for rel in [*files, MANIFEST, LOCK, SEAL]:
        try:
            os.unlink(os.path.join(top, rel))
        except FileNotFoundError:
            pass
    folders = {os.path.dirname(rel) for rel in files} - {""}
    for rel in sorted(folders, key=lambda r: -r.count("/")):
        try:
            os.rmdir(os.path.join(top, rel))
        except OSError:
            pass
    for path in sorted(old.rglob("*"), key=lambda p: -len(p.parts)):
        if path.is_dir() and not path.is_symlink():
            try:
                path.rmdir()
            except OSError:
                pass
    try:
        old.rmdir()
        return True
    except OSError:
        return False



def seal(out):
    """The set's .seal, once everything of the run is done (modes, links,
    the old set gone): each file's identity as the run leaves it, so that
    the next run reads again only the files that changed since
    (courseset.changed); written beside and renamed over the last."""
    out, top = Path(out), os.fspath(out)
    lines = []
    for rel in courseset.manifest(out) or {}:
        try:
            st = os.lstat(os.path.join(top, rel))
        except FileNotFoundError:
            continue
        lines.append("%s  %s\n" % (" ".join(map(str, courseset.identity(st))), rel))
    fresh = out / (SEAL + ".new")
    if os.path.lexists(fresh):
        os.unlink(fresh)
    private.new_file(fresh, "".join(lines).encode("utf-8"), sync=False)
    os.replace(fresh, out / SEAL)


def staging(out, say, warn):
    """The folder a new set for `out` is made in, beside it and the run's
    alone (private.Folder); what runs killed outright left there removed."""
    parent = Path(out).absolute().parent
    parent.mkdir(parents=True, exist_ok=True)
    prefix = ".%s.handouts-" % Path(out).name
    for gone in private.sweep(parent, prefix, keep=SERVER):
        say("removed %s, which a run killed outright left" % gone)
    for held in parent.glob(private.glob_escape(prefix) + "*/" + SERVER):
        warn("%s is a course server's folder that a run killed outright left "
             "aside; move it back into the set: mv '%s' '%s'" % (held, held, out))
    return private.Folder(parent, prefix)


class Lock:
    """The set's lock, OUT/.lock under flock, held by a run that changes
    the set for as long as it runs; a second run waits for it, saying so.
    The set moved into place holds its own .lock, taken before the move:
    a run that waited on the old one takes the new one."""

    def __init__(self, out, say):
        self.fd = None
        said = False
        while True:
            fd = self.open(out)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                if not said:
                    say("waiting for the run that is changing %s (it holds %s/%s)"
                        % (out, out, LOCK))
                    said = True
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX)
                except BaseException:
                    os.close(fd)
                    raise
            try:
                same = os.path.samestat(os.fstat(fd), os.lstat(Path(out) / LOCK))
            except FileNotFoundError:
                same = False
            if same:
                self.fd = fd
                return
            os.close(fd)            # the set was replaced meanwhile: its new lock

    @staticmethod
    def open(out):
        path = Path(out) / LOCK
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK
                         | os.O_NOCTTY | os.O_CLOEXEC, 0o600)
        except OSError as e:
            if e.errno not in (errno.ELOOP, errno.ENXIO, errno.EISDIR):
                raise
            fd = None
        if fd is None or not stat.S_ISREG(os.fstat(fd).st_mode):
            if fd is not None:
                os.close(fd)
            raise Refused("%s is not the set's lock (a link, or not a file); "
                          "not touching the set" % path)
        return fd

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


