"""A set of handouts on disk, and moving one into place.

    DIR/MANIFEST        sha256 and path of every file of the set
    DIR/BUILDINFO       the toolchain that built it
    DIR/answers.csv     the answer key (0600); answers.N.csv: replaced ones
    DIR/learners.csv    each learner's folder name and other ids (0600)
    DIR/removed.csv     learners taken out, kept so copies still trace (0600)
    DIR/course.json     the course's words, deadline, platform and id column
    DIR/mailmerge.csv   id, email and zip of each learner (0600)
    DIR/learners/NAME/  a learner's pair, and DIR/learners/NAME.zip
    DIR/server/         the course server's own; never touched here

Only DIR/learners/ is handed out: it holds no answer."""

import ctypes
import errno
import hashlib
import json
import os
import re
import signal
from pathlib import Path

from . import table
from .table import Refused

MANIFEST = "MANIFEST"
BUILDINFO = "BUILDINFO"
ANSWERS = "answers.csv"
LEARNERS = "learners.csv"
REMOVED = "removed.csv"
COURSE = "course.json"
MAILMERGE = "mailmerge.csv"
FOLDER = "learners"
SERVER = "server"
ANSWERS_HEADER = ["id", "message", "sha256_linux", "sha256_windows"]
LEARNERS_HEADER = ["id", "name", "email", "login", "number"]
MAILMERGE_HEADER = ["id", "email", "zip"]
KEPT_ANSWERS = re.compile(r"answers\.\d+\.csv$")
PRIVATE = (ANSWERS, LEARNERS, REMOVED, MAILMERGE)
SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def private(name):
    return name in PRIVATE or bool(KEPT_ANSWERS.match(name))


# --- writing ---

