"""Where a test may put what another user must reach, and who that user
is: the suite runs from any clone (under /root, a home of mode 0700, a path
with spaces and other letters) with any TMPDIR (private, as a user's often
is), so neither the clone nor TMPDIR is a place another user can read."""

import os
import pwd
import shutil
import stat
import tempfile
from pathlib import Path

import pytest

# Folders another user can commonly reach, after TMPDIR.
COMMON = ("/tmp", "/var/tmp")


def reachable(folder):
    """Whether every folder from / down to `folder` lets others through."""
    folder = Path(folder).resolve()
    try:
        return all(os.stat(p).st_mode & stat.S_IXOTH
                   for p in [folder, *folder.parents])
    except OSError:
        return False


def font_caches(home):
    """What fontconfig keeps in a home where the system's cache holds none
    of its own (Wine's 32-bit one, on a fresh machine, as a user): ~/.cache
    and its fontconfig/, and ~/.fontconfig too on Debian 12.  Nothing of the
    course's."""
    return {p for p in home.rglob("*") if p == home / ".cache"
            or p.relative_to(home).parts[:2] in {(".cache", "fontconfig"), (".fontconfig",)}}


def shared_folder(prefix):
    """A new folder of this user's, in the first place others can reach
    (TMPDIR, then /tmp, /var/tmp), open to them; the test is skipped,
    saying why, when there is none."""
    for top in (tempfile.gettempdir(), *COMMON):
        if os.path.isdir(top) and reachable(top) and os.access(top, os.W_OK | os.X_OK):
            made = Path(tempfile.mkdtemp(prefix=prefix, dir=top))
            made.chmod(0o755)
            return made
    pytest.skip("no folder another user can reach: TMPDIR (%s), %s are all closed to them"
                % (tempfile.gettempdir(), ", ".join(COMMON)))


def another_user():
    """nobody's passwd entry, and the way to become it: skipped unless
    this is root with setpriv."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run as another user")
    if shutil.which("setpriv") is None:
        pytest.skip("needs setpriv")
    nobody = pwd.getpwnam("nobody")
    return nobody, ["setpriv", "--reuid", str(nobody.pw_uid), "--regid",
                    str(nobody.pw_gid), "--clear-groups"]


def small_disk(mount, megabytes):
    """A command prefix that runs its command with a disk of its own of
    `megabytes` at the empty folder `mount` (a tmpfs in a user and mount
    namespace of the command's: no root needed, nothing left mounted); the
    test is skipped, saying why, where this system makes none.  Others
    reach what the command sees there through /proc/PID/root."""
    import subprocess
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare (util-linux) for a small disk")
    prefix = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
              'mount -t tmpfs -o size="$1"m,mode=0700 tmpfs "$2" && shift 2 && exec "$@"',
              "sh", str(megabytes), str(mount)]
    tried = subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, timeout=20)
    if tried.returncode != 0:
        pytest.skip("no small disk here: %s" % " ".join(tried.stderr.split())[:200])
    return prefix
