"""Wine for the Windows handout: one wineserver for a whole session, and
programs given to Wine by a path of its own C: drive, so that nothing
depends on where the clone or TMPDIR is or what characters they hold."""

import hashlib
import os
import shutil
import subprocess
import tempfile
from contextlib import contextmanager
from pathlib import Path

TIMEOUT = 300           # the first start creates the prefix


class WineError(Exception):
    """Wine cannot start; the text is Wine's own last words."""


def prefix():
    return Path(os.environ["WINEPREFIX"])


def _wine(args, timeout=TIMEOUT, ok=(0,)):
    # Output to a file, not a pipe: the helper processes that the command
    # leaves running would hold a pipe open for as long as they live.
    with tempfile.TemporaryFile() as out:
        try:
            proc = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=timeout,
                                  check=False)
        except FileNotFoundError:
            raise WineError("%s: not installed" % args[0]) from None
        except subprocess.TimeoutExpired:
            raise WineError("%s did not finish in %d s"
                            % (" ".join(args), timeout)) from None
        out.seek(0)
        text = out.read().decode("utf-8", "replace").strip()
    if proc.returncode not in ok:
        raise WineError("%s failed (status %d) in %s:\n%s" % (
            " ".join(args), proc.returncode, prefix(), text[-2000:]))
    return text


def start():
    """Create the prefix if need be, and keep one wineserver and Wine's
    helper processes running until stop().  Started here with no pipes of
    ours, the helpers cannot hold a later run's output open."""
    # wineserver needs the folder; wineboot fills it in.
    try:
        prefix().mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise WineError("cannot make the Wine prefix %s: %s"
                        % (prefix(), e.strerror)) from None
    # Status 2: a wineserver of this prefix runs already, which serves too.
    _wine(["wineserver", "-p"], timeout=60, ok=(0, 2))
    _wine(["wineboot", "--init"])


def stop():
    """End every Wine process of the prefix; bounded, whatever they do."""
    try:
        subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60, check=False)
    except (FileNotFoundError, subprocess.TimeoutExpired):
        pass


@contextmanager
def session():
    start()
    try:
        yield
    finally:
        stop()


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
