"""How the course's tools fail, and the one map of failures to statuses:

    0           done
    1           Failed: a build, a check or a write failed; an OSError
    2           Refused: input or options refused; a usage error
    128 + N     Interrupted by signal N

A tool raises one of these and the command-line layer (frontend) says it in
one line and leaves with its status; no tool picks a status of its own.
epilog() gives a tool's help the same map in words."""

import signal
import unicodedata
from concurrent.futures import TimeoutError as Pending

# The signals that end a run: each is an Interrupted.
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
STEP = 0.2              # s the main thread waits at a time
MOST_SHOWN = 40         # characters of a value quoted in a refusal

DONE = 0


class Failed(Exception):
    """What the tool set out to do could not be done: status 1.  Without
    text, the tool has said already what failed."""
    status = 1
    means = "a build, a check or a write failed"


class Refused(Exception):
    """Input or options refused; the text names the file and line, or the
    option: status 2."""
    status = 2
    means = "refused input or options (one line per problem)"


class Interrupted(BaseException):
    """A signal that ends the run: status 128 + the signal."""
    means = "interrupted by signal N"

    def __init__(self, signum, note=None):
        super().__init__(signal.Signals(signum).name)
        self.signum, self.note = signum, note

    @property
    def status(self):
        return 128 + self.signum


def epilog(done="done", failed=Failed.means, refused=Refused.means,
           interrupted=Interrupted.means):
    """The statuses of a tool, as its --help ends: the map above, with
    the tool's own words for what each means to it (interrupted None: a
    tool that a signal stops, with status 0)."""
    return "Status %d: %s; %d: %s; %d: %s%s." % (
        DONE, done, Failed.status, failed, Refused.status, refused,
        "; 128 + N: " + interrupted if interrupted else "")


def settled(future):
    """`future`, once it is done, waited for a step at a time: a signal the
    kernel hands to another thread is handled only when the main thread
    next runs, so the main thread never waits long at once."""
    while True:
        try:
            future.exception(timeout=STEP)
            return future
        except Pending:
            continue


def clip(text, most=MOST_SHOWN):
    return text if len(text) <= most else text[:most - 1] + "\u2026"


def quote(text, most=MOST_SHOWN):
    """A value as a refusal names it: in backticks, every control visible,
    at most `most` characters of it."""
    text = "".join("<U+%04X>" % ord(c) if unicodedata.category(c) in ("Cc", "Cf")
                   else c for c in clip(text, most))
    return "`%s`" % text
