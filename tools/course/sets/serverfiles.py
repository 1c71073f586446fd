"""SET/server/, the course server's own folder in a set, by name: its
files, and whether a server holds it.  The server's state module
(server/state.py) alone opens them, but for the messages traced beyond the
set's own (traces.py: read by tools/handouts and tools/grade too) and the
receipts' key (server/receipts.py); a set's readers and writers pass the
folder by, and tools/handouts asks whether a server is using it.  And the
members of the course's archive, which tools/grade reads back."""

from pathlib import Path

from ..private import held

SERVER = "server"
LOCK = "lock"                   # held (flock) for as long as a server runs
SECRET = "secret"               # the key of its sessions, CSRF tokens and code digests
TOKEN = "instructor-token"      # what the instructor signs in with
CODES = "codes.csv"             # new sign-in codes for the mail merge
DB = "serve.db"                 # the course's records
LIMITS = "limits.db"            # the throttles' buckets
RECEIPT_KEY = "receipt-key"     # the key of the hand-ins' receipts
DECOYS = "decoys.csv"           # the decoys given out
EARLIER = "earlier.csv"         # earlier terms' answer keys
TRACES_LOCK = "traces.lock"     # held by the one writer of those two
# The members of the course's archive (tools/serve SET --archive FILE), all
# that tools/grade takes from one.
ARCHIVE = ("hand-ins.csv", "grades.csv", "alerts.csv", "extensions.csv", "decisions.csv",
           "events.csv", "hints.csv", "audit.csv", "signals.csv", "course.json")


def path(set_dir, name=""):
    """SET/server/, or the file `name` in it."""
    folder = Path(set_dir) / SERVER
    return folder / name if name else folder


def busy(set_dir):
    """Whether a course server holds the set's server/ folder."""
    return held(path(set_dir, LOCK))
