"""The list of sign-in codes for the mail merge (SET/server/codes.csv):
a first code for every learner of the set who has none, when the server
starts and whenever the set gains learners while it runs (tools/handouts
--add), and a new one for a learner on --new-code.  The codes' digests
are kept in the database (state.py), the codes themselves only here.

A watcher (start) looks at the set twice a second, so that a learner
added by --add has a code within a second or two, whether or not anyone
asks the server for a page meanwhile.  One process of a server runs it."""

import logging
import threading

from ..courseset import CODES

EVERY = 0.5                     # s between looks at the set
log = logging.getLogger("course.server")


def zips(view):
    """{id: the learner's zip, as the set names it}"""
    return {i: view.zip_path(i) for i in view.key.messages}


def codes(state, view, replace=()):
    """Codes for the learners of the set who have none (or of `replace`);
    returns how many were made."""
    return state.make_codes(list(view.key.messages), view.key.emails, zips(view),
                            replace)


def late(course, view):
    """The set was read again: codes at once for the learners it gained,
    said in the log and counted for the instructor's page."""
    n = codes(course.state, view)
    if n:
        course.late += n
        log.warning("%d new learner%s of the set got a first sign-in code, in %s",
                    n, "" if n == 1 else "s", course.state.dir / CODES)
    return n


def start(course, every=EVERY):
    """The watcher of the set of `course` (an application's
    extensions["starchart"]): a daemon thread that reads the set again when
    it changes (and so makes the late learners' codes).  Returns the Event
    that stops it."""
    stop = threading.Event()

    def watch():
        while not stop.wait(every):
            try:
                course.current.get()
            except Exception as e:          # a set half moved: the next look
                log.error("the set could not be read: %s", type(e).__name__)
    threading.Thread(target=watch, name="set watcher", daemon=True).start()
    return stop
