"""A set of handouts on disk, and moving one into place.

    DIR/MANIFEST        sha256 and path of every file of the set
    DIR/BUILDINFO       the toolchain that built it
    DIR/answers.csv     the answer key (0600); answers.N.csv: replaced ones
    DIR/learners.csv    each learner's folder name and other ids (0600)
    DIR/removed.csv     learners taken out, kept so copies still trace (0600)
    DIR/course.json     the course's words, deadline, platform and id column
    DIR/mailmerge.csv   id, email and zip of each learner (0600)
    DIR/learners/NAME/  a learner's pair, SHA256SUMS, TASK.txt, BUILDINFO;
                        and DIR/learners/NAME.zip of the same
    DIR/server/         the course server's own; never touched here

Only DIR/learners/ is handed out: it holds no answer.  Every tool reads a
set through this module: the answer key with what lies beside it (Key),
a whole set for changing it (Set), a learner's folder (owner_of)."""

import ctypes
import errno
import hashlib
import os
import re
import signal
from pathlib import Path

from . import courserecord, table
from .frontend import SIGNALS
from .platforms import Learner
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
CODES = "codes.csv"             # in server/: the sign-in codes for the mail merge
PROGRAMS = ("starchart", "starchart.exe")
SUMS = "SHA256SUMS"
TASK = "TASK.txt"
ANSWERS_HEADER = ["id", "message", "sha256_linux", "sha256_windows"]
LEARNERS_HEADER = ["id", "name", "email", "login", "number"]
MAILMERGE_HEADER = ["id", "email", "zip"]
KEPT_ANSWERS = re.compile(r"answers\.\d+\.csv$")
PRIVATE = (ANSWERS, LEARNERS, REMOVED, MAILMERGE)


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
    """course.json of a Course."""
    Path(path).write_text(course.to_json(), encoding="utf-8")


def write_manifest(folder, known=None):
    """MANIFEST of every file under `folder` but itself and server/;
    `known` ({path: sha256}) the files checked already, not read again."""
    folder = Path(folder)
    known = known or {}
    lines = []
    for rel, entry in entries(folder):
        if entry.is_file() and rel != MANIFEST and not rel.startswith(SERVER + "/") \
                and entry.name != ".lock":
            lines.append("%s  %s\n" % (known.get(rel) or sha256(entry.path), rel))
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


def read_answers(path, required=True):
    """The rows of an answers.csv (or removed.csv), each id once; [] when
    it is optional and absent."""
    if not required and not os.path.lexists(path):
        return []
    rows, seen = [], set()
    for line, row in table.read(path, ["id", "message"]):
        if not row["id"] or (row["id"] in seen and path.name != REMOVED):
            raise Refused("%s: line %d: %s id" % (
                path, line, "a repeated" if row["id"] else "no"))
        seen.add(row["id"])
        rows.append(row)
    return rows


def read_learners(path, required=True):
    """{id: row} of a learners.csv; {} when it is optional and absent."""
    if not required and not os.path.lexists(path):
        return {}
    return {row["id"]: row for _, row in table.read(path, ["id", "email", "login", "number"])}


def read_course(folder, required=True):
    """The Course of a set's course.json; when it is optional and absent,
    one with no words and no deadline, in this machine's zone."""
    path = Path(folder) / COURSE
    if not required and not os.path.lexists(path):
        return courserecord.Course(timezone=courserecord.machine_zone())
    return courserecord.read(path)


