"""A hand-in's receipt: what the learner handed in and when, and what the
server said of it, signed with a key of the server's own (HMAC-SHA256,
SET/server/receipt-key, 0600).  Whoever holds the server's folder checks
one offline (tools/serve SET --receipt FILE): genuine or not, and whether
the hand-in is on record.  The answer is in it as a digest keyed by the
server, so that a receipt shown to others does not give the message away.

    Starchart hand-in receipt
    learner: ID
    time: ISO 8601, UTC
    answer: HMAC of the answer as kept
    verdict: correct | not correct | already solved, and ", late"
    signature: HMAC of the lines above"""

import errno
import hashlib
import hmac
import os
import secrets
import stat

from ..private import new_file
from ..errors import Refused
from ..tables import table
from ..sets.serverfiles import RECEIPT_KEY as KEY
from . import state as db

TITLE = "Starchart hand-in receipt"
FIELDS = ("learner", "time", "answer", "verdict")
VERDICTS = {"correct": "correct", "wrong": "not correct", "solved": "already solved"}
MOST = 4096                     # bytes of a receipt read
LEAST_KEY = 32                  # bytes of a key: it is made of 64


def key(folder, make=False):
    """The server's receipt key (SET/server/receipt-key), made when `make`;
    None when there is none."""
    path = folder / KEY
    if make and not os.path.lexists(path):
        new_file(path, secrets.token_hex(32).encode())
    if not os.path.lexists(path):
        return None
    secret = db.read_small(path).strip()
    if len(secret) < LEAST_KEY:     # one cut short would sign what anyone could forge
        raise Refused("%s: %s, not a key the server made: nothing can be signed or "
                      "checked with it" % (path, "empty" if not secret else "cut short"))
    return secret


def answer_digest(secret, ident, answer):
    return hmac.new(secret, ("answer\0%s\0%s" % (ident, answer)).encode(),
                    hashlib.sha256).hexdigest()


def _signature(secret, fields):
    body = "\n".join([TITLE] + ["%s: %s" % (f, fields[f]) for f in FIELDS])
    return hmac.new(secret, body.encode(), hashlib.sha256).hexdigest()


def make(secret, ident, moment, answer, verdict, late):
    """The receipt's text of a hand-in (its answer as kept)."""
    fields = {"learner": ident, "time": moment,
              "answer": answer_digest(secret, ident, db.kept_answer(answer)),
              "verdict": VERDICTS[verdict] + (", late" if late else "")}
    return "\n".join([TITLE] + ["%s: %s" % (f, fields[f]) for f in FIELDS]
                     + ["signature: " + _signature(secret, fields)]) + "\n"


def parse(text):
    """{field: value} of a receipt's text (blank lines and surrounding
    blanks aside; its lines end at CR and LF alone, for an id may hold
    U+2028); Refused in one line when it is not one."""
    lines = [l.strip() for l in table.LINE_END.split(text) if l.strip()]
    if not lines or lines[0] != TITLE:
        raise Refused("not a receipt: it does not begin with %r" % TITLE)
    fields = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep or name not in FIELDS + ("signature",) or name in fields:
            raise Refused("not a receipt: %r is none of its lines" % line[:60])
        fields[name] = value.strip()
    missing = [f for f in FIELDS + ("signature",) if f not in fields]
    if missing:
        raise Refused("not a receipt: no %s line" % missing[0])
    return fields


def check(secret, text, handins):
    """(fields, on record) of a genuine receipt; Refused in one line when
    it is not genuine.  `handins` (state.handins() rows) are the learner's."""
    fields = parse(text)
    if secret is None:
        raise Refused("this server has no receipt key: it signed no receipt")
    if not hmac.compare_digest(fields["signature"].encode(),
                               _signature(secret, fields).encode()):
        raise Refused("not a genuine receipt of this server: its signature does not "
                      "match what it says (forged, or altered since)")
    said = fields["verdict"].split(",")[0]
    on_record = any(
        t == fields["time"] and hmac.compare_digest(
            answer_digest(secret, i, a), fields["answer"])
        and (said == VERDICTS["solved"] or bool(c) == (said == VERDICTS["correct"]))
        for _, i, t, a, c, _ in handins if i == fields["learner"])
    return fields, on_record


def read(path):
    """A receipt's text from a regular file, bounded, never waited on (a
    FIFO) nor read through a link (a learner's file may be one to the
    server's own); as an editor may have saved it (a byte order mark of
    UTF-8 or UTF-16)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise Refused("%s is a link: not reading a receipt through it" % path) from None
        raise Refused("%s: %s" % (path, e.strerror or e)) from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise Refused("%s: not a regular file: not a receipt" % path)
    with os.fdopen(fd, "rb") as f:
        data = f.read(MOST + 1)
    if len(data) > MOST:
        raise Refused("%s: over %d bytes: not a receipt" % (path, MOST))
    for bom, codec in table.BOMS:
        if data.startswith(bom):
            return data[len(bom):].decode(codec, "replace")
    return data.decode("utf-8", "replace")
