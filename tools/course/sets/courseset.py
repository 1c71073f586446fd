"""A set of handouts on disk, and moving one into place.

    DIR/MANIFEST        sha256 and path of every file of the set
    DIR/BUILDINFO       the toolchain that built it
    DIR/answers.csv     the answer key (0600); answers.N.csv: replaced ones
    DIR/learners.csv    each learner's folder name and other ids (0600)
    DIR/removed.csv     learners taken out, kept so copies still trace (0600)
    DIR/course.json     the course record (courserecord.Course)
    DIR/mailmerge.csv   id, email and zip of each learner (0600)
    DIR/PART            K/N: which part of a roster (--part), for --merge
    DIR/learners/NAME/  a learner's pair, SHA256SUMS, TASK.txt, BUILDINFO;
                        and DIR/learners/NAME.zip of the same
    DIR/server/         the course server's own; never touched here

    DIR/.lock           held by the run changing the set (flock)
    DIR/.seal           each file's inode, size and times as the last run
                        left them: what a later run need not read again

Only DIR/learners/ is handed out: it holds no answer.  Every tool reads a
set through this module: the answer key with what lies beside it (Key,
and a learner's folder and zip by Key.folder and Key.zip), a whole set for
changing it (Set), a learner's folder (owner_of); and every set's
instructor's files are written here (write_files).  A set holds no link
and no special file: its files are opened without following one, and a
set that holds one is refused."""

import csv
import hashlib
import io
import os
import re
import stat
from pathlib import Path

from probe import PROGRAMS

from . import courserecord, names, serverfiles
from .serverfiles import SERVER

from ..tables import table
from ..errors import Refused

MANIFEST = "MANIFEST"
BUILDINFO = "BUILDINFO"
ANSWERS = "answers.csv"
LEARNERS = "learners.csv"
REMOVED = "removed.csv"
COURSE = "course.json"
MAILMERGE = "mailmerge.csv"
PART = "PART"
FOLDER = "learners"
SUMS = "SHA256SUMS"
TASK = "TASK.txt"
ANSWERS_HEADER = ["id", "message", "sha256_linux", "sha256_windows"]
LEARNERS_HEADER = ["id", "name", "email", "login", "number"]
MAILMERGE_HEADER = ["id", "email", "zip"]
KEPT_ANSWERS = re.compile(r"answers\.\d+\.csv$")
PRIVATE = (ANSWERS, LEARNERS, REMOVED, MAILMERGE)
LOCK = ".lock"
SEAL = ".seal"
NOFOLLOW = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC


class Learner:
    """One learner of a roster: `id` as the platform writes it without its
    decoration, NFC; `others` the row's other ids by kind ("login", "email",
    "number"), present only when filled; `line` of the row."""

    def __init__(self, ident, others, line):
        self.id, self.others, self.line = ident, others, line

    @property
    def email(self):
        return self.others.get("email")

    def __repr__(self):
        return "Learner(%r, %r, %d)" % (self.id, self.others, self.line)


def open_file(path):
    """A read-only fd of the regular file at `path`, never through a link
    at its last step (a set's folders are checked to hold none)."""
    fd = os.open(path, NOFOLLOW)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise Refused("%s is not a regular file; a set holds none other" % path)
    return fd


