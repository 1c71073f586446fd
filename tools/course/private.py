"""Folders that belong to one run alone: mode 0700, and a lock inside held
for as long as the run lasts.  What a run killed outright (SIGKILL, the OOM
killer, a power cut) left behind is known by its lock being free, and the
next run removes it."""

import contextlib
import fcntl
import os
import shutil
import tempfile
import time
from pathlib import Path

LOCK = ".lock"
GRACE = 60          # s: a folder too new to have its lock yet is left alone


def new_file(path, data, sync=True):
    """A new file of `data` (bytes), mode 0600, on disk before this returns
    unless not `sync`; never one that exists, nor through a symbolic link."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "wb") as f:
        os.fchmod(f.fileno(), 0o600)        # whatever the umask
        f.write(data)
        if sync:
            f.flush()
            os.fsync(f.fileno())


def remove_entry(entry):
    """A file, a link or a whole folder (never followed) gone, if it can be."""
    if entry.is_dir() and not entry.is_symlink():
        shutil.rmtree(entry, ignore_errors=True)
    else:
        try:
            entry.unlink(missing_ok=True)
        except OSError:
            pass


def removed_within(top, end):
    """Whether everything beneath `top` (but its lock) is gone by the time
    `end` (monotonic): removed from the bottom up, links as links."""
    for root, folders, files in os.walk(top, topdown=False):
        for name in files:
            if not (root == str(top) and name == LOCK):
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(root, name))
        for name in folders:
            path = os.path.join(root, name)
            with contextlib.suppress(OSError):
                os.unlink(path) if os.path.islink(path) else os.rmdir(path)
        if time.monotonic() > end:
            return False
    return True


class Folder:
    def __init__(self, parent, prefix):
        try:
            self.path = Path(tempfile.mkdtemp(prefix=prefix, dir=parent))
        except OSError as e:            # name the folder, not the try
            raise OSError(e.errno, e.strerror, str(parent)) from None
        # Held before it bears its name: another run's sweep never finds
        # this folder's lock free while the folder is in use.
        new = self.path / (LOCK + ".new")
        self._lock = os.open(new, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        os.rename(new, self.path / LOCK)

    def remove(self, within=None):
        """Remove the folder; the lock goes last, with the process's hold.
        One entry after another: unlinks from threads at once contend in
        the filesystem and take longer in all.  Given `within` (s), only
        as much as that time allows: False when some is left, the folder
        still held, for hand_on()."""
        if self._lock is None:
            return True
        if within is not None and not removed_within(self.path, time.monotonic() + within):
            return False
        for entry in list(self.path.iterdir()) if self.path.exists() else ():
            if entry.name != LOCK:
                remove_entry(entry)
        shutil.rmtree(self.path, ignore_errors=True)
        os.close(self._lock)
        self._lock = None
        return True

    def hand_on(self):
        """What remove() left, handed to a remover of its own: rm, in a
        session of its own, holding the folder's lock (so that no sweep
        takes it for a dead run's); its pid.  Spawned, not a Popen: nothing
        of this process waits for it.  Only the lock is passed on (Python
        opens every other descriptor closed on exec); its output goes
        nowhere."""
        quiet = [(os.POSIX_SPAWN_OPEN, fd, os.devnull, flags, 0)
                 for fd, flags in ((0, os.O_RDONLY), (1, os.O_WRONLY), (2, os.O_WRONLY))]
        try:
            os.set_inheritable(self._lock, True)
            pid = os.posix_spawnp("rm", ["rm", "-rf", "--one-file-system", "--",
                                         str(self.path)], os.environ,
                                  file_actions=quiet, setsid=True)
        except OSError:                 # no remover: the rest here, as it ever was
            self.remove()
            return None
        os.close(self._lock)            # the remover holds it now
        self._lock = None
        return pid

    def release(self):
        """Keep the folder (it has been moved into place): drop the lock."""
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None


def held(path):
    """Whether a live run holds the lock file at `path`."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def sweep(parent, prefix, keep=None):
    """Remove this user's folders named prefix* under parent whose run is
    gone, but none that holds `keep` (a name); returns their paths."""
    gone = []
    try:
        entries = list(Path(parent).glob(glob_escape(prefix) + "*"))
    except OSError:
        return gone
    for entry in entries:
        try:
            st = entry.lstat()
        except OSError:
            continue
        if not entry.is_dir() or entry.is_symlink() or st.st_uid != os.geteuid():
            continue
        if keep and (entry / keep).exists():
            continue                # never ours to remove: the caller says so
        lock = entry / LOCK
        if lock.exists():
            if held(lock):
                continue
        elif time.time() - st.st_mtime < GRACE:
            continue
        shutil.rmtree(entry, ignore_errors=True)
        if not entry.exists():
            gone.append(entry)
    return gone


def glob_escape(text):
    return "".join("[%s]" % c if c in "*?[" else c for c in text)
