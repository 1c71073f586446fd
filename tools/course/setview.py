"""A set as the course server sees it: the answer key (answers.csv, with
removed.csv, learners.csv and course.json beside it, read by the grader's
own code), the learners' zip names and MANIFEST.  Read again whenever
MANIFEST changes (tools/handouts --add, --remove and --reissue move a new
set into place while the server runs); never the course key."""

import hashlib
import os
import threading
from datetime import datetime
from pathlib import Path

from . import courseset, grading
from .platforms import Finder
from .table import Refused

MAX_ZIP = 64 << 20


class View:
    def __init__(self, out):
        self.out = Path(out)
        self.stamp = stamp(self.out)
        found = courseset.Set(self.out)
        self.files = found.files
        self.key = grading.load_key(self.out / courseset.ANSWERS)
        self.names = {i: row["name"] for i, row in found.learners.items()}
        self.emails = {i: row["email"] for i, row in found.learners.items()}
        self.finder = Finder(self.key.learners)
        self.course = self.key.course
        self.deadline = grading.course_deadline(self.course)

    def zip_name(self, ident):
        return "%s.zip" % self.names[ident]

    def zip_path(self, ident):
        return "%s/%s" % (courseset.FOLDER, self.zip_name(ident))

    def handout(self, ident):
        """The bytes of the learner's zip, or Refused when they are not what
        MANIFEST says."""
        rel = self.zip_path(ident)
        want = self.files.get(rel)
        if want is None:
            raise Refused("%s is not in the set's MANIFEST" % rel)
        fd = os.open(self.out / rel, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        with os.fdopen(fd, "rb") as f:
            data = f.read(MAX_ZIP + 1)
        if len(data) > MAX_ZIP or hashlib.sha256(data).hexdigest() != want:
            raise Refused("%s is not what the set's MANIFEST says" % rel)
        return data


def stamp(out):
    st = os.stat(Path(out) / courseset.MANIFEST)
    return st.st_ino, st.st_mtime_ns, st.st_size


class Current:
    """The View of the set now: read again when MANIFEST changes, and read
    until it holds still (a set moved into place while it is being read)."""

    def __init__(self, out):
        self.out = Path(out)
        self.lock = threading.Lock()
        self.view = self._read()

    def _read(self):
        for _ in range(20):
            try:
                view = View(self.out)
                if stamp(self.out) == view.stamp:
                    return view
            except (OSError, Refused):
                pass
            threading.Event().wait(0.05)
        return View(self.out)

    def get(self):
        try:
            changed = stamp(self.out) != self.view.stamp
        except OSError:
            return self.view        # the set is being moved: the last one holds
        if changed:
            with self.lock:
                try:
                    if stamp(self.out) != self.view.stamp:
                        self.view = self._read()
                except (OSError, Refused):
                    pass
        return self.view


def due(view, extensions, ident):
    """The learner's deadline, aware, or None: their extension, else the
    course's."""
    if ident in extensions:
        return datetime.fromisoformat(extensions[ident])
    return view.deadline