def sha256(path):
    h = hashlib.sha256()
    with os.fdopen(open_file(path), "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def read_bytes(path):
    with os.fdopen(open_file(path), "rb") as f:
        return f.read()


def private(name):
    return name in PRIVATE or bool(KEPT_ANSWERS.match(name))


# --- writing ---

def write_table(path, header, rows, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    with os.fdopen(fd, "w", newline="", encoding="utf-8") as f:
        table.write(rows, f, header)


def write_file(path, data, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def write_course(path, course):
    """course.json of a Course."""
    write_file(path, course.to_json().encode("utf-8"))


def write_files(folder, answers, learners, course, buildinfo, removed=(), known=None,
                part=None):
    """The instructor's files of a set, in the folder that becomes it:
    answers.csv of `answers` (rows of ANSWERS_HEADER, in the set's order),
    learners.csv and mailmerge.csv of `learners` ({id: row of
    LEARNERS_HEADER}), removed.csv of `removed` when there are any,
    course.json of `course` (a Course, or the bytes of another set's),
    BUILDINFO, PART of `part` (K, N) when it is one; then MANIFEST, `known`
    ({path: sha256}) the files whose digests are known already."""
    folder = Path(folder)
    rows = [learners[r["id"]] for r in answers]
    write_table(folder / ANSWERS, ANSWERS_HEADER,
                [[r[c] for c in ANSWERS_HEADER] for r in answers])
    write_table(folder / LEARNERS, LEARNERS_HEADER,
                [[r.get(c, "") for c in LEARNERS_HEADER] for r in rows])
    if removed:
        write_table(folder / REMOVED, ANSWERS_HEADER,
                    [[r[c] for c in ANSWERS_HEADER] for r in removed])
    write_table(folder / MAILMERGE, MAILMERGE_HEADER,
                [[r["id"], r.get("email", ""), zip_of(r["name"])] for r in rows])
    write_file(folder / COURSE, course if isinstance(course, bytes)
               else course.to_json().encode("utf-8"))
    write_file(folder / BUILDINFO, buildinfo if isinstance(buildinfo, bytes)
               else buildinfo.encode("utf-8"))
    if part:
        write_file(folder / PART, b"%d/%d\n" % part)
    write_manifest(folder, known)


def zip_of(name):
    """A learner's zip, relative to the set, from the folder's name."""
    return "%s/%s.zip" % (FOLDER, name)


def write_manifest(folder, known=None):
    """MANIFEST of every file under `folder` but itself and server/;
    `known` ({path: sha256}) the files checked already, not read again."""
    folder = Path(folder)
    known = known or {}
    lines = []
    for rel, entry in entries(folder):
        if entry.is_file(follow_symlinks=False) and rel != MANIFEST \
                and not rel.startswith(SERVER + "/") and entry.name not in (LOCK, SEAL):
            lines.append("%s  %s\n" % (known.get(rel) or sha256(entry.path), rel))
    if os.path.lexists(folder / MANIFEST):
        os.unlink(folder / MANIFEST)        # made anew, never written through
    write_file(folder / MANIFEST, "".join(lines).encode("utf-8"))


# --- reading ---

def manifest(out):
    """{relative path: sha256} of the set in `out`, or None: not a set."""
    try:
        text = read_bytes(Path(out) / MANIFEST).decode("utf-8")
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
    """{id: row} of a learners.csv, every column of it (a set's of before
    its `name` column: the id); {} when it is optional and absent.  A folder name is checked where a folder is
    opened (Key.name, Set)."""
    if not required and not os.path.lexists(path):
        return {}
    if table.load(path).index("name") is None:         # a set of before the column
        return {row["id"]: dict(row, name=row["id"]) for _, row in
                table.read(path, [c for c in LEARNERS_HEADER if c != "name"])}
    return {row["id"]: row for _, row in table.read(path, LEARNERS_HEADER)}


def read_rows(path, header, required=True):
    """The rows of a CSV file of a set, as write_table wrote it: its header
    exactly `header`, each row a dict of every column, each cell as it was
    before write_table made it neutral (table.restored); [] when it is
    optional and absent.  Refused in one line."""
    if not required and not os.path.lexists(path):
        return []
    try:
        text = read_bytes(path).decode("utf-8")
    except UnicodeDecodeError:
        raise Refused("%s: not UTF-8: not a file that tools/handouts wrote" % path) from None
    reader = csv.reader(io.StringIO(text, newline=""))
    rows = []
    try:
        if next(reader, None) != header:
            raise Refused("%s: its header is not %s" % (path, ",".join(header)))
        for row in reader:
            if len(row) != len(header):
                raise Refused("%s: line %d: %d fields, not %d"
                              % (path, reader.line_num, len(row), len(header)))
            rows.append(dict(zip(header, map(table.restored, row))))
    except csv.Error as e:          # a field past the bound, a NUL
        raise Refused("%s: line %d: %s: not a file that tools/handouts wrote"
                      % (path, reader.line_num, e)) from None
    return rows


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
        for name in (ANSWERS, LEARNERS, REMOVED, COURSE):
            if os.path.islink(path.with_name(name) if name != ANSWERS else path):
                raise Refused("%s is a link: a set's files are none; not reading "
                              "through it" % path.with_name(name))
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
        self.names = {i: rows[i]["name"] if i in rows else i for i in self.messages}
        self.emails = {i: rows[i].get("email", "") if i in rows else ""
                       for i in self.messages}
        self.learners = [Learner(i, {k: rows[i][k] for k in ("email", "login", "number")
                                     if i in rows and rows[i].get(k)}, 0)
                         for i in self.messages]
        self.course = read_course(path.parent, required=False)
        self.owner = {m: i for i, m in [(r["id"], r["message"]) for r in gone]
                      + list(self.messages.items())}

    def zip_path(self, ident):
        """The learner's zip, relative to the set: learners/NAME.zip."""
        return zip_of(self.name(ident))

    def name(self, ident):
        """The learner's folder name, as learners.csv gives it (a set made
        before it: the id, when that is a safe name)."""
        name = self.names[ident]
        if not names.is_name_of(ident, name):
            raise Refused("%s: %r is not the folder name of learner %r; not a "
                          "set that tools/handouts made"
                          % (self.path.with_name(LEARNERS), name, ident))
        return name

    def folder(self, ident):
        """The learner's folder: SET/learners/NAME, NAME from learners.csv."""
        return self.path.parent / FOLDER / self.name(ident)

    def zip(self, ident):
        """The learner's zip: SET/learners/NAME.zip."""
        return self.path.parent / self.zip_path(ident)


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
        named = {row["name"]: i for i, row in read_learners(top / LEARNERS).items()}
        if folder.name not in named:
            raise NotNamed("%s: the set's %s names no learner folder %r"
                           % (folder, LEARNERS, folder.name))
        ident = named[folder.name]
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


def learner_folders(out):
    """The learners' folders of a set, SET/learners/NAME/: real folders
    only, never a link out of the set."""
    top = Path(out) / FOLDER
    if not top.is_dir() or top.is_symlink():
        return []
    return sorted(p for p in top.iterdir() if p.is_dir() and not p.is_symlink())


class NotNamed(Exception):
    """A learner's folder that its set's answer key does not name."""


def survey(out, files):
    """{path: os.stat_result} of the set's files in `out`, from lstat, never
    through a link; Refused, naming them, when `out` holds anything that is
    not its set's own: a path MANIFEST does not list, a link, a special
    file, or a learner's file under a folder that learners.csv does not
    name (`folders`: the names it gives)."""
    out = Path(out)
    folders = {"."} | {os.path.dirname(rel) for rel in files}
    for rel in list(folders):
        while rel not in (".", ""):
            rel = os.path.dirname(rel)
            folders.add(rel)
    found, stats = [], {}
    for rel, entry in entries(out):
        if rel in (MANIFEST, LOCK, SEAL) and entry.is_file(follow_symlinks=False) \
                or rel == SERVER or rel.startswith(SERVER + "/"):
            continue
        if entry.is_dir(follow_symlinks=False):
            if rel not in folders:
                found.append(rel + "/")
        elif rel in files and entry.is_file(follow_symlinks=False):
            stats[rel] = entry.stat(follow_symlinks=False)
        else:
            found.append(rel)
    if found:
        raise Refused("%s holds files that are not the set's own: %s; move them "
                      "out first" % (out, listing(found)))
    return stats


def entries(folder, rel=""):
    """(relative path, os.DirEntry) of everything under `folder`, in the
    order of sorted(folder.rglob("*")), without making a Path of each and
    never entering a link: a set of many learners is walked several times
    a run."""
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


def identity(st):
    """What changes with a file's contents, whoever writes it: a new inode,
    a size, or a time a write or a chmod moves (a ctime cannot be set back)."""
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def changed(out, files, stats=None, seal=None):
    """Files of the set that are missing or no longer what it made.  A file
    whose identity is the one `seal` ({path: identity}, read_seal) records
    is what it was when the set was sealed, and is not read again."""
    out, stats, seal = Path(out), stats or {}, seal or {}
    differ = []
    for rel, digest in sorted(files.items()):
        st = stats.get(rel)
        if st is None:
            try:
                st = os.lstat(out / rel)
            except FileNotFoundError:
                differ.append(rel)
                continue
        if not stat.S_ISREG(st.st_mode):
            differ.append(rel)
        elif seal.get(rel) != identity(st) and sha256(out / rel) != digest:
            differ.append(rel)
    return differ


def read_seal(out):
    """{path: identity} of the set's .seal; {} when it has none or it is
    not one (every file is then read)."""
    try:
        text = read_bytes(Path(out) / SEAL).decode("utf-8")
    except (OSError, UnicodeDecodeError, Refused):
        return {}
    seal = {}
    for line in text.splitlines():
        fields, sep, rel = line.partition("  ")
        numbers = fields.split()
        if not sep or len(numbers) != 5 or not all(
                n.isascii() and n.isdigit() for n in numbers):
            return {}
        seal[rel] = tuple(map(int, numbers))
    return seal


class Set:
    """An existing set, read for --force, --add, --remove and --merge, and
    checked: nothing in it but its own files, no link, no special file, its
    folders the safe names of their ids, its files what MANIFEST says (when
    `fast`, only those whose identity is not the one its seal records are
    read again)."""

    def __init__(self, out, fast=False):
        self.out = Path(out)
        self.files = manifest(out)
        if self.files is None:
            raise Refused("%s is not a set of handouts (no %s)" % (out, MANIFEST))
        self.stats = survey(out, self.files)
        self.answers = read_rows(self.out / ANSWERS, ANSWERS_HEADER)
        self.learners = {}
        for row in read_rows(self.out / LEARNERS, LEARNERS_HEADER):
            if not names.is_name_of(row["id"], row["name"]):
                raise Refused("%s/%s: %r is not the folder name of learner %r; "
                              "not a set that tools/handouts made"
                              % (out, LEARNERS, row["name"], row["id"]))
            self.learners[row["id"]] = row
        self.removed = read_rows(self.out / REMOVED, ANSWERS_HEADER, required=False)
        self.course = read_course(self.out)
        self.part = read_part(self.out) if PART in self.files else None
        lost = [r["id"] for r in self.answers if r["id"] not in self.learners]
        if lost:
            raise Refused("%s is damaged: %s names no folder for %s"
                          % (out, LEARNERS, listing(lost)))
        own = {r["name"] for r in self.learners.values()}
        strays = [rel for rel in self.files if rel.startswith(FOLDER + "/")
                  and rel.split("/")[1].removesuffix(".zip") not in own]
        if strays:
            raise Refused("%s: MANIFEST lists files of no learner of %s: %s"
                          % (out, LEARNERS, listing(strays)))
        differ = changed(out, self.files, self.stats, read_seal(out) if fast else None)
        if differ:
            raise Refused("%s: files of the set were changed or removed since it was "
                          "made: %s" % (out, listing(differ)))

    def kept_answers(self):
        return sorted(rel for rel in self.files if KEPT_ANSWERS.match(rel))


def read_part(out):
    """(K, N) of a part's PART."""
    text = read_bytes(Path(out) / PART).decode("ascii", "replace").strip()
    k, sep, n = text.partition("/")
    if not (sep and (k + n).isascii() and k.isdigit() and n.isdigit()
            and 1 <= int(k) <= int(n)):
        raise Refused("%s/%s: %r is not K/N; not a part that tools/handouts made"
                      % (out, PART, text[:40]))
    return int(k), int(n)


def refuse_unless_replaceable(out, served_ok=False, fast=False):
    """The set at `out`, checked (Set), or None for an empty folder;
    refused when `out` holds anything else, and (unless served_ok: learners
    are only added, removed or re-issued) when a course server is using it."""
    out = Path(out)
    try:
        st = os.lstat(out)
    except FileNotFoundError:
        raise Refused("%s: no set there" % out) from None
    if not stat.S_ISDIR(st.st_mode):
        raise Refused("%s exists and is not a folder of handouts; not touching it" % out)
    if manifest(out) is None:
        found = sorted(e.name + ("/" if e.is_dir(follow_symlinks=False) else "")
                       for e in os.scandir(out))
        if not found:
            return None
        raise Refused("%s is not a set of handouts (no %s); it holds %s; "
                      "not replacing it" % (out, MANIFEST, listing(found)))
    if not served_ok and serverfiles.busy(out):
        raise Refused("%s is being served (a course server holds %s/%s/lock); "
                      "stop it first" % (out, out, SERVER))
    return Set(out, fast)


def listing(names, most=8):
    shown = ", ".join(names[:most])
    return shown + (" and %d more" % (len(names) - most) if len(names) > most else "")
