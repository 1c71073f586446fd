"""The list of sign-in codes for the mail merge (SET/server/codes.csv):
a first code for every learner of the set who has none, when the server
starts and whenever the set gains learners while it runs (tools/handouts
--add), and a new one for a learner on --new-code.  The codes' digests
are kept in the database (state.py), the codes themselves only here.

A watcher looks at the set twice a second, so that a learner added by
--add has a code within a second or two, whether or not anyone asks the
server for a page meanwhile: the server's parent process (watch, in its
rounds), or a thread (start).  A worker that sees the set grow first makes
the codes all the same; it leaves them in the database for the parent,
the one writer of codes.csv (state.State.queues_codes)."""

import logging
import os
import stat
import threading

from ..tables import table
from ..sets.serverfiles import CODES
from ..errors import Refused

EVERY = 0.5                     # s between looks at the set
HEADER = ["id", "email", "code", "zip"]
log = logging.getLogger("course.server")


def zips(view):
    """{id: the learner's zip, as the set names it}"""
    return {i: view.zip_path(i) for i in view.key.messages}


def append(path, rows):
    """`rows` added to the list at `path` (0600, made with its header),
    on disk when this returns."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w", newline="", encoding="utf-8") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Refused("%s: not a regular file" % path)
        os.fchmod(fd, 0o600)
        table.write(rows, f, HEADER if os.fstat(fd).st_size == 0 else None)
        f.flush()
        os.fsync(fd)


def codes(state, view, replace=(), late=False):
    """Codes for the learners of the set who have none (or of `replace`);
    returns how many were made (`late`: counted as the set's gain)."""
    return state.make_codes(list(view.key.messages), view.key.emails, zips(view),
                            replace, late)


def late(course, view):
    """The set was read again: codes at once for the learners it gained,
    said in the log and counted for the instructor's page (state.late_count)."""
    n = codes(course.state, view, late=True)
    if n:
        log.warning("%d new learner%s of the set got a first sign-in code, in %s",
                    n, "" if n == 1 else "s", course.state.dir / CODES)
    return n


def start(course, every=EVERY):
    """The watcher of the set of `course` (an application's
    extensions["starchart"]): a daemon thread that reads the set again when
    it changes (and so makes the late learners' codes).  Returns the Event
    that stops it."""
    stop = threading.Event()

    def watching():
        while not stop.wait(every):
            watch(course)
    threading.Thread(target=watching, name="set watcher", daemon=True).start()
    return stop


def watch(course):
    """One look at the set of `course`: read again if it changed."""
    try:
        course.current.get()
    except Exception as e:          # a set half moved: the next look
        log.error("the set could not be read: %s", type(e).__name__)
