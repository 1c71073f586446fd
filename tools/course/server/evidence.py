"""The evidence the server keeps, for the instructor: the signals of
grading/signals.py over the server's own records (its activity: first
downloads, sign-ins and hand-ins with their addresses), the decoys and the
earlier terms' keys of the set's server folder (sets/traces.py), read
again whenever those files change."""

import os
import threading

from ..grading import signals
from ..sets import traces
from ..sets import serverfiles
from ..tables import table
from ..errors import Refused


class Traces:
    """The set's decoys ({message: note}) and earlier terms ({message:
    (owner, term)}), read again when either file changes.  One that cannot
    be read (edited by hand, cut short) leaves what was read before and its
    `problem` for the instructor's page: no hand-in fails for it."""

    def __init__(self, set_dir):
        self.set_dir, self.lock = set_dir, threading.Lock()
        self.stamp, self.decoys, self.earlier, self.problem = None, {}, {}, None
        self.found = None           # (what they were found from, Findings)

    def _stamp(self):
        out = []
        for name in (traces.DECOYS, traces.EARLIER):
            try:
                st = os.lstat(serverfiles.path(self.set_dir, name))
                out.append((st.st_ino, st.st_mtime_ns, st.st_size))
            except FileNotFoundError:
                out.append(None)
        return tuple(out)

    def get(self):
        """(decoys, earlier) as the files are now."""
        now = self._stamp()
        with self.lock:
            if now != self.stamp:
                try:
                    decoys, earlier = traces.decoys(self.set_dir), traces.earlier(self.set_dir)
                except (Refused, OSError) as e:
                    self.problem = str(e)
                else:
                    self.decoys, self.earlier, self.problem = decoys, earlier, None
                self.stamp = now
            return self.decoys, self.earlier


def activity(state):
    """Rows of activity.csv as dicts, in the order of their times, each cell
    as tools/grade reads it back from the export (its controls shown as
    <U+0001>, blanks around it gone), so that both find the same signals."""
    return [dict(zip(signals.ACTIVITY_HEADER, (table.printable(c).strip() for c in r)))
            for r in state.activity()]


def findings(view, state, kept):
    """The class's Findings, from one read of the server's records; kept
    until the activity, the set or the traces change."""
    decoys, earlier = kept.get()
    mark = (view.stamp, state.activity_mark(), kept.stamp)
    with kept.lock:
        if kept.found is not None and kept.found[0] == mark:
            return kept.found[1]
    handins, downloads, seen = signals.activity(activity(state))
    found = signals.find(view.key, handins, downloads, seen, decoys, earlier)
    with kept.lock:
        kept.found = (mark, found)
    return found


def activity_rows(state):
    """Rows of activity.csv (times ISO 8601 UTC), learners' words neutral."""
    for r in state.activity():
        yield [table.neutral(c) for c in r]


def note(kept, ident, answer, messages):
    """The words of a hand-in's note for a decoy or an earlier term's
    message (none for one's own)."""
    traced = traces.words(*kept.get())         # read at every hand-in
    return None if answer == messages.get(ident) else traced.get(answer)
