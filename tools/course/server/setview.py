"""A set as the course server sees it: the answer key with what lies beside
it (courseset.Key, as the grader reads it), the course record, the
learners' zips and MANIFEST.  Read again whenever
MANIFEST changes (tools/handouts --add, --remove and --reissue move a new
set into place while the server runs); never the course key."""

import hashlib
import logging
import os
import threading
from pathlib import Path

from ..sets import courseset, traces

from ..grading import grading
from ..sets.courserecord import stored
from ..platforms.rosters import Finder
from ..errors import Refused
from . import policy



class View:
    def __init__(self, out):
        self.out = Path(out)
        self.stamp = stamp(self.out)
        self.files = courseset.manifest(self.out)
        if self.files is None:
            raise Refused("%s is not a set of handouts (no %s)"
                          % (self.out, courseset.MANIFEST))
        answers = self.out / courseset.ANSWERS
        if self.files.get(courseset.ANSWERS) != courseset.sha256(answers):
            raise Refused("%s: not what the set's MANIFEST says: a changed answer key "
                          "is not served" % answers)
        self.key = courseset.Key(self.out)
        self.zips = {i: self.key.zip_path(i) for i in self.key.messages}   # names checked
        self.finder = Finder(self.key.learners)
        self.course = self.key.course
        self.lock, self.result = threading.Lock(), None

    def zip_name(self, ident):
        return "%s.zip" % self.key.name(ident)

    def zip_path(self, ident):
        return self.zips[ident]

    def due(self, extension):
        """A learner's deadline, aware, or None: their extension (as
        stored), else the course's."""
        return self.extension(extension) or self.course.deadline

    @staticmethod
    def extension(text):
        """An extension as stored, aware; None for none, and for one the
        server cannot read or show (an older server's)."""
        try:
            return stored(text, "an extension")
        except Refused:
            return None

    def handout(self, ident, most):
        """The bytes of the learner's zip, or Refused when they are over
        `most` or not what MANIFEST says (the words name no learner: they
        go to the log)."""
        rel = self.zip_path(ident)
        want = self.files.get(rel)
        if want is None:
            raise Refused("a learner's zip is not in the set's MANIFEST")
        fd = os.open(self.out / rel, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        with os.fdopen(fd, "rb") as f:
            data = f.read(most + 1)
        if len(data) > most or hashlib.sha256(data).hexdigest() != want:
            raise Refused("a learner's zip is not what the set's MANIFEST says")
        return data

    def graded(self, state, kept):
        """The grader's Result of every hand-in the server holds, by the
        grader's own rule, with the extensions, the late policy, the
        decisions and the decoys and earlier terms `kept` (evidence.Traces):
        its own records, never a file between.  Kept until one of them
        changes."""
        traced = traces.words(*kept.get())
        mark = (state.mark(), kept.stamp)
        with self.lock:
            if self.result is not None and self.result[0] == mark:
                return self.result[1]
        extensions = {i: self.due(d) for i, d in state.extensions().items()}
        late, decisions = policy.in_force(self, state)
        result = grading.grade(self.key, records(state.handins()), self.course.deadline,
                               extensions, policy=late, decisions=decisions,
                               costs=state.hint_costs(), traced=traced)
        with self.lock:
            self.result = (mark, result)
        return result

    def judge(self, ident, handins, extension, late=None, decision=None, cost=None):
        """One learner's hand-ins (as state.handins() gives them) judged by
        the same rule, with their extension as stored, the late policy in
        force (policy.in_force), their decision and what their hints cost
        (state.hint_costs)."""
        due = self.due(extension)
        return grading.judge(records(handins), self.key.messages[ident], due,
                             grading.shift(late or self.course.late, due,
                                           self.course.deadline), decision,
                             cost or grading.NOTHING)


def records(handins):
    """The server's hand-ins as the grader's records."""
    return [grading.HandIn(i, stored(t), a, "hand-in %d" % n)
            for n, i, t, a, _, _ in handins]


def stamp(out):
    st = os.stat(Path(out) / courseset.MANIFEST)
    return st.st_ino, st.st_mtime_ns, st.st_size


class Current:
    """The View of the set now: read again when MANIFEST changes, and read
    until it holds still (a set moved into place while it is being read);
    `changed(view, old)` told of each new one."""

    def __init__(self, out, changed=None):
        self.out, self.changed = Path(out), changed
        self.lock = threading.Lock()
        self.view = self._read()
        self.refused = None         # the stamp of a set refused, not read again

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
                    now = stamp(self.out)
                    if now not in (self.view.stamp, self.refused):
                        old, self.view = self.view, self._read()
                        if self.changed:
                            self.changed(self.view, old)
                except Refused as e:
                    self.refused = now
                    logging.getLogger(__name__).error("%s; the set as it was is served", e)
                except OSError:
                    pass
        return self.view
