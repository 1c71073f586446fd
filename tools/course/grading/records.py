"""The course server's records as tools/grade reads them back: the archive
that `tools/serve SET --archive FILE` writes, or the folder it was
unpacked into.  The files tools/grade grades by (hand-ins.csv, extensions.csv,
decisions.csv, hints.csv and course.json's late policy) are read bounded,
never through a link, into a private folder of this run's (0700) that goes
when it ends; a zip of other members, or of a member too big, is refused."""

import contextlib
import errno
import io
import json
import os
import stat
import tempfile
import zipfile
from pathlib import Path

from .. import private
from ..errors import Refused, quote
from ..sets import courserecord, serverfiles
from ..tables import table, workbook

USED = ("hand-ins.csv", "extensions.csv", "decisions.csv", "hints.csv", "course.json")
TIME_COLUMN = "time"                    # hand-ins.csv's
PREFIX = "grade-records-"
ZIP = b"PK\x03\x04"


class Records:
    """The files read from SOURCE, by name, in `folder`; the archive's
    late policy (None without course.json)."""

    def __init__(self, source, folder):
        self.source, self.folder = str(source), str(folder)
        self.files, self.late, self.course = set(), None, None

    def named(self, text):
        """`text` with this run's folder said as the records it holds."""
        return text.replace(self.folder, self.source)

    def path(self, name):
        return str(Path(self.folder) / name) if name in self.files else None


def zip_members(path, data):
    """{name: bytes} of the records' archive at `path`, or None when the zip is
    a workbook (a form's .xlsx)."""
    if (workbook.directory_size(data) or 0) > workbook.DIRECTORY:
        raise Refused("%s: a zip of over %d KB of member names; not the server's "
                      "archive" % (path, workbook.DIRECTORY >> 10))
    try:
        z = zipfile.ZipFile(io.BytesIO(data))
        infos = z.infolist()
    except (zipfile.BadZipFile, ValueError, EOFError) as e:
        raise Refused("%s: not a zip this tool can read (%s)" % (path, e)) from None
    names = [i.filename for i in infos]
    if "[Content_Types].xml" in names:
        return None
    strange = sorted(set(n for n in names if n not in serverfiles.ARCHIVE))
    if strange or len(names) != len(set(names)):
        raise Refused("%s: not the server's archive (%s); it holds only %s"
                      % (path, "a member %s" % quote(strange[0]) if strange
                         else "a member twice", ", ".join(serverfiles.ARCHIVE)))
    members = {}
    for info in infos:
        if info.filename not in USED:
            continue
        if stat.S_ISLNK(info.external_attr >> 16) or info.flag_bits & 1:
            raise Refused("%s: %s is %s; not the server's archive" % (
                path, info.filename, "encrypted" if info.flag_bits & 1 else "a link"))
        if info.file_size > table.MAX_BYTES:
            raise Refused("%s: %s is over %d MB unpacked; not a course's file"
                          % (path, info.filename, table.MAX_BYTES >> 20))
        try:
            with z.open(info) as f:
                body = f.read(table.MAX_BYTES + 1)
        except (zipfile.BadZipFile, NotImplementedError, ValueError, EOFError) as e:
            raise Refused("%s: %s cannot be read (%s)" % (path, info.filename, e)) from None
        if len(body) > table.MAX_BYTES:     # more than the directory said
            raise Refused("%s: %s is over %d MB unpacked; not a course's file"
                          % (path, info.filename, table.MAX_BYTES >> 20))
        members[info.filename] = body
    return members


def folder_members(path):
    """{name: bytes} of the records in the folder at `path`, none through a link."""
    members = {}
    for name in USED:
        try:
            fd = os.open(os.path.join(path, name),
                         os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except FileNotFoundError:
            continue
        except OSError as e:
            raise Refused("%s: %s" % (os.path.join(path, name), "a link; not read"
                                      if e.errno == errno.ELOOP else e.strerror)) from None
        with os.fdopen(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                raise Refused("%s: not a regular file" % os.path.join(path, name))
            members[name] = f.read(table.MAX_BYTES + 1)
        if len(members[name]) > table.MAX_BYTES:
            raise Refused("%s: over %d MB; not a course's file"
                          % (os.path.join(path, name), table.MAX_BYTES >> 20))
    return members


def zipped(path):
    """Whether `path` is a regular file that begins as a zip (the rest, a
    hand-ins file's reader says what is wrong with)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    with os.fdopen(fd, "rb") as f:
        return stat.S_ISREG(os.fstat(f.fileno()).st_mode) and f.read(4) == ZIP


def members_of(path):
    """{name: bytes} of the server's records at `path`, or None when it holds
    other hand-ins (a CSV, a workbook)."""
    if os.path.isdir(path):
        members = folder_members(path)
        if "hand-ins.csv" not in members:
            raise Refused("%s: a folder without hand-ins.csv; not the server's records"
                          % path)
        return members
    if not zipped(path):
        return None
    members = zip_members(path, table.slurp(path))
    if members is not None and "hand-ins.csv" not in members:
        raise Refused("%s: the server's archive without hand-ins.csv" % path)
    return members


@contextlib.contextmanager
def opened(path):
    """The Records of the server's records at `path` for as long as the
    block runs, or None when `path` holds other hand-ins; a refusal inside
    names the records, not the private folder."""
    members = members_of(path)
    if members is None:
        yield None
        return
    parent = tempfile.gettempdir()
    private.sweep(parent, PREFIX)
    folder = private.Folder(parent, PREFIX)
    records = Records(path, folder.path)
    try:
        for name, body in members.items():
            private.new_file(folder.path / name, body, sync=False)
            records.files.add(name)
        if "course.json" in members:
            where = records.named(str(folder.path / "course.json"))
            try:
                data = json.loads(members["course.json"].decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as e:
                raise Refused("%s: not JSON: %s" % (where, e)) from None
            records.course = courserecord.from_json(data, where)
            records.late = records.course.late
        yield records
    except Refused as e:
        raise Refused(records.named(str(e))) from None
    finally:
        folder.remove()
