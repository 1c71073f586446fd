"""Folders that belong to one run alone: mode 0700, and a lock inside held
for as long as the run lasts.  What a run killed outright (SIGKILL, the OOM
killer, a power cut) left behind is known by its lock being free, and the
next run removes it."""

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

    def remove(self):
        """Remove the folder; the lock goes last, with the process's hold.
        One entry after another: unlinks from threads at once contend in
        the filesystem and take longer in all."""
        if self._lock is None:
            return
        for entry in list(self.path.iterdir()) if self.path.exists() else ():
            if entry.name != LOCK:
                remove_entry(entry)
        shutil.rmtree(self.path, ignore_errors=True)
        os.close(self._lock)
        self._lock = None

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
