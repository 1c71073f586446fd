"""Messages that are no learner's of the set but are traced when handed in,
kept in the server's folder of the set (0600 each; tools/handouts never
writes there, so they stay whatever --add, --remove and --reissue do):

    SET/server/decoys.csv   message,note,made: decoys the instructor gave out
                            (a message of a learner's shape that is no
                            learner's), with where they were given
    SET/server/earlier.csv  term,id,message: earlier terms' answer keys, as
                            read from their sets (never written back there)

No learner's file holds either: a learner's folder and zip are made from
the answer key alone.  A decoy is drawn from a random key of its own and
kept only when it is no message of the set (its learners', those taken
out, those --force replaced), of an earlier term, or another decoy; a
learner added later draws again past every decoy (tools/handouts reads
this file)."""

import fcntl
import os
import secrets
import stat
from pathlib import Path

from ..private import new_file
from ..errors import Refused
from ..tables import table
from . import courseset, message, serverfiles
from .courseset import ANSWERS, KEPT_ANSWERS, REMOVED
from .serverfiles import DECOYS, EARLIER, TRACES_LOCK

DECOYS_HEADER = ["message", "note", "made"]
EARLIER_HEADER = ["term", "id", "message"]
MOST_NOTE, MOST_TERM = 300, 100
MOST_BYTES = 64 << 20           # of either file: an earlier term of many learners
DRAWS = 1000


def folder(set_dir):
    """SET/server/, or None when there is none; Refused when it is no
    folder (a link out of the set)."""
    top = serverfiles.path(set_dir)
    try:
        st = os.lstat(top)
    except FileNotFoundError:
        return None
    if not stat.S_ISDIR(st.st_mode):
        raise Refused("%s: not a folder" % top)
    return top


def read(set_dir, name, header):
    """The rows of SET/server/NAME ([] when there is none), bounded, never
    through a link."""
    if folder(set_dir) is None:
        return []
    path = serverfiles.path(set_dir, name)
    try:
        fd = courseset.open_file(path)
    except FileNotFoundError:
        return []
    with os.fdopen(fd, "rb") as f:
        if os.fstat(f.fileno()).st_size > MOST_BYTES:
            raise Refused("%s: over %d MB; not the server's" % (path, MOST_BYTES >> 20))
    return courseset.read_rows(path, header)


def decoys(set_dir):
    """{message: note} of the decoys given out for the set."""
    return {r["message"]: r["note"] for r in read(set_dir, DECOYS, DECOYS_HEADER)}


def earlier(set_dir):
    """{message: (owner, term)} of the earlier terms' keys the set took."""
    return {r["message"]: (r["id"], r["term"])
            for r in read(set_dir, EARLIER, EARLIER_HEADER)}


def words(decoys, earlier):
    """{message: the words a hand-in of it is noted with}, of the decoys
    ({message: note}) and the earlier terms ({message: (owner, term)})."""
    out = {m: "the message of %s of term %s" % e for m, e in earlier.items()}
    out.update((m, "a decoy (given %s)" % n) for m, n in decoys.items())
    return out


def set_messages(set_dir):
    """Every message the set has given: its learners', those taken out and
    re-issued (removed.csv), those --force replaced (answers.N.csv)."""
    top = Path(set_dir)
    found = {r["message"] for r in courseset.read_answers(top / ANSWERS)}
    found |= {r["message"] for r in courseset.read_answers(top / REMOVED, required=False)}
    for entry in sorted(os.listdir(top)):
        if KEPT_ANSWERS.match(entry):
            found |= {r["message"] for r in courseset.read_answers(top / entry)}
    return found


def taken(set_dir):
    """The messages a learner the set gains must not draw: the decoys."""
    return set(decoys(set_dir))


def new_decoy(set_dir, note, made):
    """A decoy for the set, kept with `note` (where it is given) and `made`
    (ISO 8601): its message."""
    note = " ".join(note.split())
    if not note or len(note) > MOST_NOTE:
        raise Refused("a decoy's note (where it is given) is 1 to %d characters"
                      % MOST_NOTE)
    words = message.Words(*message.load_words())
    with _locked(set_dir):
        rows = read(set_dir, DECOYS, DECOYS_HEADER)
        used = set_messages(set_dir) | set(earlier(set_dir)) | {r["message"] for r in rows}
        for _ in range(DRAWS):
            text, _ = message.derive(secrets.token_bytes(32), "decoy", words)
            if text is not None and text not in used:
                break
        else:
            raise Refused("the word list has no message left for a decoy")
        _write(set_dir, DECOYS, DECOYS_HEADER, rows + [
            {"message": text, "note": note, "made": made}])
    return text


def take_earlier(set_dir, term, answers):
    """An earlier term's answer key (a set, or its answers.csv; removed.csv
    beside it too) taken as `term`, read only; replaces what was taken as
    that term before.  (messages taken, those that are this set's own too
    and so are never traced.)"""
    term = " ".join(term.split())
    if not term or len(term) > MOST_TERM:
        raise Refused("--earlier-term: a term's name is 1 to %d characters" % MOST_TERM)
    key = courseset.Key(answers)
    if key.path.parent.resolve() == Path(set_dir).resolve():
        raise Refused("%s is this set's own answer key, not an earlier term's" % key.path)
    own = set_messages(set_dir)
    with _locked(set_dir):
        rows = [r for r in read(set_dir, EARLIER, EARLIER_HEADER) if r["term"] != term]
        new = [{"term": term, "id": i, "message": m} for m, i in key.owner.items()]
        _write(set_dir, EARLIER, EARLIER_HEADER, rows + new)
    return len(new), sum(1 for r in new if r["message"] in own)


def carry(parts, out):
    """The decoys and earlier terms of sets joined (--merge) into the new
    set at `out` (its server folder made for them), each once; refused when
    one is a message of the joined set."""
    own = set_messages(out)
    for name, header in ((DECOYS, DECOYS_HEADER), (EARLIER, EARLIER_HEADER)):
        rows, seen = [], set()
        for part in parts:
            for r in read(part, name, header):
                if tuple(r.values()) not in seen:
                    seen.add(tuple(r.values()))
                    rows.append(r)
        clash = [r for r in rows if name == DECOYS and r["message"] in own]
        if clash:
            raise Refused("a decoy of the parts (given %s) is a learner's message of "
                          "the joined set" % clash[0]["note"])
        if rows:
            if folder(out) is None:
                os.mkdir(serverfiles.path(out), 0o700)
            _write(out, name, header, rows)


def _write(set_dir, name, header, rows):
    path = serverfiles.path(set_dir, name)
    aside = path.with_name(name + ".new")
    if os.path.lexists(aside):
        os.unlink(aside)
    new_file(aside, table.csv_bytes(header, [[r[c] for c in header] for r in rows]))
    os.replace(aside, path)


class _locked:
    """SET/server/traces.lock held: one writer of these files at a time."""

    def __init__(self, set_dir):
        top = folder(set_dir)
        if top is None:
            raise Refused("%s: no such folder: start the server on the set once "
                          "first" % serverfiles.path(set_dir))
        self.path = top / TRACES_LOCK

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                          0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def __exit__(self, *exc):
        os.close(self.fd)