class Key:
    """A set's answer key, as grading and serving need it: messages by
    learner in the key's order, the messages of learners taken out, the
    learners' other ids and folder names, and the course record.  From
    answers.csv and, when beside it (sets made before them still grade),
    learners.csv, removed.csv and course.json."""

    def __init__(self, answers_path):
        path = Path(answers_path)
        if path.is_dir():
            path = path / ANSWERS
        self.path, self.warnings = path, []
        self.messages = {r["id"]: r["message"] for r in read_answers(path)}
        try:
            if path.stat().st_mode & 0o077:
                self.warnings.append("%s: others can read the answer key; chmod 600 %s"
                                     % (path, path))
        except OSError:
            pass
        gone = read_answers(path.with_name(REMOVED), required=False)
        self.removed = {r["id"]: r["message"] for r in gone}
        rows = read_learners(path.with_name(LEARNERS), required=False)
        self.names = {i: (rows[i].get("name") or i) if i in rows else i
                      for i in self.messages}
        self.emails = {i: rows[i].get("email", "") if i in rows else ""
                       for i in self.messages}
        self.learners = [Learner(i, {k: rows[i][k] for k in ("email", "login", "number")
                                     if i in rows and rows[i].get(k)}, 0)
                         for i in self.messages]
        self.course = read_course(path.parent, required=False)
        self.owner = {m: i for i, m in [(r["id"], r["message"]) for r in gone]
                      + list(self.messages.items())}

    def zip_path(self, ident):
        return "%s/%s.zip" % (FOLDER, self.names[ident])


def owner_of(folder):
    """(message, {program: sha256}) that a learner's folder of a set
    (SET/learners/NAME) must hold, from the set's answer key; None when the
    folder is not in a set.  Refused when the key does not name it."""
    folder = Path(os.path.abspath(folder))
    top = folder.parent.parent
    if folder.parent.name != FOLDER or not (top / ANSWERS).is_file():
        return None
    ident = folder.name
    if (top / LEARNERS).is_file():
        names = {row["name"]: row["id"] for _, row in
                 table.read(top / LEARNERS, LEARNERS_HEADER)}
        if folder.name not in names:
            raise NotNamed("%s: the set's %s names no learner folder %r"
                           % (folder, LEARNERS, folder.name))
        ident = names[folder.name]
    for _, row in table.read(top / ANSWERS, ANSWERS_HEADER):
        if row["id"] == ident:
            return row["message"], dict(zip(PROGRAMS, (row["sha256_linux"],
                                                      row["sha256_windows"])))
    raise NotNamed("%s: the answer key %s does not name learner %r"
                   % (folder, top / ANSWERS, ident))


def kind(folder):
    """"set" (a course's handouts: an answer key or learners/ at its top),
    "learner" (one learner's folder: TASK.txt, or an answer key beside
    it), or "dist"."""
    folder = Path(os.path.abspath(folder))
    if (folder / ANSWERS).exists() or (folder / FOLDER).is_dir():
        return "set"
    if (folder / TASK).exists() or (folder.parent / ANSWERS).exists():
        return "learner"
    return "dist"


class NotNamed(Exception):
    """A learner's folder that its set's answer key does not name."""


def foreign(out, files):
    """What `out` holds that is not its set's own: paths, relative."""
    out = Path(out)
    folders = {"."} | {str(Path(rel).parent) for rel in files}
    for rel in list(folders):
        while rel not in (".", ""):
            rel = str(Path(rel).parent)
            folders.add(rel)
    found = []
    for rel, entry in entries(out):
        if rel == MANIFEST or rel == SERVER or rel.startswith(SERVER + "/"):
            continue
        if entry.is_dir() and not entry.is_symlink():
            if rel not in folders:
                found.append(rel + "/")
        elif rel not in files or not entry.is_file() or entry.is_symlink():
            found.append(rel)
    return found


def entries(folder, rel=""):
    """(relative path, os.DirEntry) of everything under `folder`, in the
    order of sorted(folder.rglob("*")), without making a Path of each: a
    set of many learners is walked several times a run."""
    try:
        with os.scandir(os.path.join(folder, rel) if rel else folder) as it:
            found = sorted(it, key=lambda e: e.name)
    except PermissionError:
        return                      # listed, as rglob lists it, but not entered
    for entry in found:
        path = rel + "/" + entry.name if rel else entry.name
        yield path, entry
        if entry.is_dir(follow_symlinks=False):
            yield from entries(folder, path)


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
        self.course = read_course(self.out)
        lost = [r["id"] for r in self.answers if r["id"] not in self.learners]
        if lost:
            raise Refused("%s is damaged: %s names no folder for %s"
                          % (out, LEARNERS, listing(lost)))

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