def write_table(path, header, rows, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    with os.fdopen(fd, "w", newline="", encoding="utf-8") as f:
        table.write(rows, f, header)


def write_course(path, course):
    Path(path).write_text(json.dumps(course, indent=2, ensure_ascii=False)
                          + "\n", encoding="utf-8")


def write_manifest(folder):
    """MANIFEST of every file under `folder` but itself and server/."""
    folder = Path(folder)
    lines = []
    for path in sorted(folder.rglob("*")):
        rel = path.relative_to(folder).as_posix()
        if path.is_file() and rel != MANIFEST and not rel.startswith(SERVER + "/") \
                and path.name != ".lock":
            lines.append("%s  %s\n" % (sha256(path), rel))
    (folder / MANIFEST).write_text("".join(lines), encoding="utf-8")


# --- reading ---

def manifest(out):
    """{relative path: sha256} of the set in `out`, or None: not a set."""
    try:
        text = (Path(out) / MANIFEST).read_text(encoding="utf-8")
    except FileNotFoundError:
        return None
    except (OSError, UnicodeDecodeError) as e:
        raise Refused("%s: cannot read its %s: %s" % (out, MANIFEST, e)) from None
    files = {}
    for n, line in enumerate(text.splitlines(), 1):
        digest, sep, rel = line.partition("  ")
        if not sep or len(digest) != 64 or rel.startswith("/") or ".." in rel.split("/"):
            raise Refused("%s/%s: line %d is not a manifest line" % (out, MANIFEST, n))
        files[rel] = digest
    return files


def foreign(out, files):
    """What `out` holds that is not its set's own: paths, relative."""
    out = Path(out)
    folders = {"."} | {str(Path(rel).parent) for rel in files}
    for rel in list(folders):
        while rel not in (".", ""):
            rel = str(Path(rel).parent)
            folders.add(rel)
    found = []
    for path in sorted(out.rglob("*")):
        rel = path.relative_to(out).as_posix()
        if rel == MANIFEST or rel == SERVER or rel.startswith(SERVER + "/"):
            continue
        if path.is_dir() and not path.is_symlink():
            if rel not in folders:
                found.append(rel + "/")
        elif rel not in files or not path.is_file() or path.is_symlink():
            found.append(rel)
    return found


def changed(out, files):
    """Files of the set that are missing or no longer what it made."""
    out = Path(out)
    return [rel for rel, digest in sorted(files.items())
            if not (out / rel).is_file() or sha256(out / rel) != digest]


def server_busy(out):
    """Whether a course server holds the set's server/ folder."""
    from .private import held
    return held(Path(out) / SERVER / "lock")


class Set:
    """An existing set, read for --force, --add and --remove."""

    def __init__(self, out):
        self.out = Path(out)
        self.files = manifest(out)
        if self.files is None:
            raise Refused("%s is not a set of handouts (no %s)" % (out, MANIFEST))
        self.answers = [row for _, row in table.read(self.out / ANSWERS, ANSWERS_HEADER)]
        self.learners = {row["id"]: row for _, row in
                         table.read(self.out / LEARNERS, LEARNERS_HEADER)}
        self.removed = ([row for _, row in table.read(self.out / REMOVED, ANSWERS_HEADER)]
                        if (self.out / REMOVED).exists() else [])
        try:
            self.course = json.loads((self.out / COURSE).read_text(encoding="utf-8"))
        except (OSError, ValueError) as e:
            raise Refused("%s/%s: %s" % (out, COURSE, e)) from None
        lost = [r["id"] for r in self.answers if r["id"] not in self.learners]
        if lost or not isinstance(self.course, dict):
            raise Refused("%s is damaged: %s" % (out, "%s names no folder for %s"
                                                 % (LEARNERS, listing(lost)) if lost
                                                 else "%s is not an object" % COURSE))

    def kept_answers(self):
        return sorted(rel for rel in self.files if KEPT_ANSWERS.match(rel))


def refuse_unless_replaceable(out, served_ok=False):
    """Refuse unless `out` holds a set and nothing else, unchanged, and
    (unless served_ok: learners are only added, removed or re-issued) no
    course server is using it."""
    out = Path(out)
    if not out.is_dir() or out.is_symlink():
        raise Refused("%s exists and is not a folder of handouts; not touching it" % out)
    files = manifest(out)
    if files is None:
        if not any(out.iterdir()):
            return
        found = sorted(p.name + ("/" if p.is_dir() else "") for p in out.iterdir())
        raise Refused("%s is not a set of handouts (no %s); it holds %s; "
                      "not replacing it" % (out, MANIFEST, listing(found)))
    found = foreign(out, files)
    if found:
        raise Refused("%s holds files that are not the set's own: %s; move them "
                      "out first" % (out, listing(found)))
    differ = changed(out, files)
    if differ:
        raise Refused("%s: files of the set were changed or removed since it was "
                      "made: %s; not replacing it" % (out, listing(differ)))
    if not served_ok and server_busy(out):
        raise Refused("%s is being served (a course server holds %s/%s/lock); "
                      "stop it first" % (out, out, SERVER))


def listing(names, most=8):
    shown = ", ".join(names[:most])
    return shown + (" and %d more" % (len(names) - most) if len(names) > most else "")


# --- the move into place ---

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


def publish(out, mask):
    """The learners' files as everyone may read them, now that the set is in
    place; the instructor's files stay the owner's alone."""
    out = Path(out)
    os.chmod(out, 0o777 & ~mask)
    learners = out / FOLDER
    os.chmod(learners, 0o777 & ~mask)
    for path in learners.rglob("*"):
        if path.is_dir():
            os.chmod(path, 0o777 & ~mask)
        elif path.name in ("starchart", "starchart.exe"):
            os.chmod(path, 0o755 & ~mask)
        else:
            os.chmod(path, 0o644 & ~mask)
    for path in out.iterdir():
        if path.is_file():
            os.chmod(path, 0o600 if private(path.name) else 0o644 & ~mask)


def clear_old(old, files):
    """Remove the replaced set, which the exchange moved to `old`: only the
    files its manifest lists, then the folders they leave empty."""
    old = Path(old)
    for rel in [*files, MANIFEST]:
        (old / rel).unlink(missing_ok=True)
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

