"""The course server's database module: what it keeps of its own, apart
from the set, in SET/server/ (0700, every file 0600), and every SQL
statement it runs, beside its schema (schema.sql):

    lock                held (flock, exclusive) for as long as a server runs
    secret              the key of its sessions, CSRF tokens and code digests
    instructor-token    what the instructor signs in with
    codes.csv           new sign-in codes for the mail merge, to be deleted after it
    serve.db            SQLite (database.py): codes' digests, sessions, downloads,
                        hand-ins and sign-ins with their addresses, extensions,
                        the instructor's events, late codes, the staff's
                        decisions, the late policy set here
    receipt-key         the key of the hand-ins' receipts (receipts.py)
    decoys.csv, earlier.csv   messages traced beyond the set's (sets/traces.py)
    limits.db           the throttles' buckets (limits.py)
    *.writing           held (flock) by the one process writing that database

The folder is made by the first start and never made anew while a server
runs: tools/handouts may move the set around it, and renames it back."""

import contextlib
import fcntl
import hashlib
import hmac
import os
import secrets
import sqlite3
import stat
import time
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from pathlib import Path
from urllib.parse import quote

from ..sets import serverfiles
from ..sets.serverfiles import CODES, DB, DECOYS, EARLIER, LOCK, RECEIPT_KEY, SECRET, TOKEN
from ..sets.message import LENGTH
from ..private import new_file
from ..errors import Refused
from ..tables.table import visible
from ..grading.signals import network
from . import codelist
from .database import Database
from .limits import Limits

# No 0/o, 1/l/i: a code survives being read aloud or typed on a phone.
ALPHABET = "23456789abcdefghjkmnpqrstuvwxyz"
CODE_LENGTH = 12                # 12 x log2(31) = 59 bits
SESSION_CHARS = (20, 100)       # of a session's cookie value: made 43, taken 20 to 100
SWEEP_EVERY = 60.0              # s between sweeps of expired sessions
MOST_SIGNINS = 100              # of a learner's kept; past them, those of a new network
MOST_ANSWER = LENGTH + 20       # characters of a hand-in kept: no message is longer
KEEP_HANDIN = "INSERT INTO handins (id, time, answer, correct, note, address) " \
    "VALUES (?, ?, ?, ?, ?, ?)"
# What --backup carries beside the database, at most so many bytes each;
# the table of the copy's own that holds them, which a restore takes out.
KEPT = {SECRET: 4096, TOKEN: 4096, CODES: 64 << 20, RECEIPT_KEY: 4096, DECOYS: 64 << 20,
        EARLIER: 64 << 20}
BACKUP_FILES = "backup_files"
PURGED = "purged codes and sessions"
SCHEMA = (Path(__file__).with_name("schema.sql")).read_text(encoding="utf-8")


@dataclass(frozen=True)
class Who:
    """Who a session is: a learner (their id in the key), a member of the
    staff (their name, with the role the staff table gives them now) or
    the instructor of the token (neither).  Kept in the database as
    `learner:ID`, `staff:NAME` or `instructor`."""
    learner: str = None
    staff: str = None
    role: str = field(default=None, compare=False)

    def stored(self):
        if self.staff is not None:
            return "staff:" + self.staff
        return "instructor" if self.learner is None else "learner:" + self.learner

    __str__ = stored

    @property
    def name(self):
        """Who did a change, as the audit log names them."""
        return self.staff if self.staff is not None else self.learner or "instructor"

    @classmethod
    def of(cls, stored, role=None):
        if stored == "instructor":
            return INSTRUCTOR
        kind, _, ident = stored.partition(":")
        if kind == "staff" and ident:
            return cls(staff=ident, role=role)
        return cls(ident) if kind == "learner" and ident else None


INSTRUCTOR = Who(role="instructor")


def now():
    """This moment in UTC, ISO 8601, to the second (as the grader reads it)."""
    return datetime.now(timezone.utc).replace(microsecond=0).isoformat()


def new_code():
    raw = "".join(secrets.choice(ALPHABET) for _ in range(CODE_LENGTH))
    return "-".join(raw[i:i + 4] for i in range(0, CODE_LENGTH, 4))


def typed_code(text):
    """A code as typed: without blanks or dashes, lower case."""
    return "".join(c for c in text.lower() if c not in " -\t")


def kept_answer(answer):
    """A hand-in's answer as it is kept: its controls visible, then at most
    MOST_ANSWER characters and a mark that it went on (kept twice, the same)."""
    answer = visible(answer)
    return answer if len(answer) <= MOST_ANSWER else answer[:MOST_ANSWER] + "\u2026"


def read_small(path, most=4096):
    """A regular file's bytes, at most `most`."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise Refused("%s: not a regular file" % path)
        data = f.read(most + 1)
    if len(data) > most:
        raise Refused("%s: over %d bytes; not the server's" % (path, most))
    return data


def token(set_dir):
    """The instructor's token of the set's server, as text: for a client
    signing in, without opening the database."""
    return read_small(serverfiles.path(set_dir, TOKEN)).strip().decode()


def own_folder(folder):
    """SET/server/ as the server keeps it: a folder of this user's, never a
    link out of the set, closed to others."""
    try:
        st = os.lstat(folder)
    except FileNotFoundError:
        raise Refused("%s: no such folder: the server has not run on this set"
                      % folder) from None
    if not stat.S_ISDIR(st.st_mode):
        raise Refused("%s: not a folder" % folder)
    if st.st_uid != os.geteuid():
        raise Refused("%s: belongs to another user" % folder)
    if st.st_mode & 0o077:
        os.chmod(folder, 0o700)


class State:
    """SET/server/ of one set: opened (made on the first start), its files
    read, the database open.  `serving` takes the lock, which only one
    server holds (its workers share it); the other commands work beside a
    running server.  A server's worker sets `queues_codes`: the codes it
    makes are left in the database for the one writer of codes.csv."""

    queues_codes = False

    def __init__(self, set_dir, make=False, serving=False):
        self.dir = serverfiles.path(set_dir)
        self.made = []
        if make and not os.path.lexists(self.dir):
            os.mkdir(self.dir, 0o700)
            self.made.append("folder")
        own_folder(self.dir)
        self.lock = None
        if serving:
            self.lock = os.open(self.dir / LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW
                                | os.O_CLOEXEC, 0o600)
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(self.lock)
                raise Refused("%s is already being served (a server holds %s)"
                              % (set_dir, self.dir / LOCK)) from None
        self.secret = self._kept(SECRET, lambda: secrets.token_hex(32).encode(), make)
        self.nobody = self.digest("code", "\0none")    # what a stranger's code is compared to
        self._kept(TOKEN, lambda: secrets.token_urlsafe(24).encode(), make)
        if not make and not os.path.lexists(self.dir / DB):
            raise Refused("%s: no database: the server has not run on this set"
                          % self.dir)
        self.swept = 0.0
        self.database = Database(self.dir, DB, SCHEMA, migrate=self._migrate)
        self.limits = Limits(self.dir)
        self.connect()
        if serving:
            self.write_late_codes()
            with self.transaction() as db:      # counted from this start
                db.execute("DELETE FROM late")

    def connect(self):
        """Connected anew (after a fork: no connection is carried across one)."""
        self.database.connect()

    def disconnect(self):
        self.limits.close()
        self.database.close()

    db = property(lambda self: self.database.db)
    mutex = property(lambda self: self.database.mutex)

    def _migrate(self):
        """A database of an older server brought to the schema: the codes'
        and sessions' generations added, the hand-ins' addresses, the
        hand-ins' unread columns gone."""
        def columns(name):
            return {r[1] for r in self.db.execute("PRAGMA table_info(%s)" % name)}
        for name, column in (("codes", "generation INTEGER NOT NULL DEFAULT 0"),
                             ("sessions", "generation INTEGER"),
                             ("handins", "address TEXT NOT NULL DEFAULT ''")):
            if column.split()[0] not in columns(name):
                self.db.execute("ALTER TABLE %s ADD COLUMN %s" % (name, column))
        for column in ("late", "owner") if "late" in columns("handins") else ():
            self.db.execute("ALTER TABLE handins DROP COLUMN %s" % column)

    def _kept(self, name, make_value, make):
        path = self.dir / name
        if not os.path.lexists(path):
            if not make:
                raise Refused("%s: missing" % path)
            new_file(path, make_value())
            self.made.append(name)
        return read_small(path).strip()

    # --- the instructor's token ---

    def token(self):
        """The token and its generation, the generation read first: a
        token replaced after it was read is of an older generation."""
        generation = self.token_generation()
        return read_small(self.dir / TOKEN).strip(), generation

    def token_generation(self, query=None):
        rows = (query or self.query)("SELECT generation FROM token")
        return rows[0][0] if rows else 0

    def new_token(self):
        """The token replaced, then its generation counted on and the
        instructor's sessions ended in one transaction: a sign-in that read
        the old token read the old generation before it."""
        path = self.dir / TOKEN
        aside = self.dir / (TOKEN + ".new")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(aside)
        new_file(aside, secrets.token_urlsafe(24).encode())
        os.replace(aside, path)
        with self.transaction() as db:
            db.execute("INSERT INTO token VALUES (1, 1) ON CONFLICT (one) DO UPDATE "
                       "SET generation = generation + 1")
            db.execute("DELETE FROM sessions WHERE who = ?", (INSTRUCTOR.stored(),))
            db.execute("INSERT INTO events (time, what) VALUES (?, ?)",
                       (now(), "new instructor token"))

    # --- keyed digests ---

    def digest(self, kind, value):
        return hmac.new(self.secret, ("%s\0%s" % (kind, value)).encode(),
                        hashlib.sha256).hexdigest()

    # --- the database ---

    def transaction(self, write=True):
        """A transaction (database.py); `write` False: one moment, read."""
        return self.database.transaction(write)

    def reading(self):
        """Reads of one moment of the database, taking no writer's lock."""
        return self.database.transaction(write=False)

    def query(self, sql, args=()):
        return self.database.query(sql, args)

    def event(self, what):
        with self.transaction() as db:
            db.execute("INSERT INTO events (time, what) VALUES (?, ?)", (now(), what))

    # --- sign-in codes ---

    def has_code(self, ident):
        return bool(self.query("SELECT 1 FROM codes WHERE id = ?", (ident,)))

    def make_codes(self, learners, emails, zips, replace=(), late=False):
        """A code for each of `learners` that has none (and for those of
        `replace`), its digest kept, the code itself added to codes.csv;
        returns how many.  `late`: learners the set gained while served,
        counted (late_count); a worker leaves their codes to the writer of
        codes.csv (write_late_codes)."""
        rows = []
        with self.transaction() as db:
            have = {r[0] for r in db.execute("SELECT id FROM codes")}
            for ident in learners:
                if ident in have and ident not in replace:
                    continue
                code = new_code()
                db.execute("INSERT INTO codes (id, digest, made) VALUES (?, ?, ?) "
                           "ON CONFLICT (id) DO UPDATE SET digest = excluded.digest, "
                           "made = excluded.made, generation = generation + 1",
                           (ident, self.digest("code", typed_code(code)), now()))
                rows.append([visible(ident), emails.get(ident, ""), code, zips.get(ident, "")])
            if late:
                db.executemany("INSERT OR REPLACE INTO late VALUES (?, ?, ?, ?)",
                               [r if self.queues_codes else r[:2] + ["", r[3]]
                                for r in rows])
            if rows and not (late and self.queues_codes):
                codelist.append(self.dir / CODES, rows)
        return len(rows)

    def write_late_codes(self):
        """The codes workers made, added to codes.csv by this one process,
        then gone from the database."""
        if not self.query("SELECT 1 FROM late WHERE code != '' LIMIT 1"):
            return 0
        with self.transaction() as db:
            rows = db.execute("SELECT id, email, code, zip FROM late WHERE code != '' "
                              "ORDER BY rowid").fetchall()
            if rows:
                codelist.append(self.dir / CODES, rows)
                db.execute("UPDATE late SET code = ''")
        return len(rows)

    def late_count(self):
        """How many learners the set gained got a code since the server started."""
        return self.query("SELECT count(*) FROM late")[0][0]

    def code_matches(self, ident, code):
        """The generation of the learner's code when `code` is it, else
        None; compared in constant time, and with the same work for an id
        that is no learner's (looked up, and compared against a digest of
        nothing)."""
        rows = self.query("SELECT digest, generation FROM codes WHERE id = ?",
                          (ident or "\0",))
        kept, generation = rows[0] if rows else (self.nobody, None)
        same = hmac.compare_digest(kept, self.digest("code", typed_code(code)))
        return generation if same and ident else None

    # --- sessions ---

    def start_session(self, who, hours, each, generation=None, ending=None):
        """A new session of `who` (a Who) for `hours`, of `each` at most: its cookie value, the
        session kept as its digest, with the generation of the learner's
        code it was opened with (None: its code's now), the instructor's
        with the token's (given, as token() read it); in the same
        transaction the session of the cookie value `ending` ended, the
        oldest of `who`'s beyond `each` too, and the expired swept
        (by their index, once a minute at most)."""
        value, stored = secrets.token_urlsafe(32), who.stored()
        t = time.time()
        with self.transaction() as db:
            if ending and len(ending) <= SESSION_CHARS[1]:
                db.execute("DELETE FROM sessions WHERE digest = ?",
                           (self.digest("session", ending),))
            if t - self.swept >= SWEEP_EVERY:
                db.execute("DELETE FROM sessions WHERE expires < ?", (t,))
                self.swept = t
            if generation is None and who.learner is not None:
                generation = (db.execute("SELECT generation FROM codes WHERE id = ?",
                                         (who.learner,)).fetchone() or (None,))[0]
            db.execute("INSERT INTO sessions (digest, who, expires, generation) "
                       "VALUES (?, ?, ?, ?)", (self.digest("session", value), stored,
                                               t + hours * 3600, generation))
            db.execute("DELETE FROM sessions WHERE who = ? AND digest NOT IN "
                       "(SELECT digest FROM sessions WHERE who = ? "
                       "ORDER BY expires DESC LIMIT ?)", (stored, stored, each))
        return value

    def session(self, value, query=None):
        """Who (a Who) the session of a cookie value is, or None: expired,
        or opened with a code or token replaced since (--new-code,
        --new-token), is none.  `query`: another connection's
        (session_reader)."""
        if not value or len(value) > SESSION_CHARS[1]:
            return None
        rows = (query or self.query)(
            "SELECT s.who, s.expires, s.generation, "
            "CASE WHEN s.who = 'instructor' THEN coalesce(t.generation, 0) "
            "WHEN s.who GLOB 'staff:*' THEN st.generation "
            "ELSE c.generation END, st.role FROM sessions s "
            "LEFT JOIN codes c ON s.who GLOB 'learner:*' AND c.id = substr(s.who, 9) "
            "LEFT JOIN token t ON s.who = 'instructor' "
            "LEFT JOIN staff st ON s.who GLOB 'staff:*' AND st.name = substr(s.who, 7) "
            "AND st.ended IS NULL "
            "WHERE s.digest = ?",
            (self.digest("session", value),))
        if not rows or rows[0][1] <= time.time():
            return None
        who, _, opened, current, role = rows[0]
        who = Who.of(who, role)
        if who is None or (who.staff is not None and role is None):
            return None         # a staff member's sign-in ended
        if who == INSTRUCTOR:
            opened = opened or 0        # opened before tokens had generations
        if opened != current:
            return None
        return who

    def end_sessions_of(self, who):
        with self.transaction() as db:
            db.execute("DELETE FROM sessions WHERE who = ?", (who.stored(),))

    def end_session(self, value):
        if value and len(value) <= SESSION_CHARS[1]:
            with self.transaction() as db:
                db.execute("DELETE FROM sessions WHERE digest = ?",
                           (self.digest("session", value),))

    # --- what learners do ---

    def record_download(self, ident):
        """The learner's first download kept (later ones write nothing)."""
        with self.transaction() as db:
            db.execute("INSERT INTO downloads VALUES (?, ?, 1) ON CONFLICT (id) DO "
                       "NOTHING", (ident, now()))

    def downloads(self):
        """{id: the first download's time}"""
        return dict(self.query("SELECT id, first FROM downloads"))

    def record_signin(self, ident, address):
        """A learner's sign-in kept with the address it came from: the first
        MOST_SIGNINS, then only one from a network none of them came from,
        so that signing in over and over grows the records no further."""
        with self.transaction() as db:
            kept = db.execute("SELECT count(*) FROM signins WHERE id = ?", (ident,)).fetchone()[0]
            if kept >= MOST_SIGNINS and network(address) in {network(a) for (a,) in db.execute(
                    "SELECT DISTINCT address FROM signins WHERE id = ?", (ident,))}:
                return
            db.execute("INSERT INTO signins (id, time, address) VALUES (?, ?, ?)",
                       (ident, now(), address))

    def activity_mark(self):
        """What the activity depends on, cheaply: changed with every first
        download, sign-in and hand-in."""
        return self.query("SELECT (SELECT max(n) FROM handins), (SELECT count(*) FROM "
                          "handins), (SELECT max(n) FROM signins), (SELECT count(*) FROM "
                          "downloads)")[0]

    def activity(self):
        """(what, id, time, address, answer) of every first download, sign-in
        and hand-in, in the order of their times: download, sign-in or
        hand-in."""
        return self.query(
            "SELECT 'download', id, first, '', '' FROM downloads UNION ALL "
            "SELECT 'sign-in', id, time, address, '' FROM signins UNION ALL "
            "SELECT 'hand-in', id, time, address, answer FROM handins "
            "ORDER BY 3, 1")

    def learner(self, ident):
        """(hand-ins, extension or None, downloaded) of one learner, in one
        read: the hand-ins as handins() gives them."""
        with self.reading() as db:
            return self._learner(db, ident)

    def _learner(self, db, ident):
        rows = db.execute("SELECT n, id, time, answer, correct, note FROM handins "
                          "WHERE id = ? ORDER BY n", (ident,)).fetchall()
        extension, downloaded = db.execute(
            "SELECT (SELECT deadline FROM extensions WHERE id = ?), "
            "EXISTS (SELECT 1 FROM downloads WHERE id = ?)", (ident, ident)).fetchone()
        return [self._shown(r) for r in rows], extension, bool(downloaded)

    def add_handin(self, ident, moment, answer, judge, most, address=""):
        """A hand-in of `answer` (kept as kept_answer keeps it) at `moment`,
        judged and kept in one transaction: `judge(handins, extension,
        downloaded)` of the learner's record with the new hand-in's row
        last gives (correct, note, outcome).  Returns (None, outcome), or
        ("day" | "all", None) with nothing kept when a bound is reached.
        `most` is (in 24 hours, in all).  Two hand-ins of one learner at
        once are judged one after the other, each seeing the other's."""
        answer = kept_answer(answer)
        with self.transaction() as db:
            reached = self._reached(db, ident, most)
            if reached:
                return reached, None
            rows, extension, downloaded = self._learner(db, ident)
            n = rows[-1][0] + 1 if rows else 1          # its number, near enough for a label
            correct, note, outcome = judge(
                rows + [(n, ident, moment, answer, None, None)], extension, downloaded)
            db.execute(KEEP_HANDIN, (ident, moment, answer, int(correct), note, address))
        return None, outcome

    def keep_handin(self, ident, moment, answer, correct, note="", address=""):
        """A hand-in kept as it is given, judged by the caller."""
        self.keep_handins([(ident, moment, kept_answer(answer), correct, note, address)])

    def keep_handins(self, rows):
        """Rows of hand-ins (id, time, answer, correct, note[, address])
        written as they are, in one transaction: a class's worth at once, or
        what an older server kept (its answers neither bounded nor made
        visible)."""
        with self.transaction() as db:
            db.executemany(KEEP_HANDIN, ((r[0], r[1], r[2], int(r[3]), r[4],
                                          r[5] if len(r) > 5 else "") for r in rows))

    def reached(self, ident, most):
        """None, "day" or "all": the bound of hand-ins the learner has
        reached, of `most` (in 24 hours, in all)."""
        with self.mutex:
            return self._reached(self.db, ident, most)

    @staticmethod
    def _reached(db, ident, most):
        # Since the instructor last lifted the bounds of this learner, if ever.
        since, base = (db.execute("SELECT since, base FROM lifts WHERE id = ?",
                                  (ident,)).fetchone() or ("", 0))
        day = (datetime.now(timezone.utc) - timedelta(days=1)).replace(
            microsecond=0).isoformat()
        total, today = db.execute(
            "SELECT count(*), count(CASE WHEN time > ? THEN 1 END) FROM handins "
            "WHERE id = ?", (max(day, since), ident)).fetchone()
        per_day, in_all = most
        if total - base >= in_all:
            return "all"
        return "day" if today >= per_day else None

    def lift(self, ident):
        """The learner's bounds of hand-ins counted afresh from now."""
        with self.transaction() as db:
            (total,) = db.execute("SELECT count(*) FROM handins WHERE id = ?",
                                  (ident,)).fetchone()
            db.execute("INSERT OR REPLACE INTO lifts VALUES (?, ?, ?)",
                       (ident, now(), total))
        self.event("lifted the bounds of hand-ins of %s" % ident)

    def handins(self, ident=None):
        """(n, id, time, answer, correct, note) of every hand-in, or of one
        learner's, in the order they came; the answers' controls visible
        (however an older server kept them)."""
        where, args = ("", ()) if ident is None else ("WHERE id = ? ", (ident,))
        return [self._shown(r) for r in self.query(
            "SELECT n, id, time, answer, correct, note FROM handins %sORDER BY n" % where, args)]

    @staticmethod
    def _shown(row):
        return row if row[3].isascii() else (row[0], row[1], row[2], visible(row[3])) + row[4:]

    # --- what the instructor does ---

    def extensions(self):
        """{id: deadline, ISO 8601}"""
        return dict(self.query("SELECT id, deadline FROM extensions"))

    def set_extension(self, ident, deadline):
        with self.transaction() as db:
            if deadline is None:
                db.execute("DELETE FROM extensions WHERE id = ?", (ident,))
            else:
                db.execute("INSERT OR REPLACE INTO extensions VALUES (?, ?)",
                           (ident, deadline))

    def mark(self):
        """What the grading of the hand-ins depends on, cheaply: changed
        whenever a hand-in, an extension, a decision, the policy or a hint
        taken is."""
        return self.query("SELECT (SELECT max(n) FROM handins), (SELECT count(*) FROM "
                          "handins), (SELECT group_concat(id || ' ' || deadline, ',') "
                          "FROM extensions), (SELECT group_concat(id || ' ' || time || "
                          "' ' || decision || ' ' || percent, ',') FROM decisions), "
                          "(SELECT value FROM settings WHERE name = 'late'), (SELECT count(*) FROM taken)")[0]

    # --- the late policy and the decisions (policy.py) ---

    def late_policy(self):
        """The late policy set on the server (its text), or None: course.json's."""
        rows = self.query("SELECT value FROM settings WHERE name = 'late'")
        return rows[0][0] if rows else None

    def set_late_policy(self, text, who):
        with self.transaction() as db:
            if text is None:
                db.execute("DELETE FROM settings WHERE name = 'late'")
            else:
                db.execute("INSERT OR REPLACE INTO settings VALUES ('late', ?, ?, ?)",
                           (text, str(who), now()))

    def decisions(self):
        """[(id, decision, percent, reason)] standing."""
        return self.query("SELECT id, decision, percent, reason FROM decisions ORDER BY id")

    def decision_records(self):
        """[(id, decision, percent, reason, alert, who, time)], in the order made."""
        return self.query("SELECT id, decision, percent, reason, alert, who, time FROM "
                          "decisions ORDER BY time, id")

    def set_decision(self, ident, decision, alert="", who=INSTRUCTOR):
        """The staff's decision on a learner's grade (a latepolicy.Decision),
        or None: the rule's again."""
        with self.transaction() as db:
            if decision is None:
                db.execute("DELETE FROM decisions WHERE id = ?", (ident,))
            else:
                db.execute("INSERT OR REPLACE INTO decisions VALUES (?, ?, ?, ?, ?, ?, ?)",
                           (ident, decision.kind, str(decision.percent), decision.reason,
                            alert, str(who), now()))

    def events(self):
        return self.query("SELECT time, what FROM events ORDER BY n")

    # --- the staff and the audit log ---

    def new_staff(self, name, role):
        """A sign-in token of its own for `name` with `role`, kept as its
        digest; one they had before no longer works, and their sessions end."""
        token = secrets.token_urlsafe(24)
        with self.transaction() as db:
            db.execute("INSERT INTO staff (name, role, digest, made) VALUES (?, ?, ?, ?) "
                       "ON CONFLICT (name) DO UPDATE SET role = excluded.role, "
                       "digest = excluded.digest, made = excluded.made, ended = NULL, "
                       "generation = generation + 1",
                       (name, role, self.digest("staff", token), now()))
            db.execute("DELETE FROM sessions WHERE who = ?", ("staff:" + name,))
        return token

    def end_staff(self, name):
        """The sign-in of `name` ended, and their sessions; False if they had none."""
        with self.transaction() as db:
            ended = db.execute("UPDATE staff SET digest = '', ended = ?, generation = "
                               "generation + 1 WHERE name = ? AND ended IS NULL",
                               (now(), name)).rowcount
            db.execute("DELETE FROM sessions WHERE who = ?", ("staff:" + name,))
        return bool(ended)

    def staff_matches(self, token, query=None):
        """(name, role, generation) of the staff member whose token this is,
        or None."""
        rows = (query or self.query)(
            "SELECT name, role, generation FROM staff WHERE digest = ? AND ended IS NULL",
            (self.digest("staff", token),))
        return rows[0] if rows else None

    def staff(self):
        """(name, role, made, ended) of everyone the instructor gave a sign-in."""
        return self.query("SELECT name, role, made, ended FROM staff ORDER BY name")

    def audit(self, who, role, what, once_since=None):
        """A change on the audit log; with `once_since` (a stored time)
        only if the same is not on it since then."""
        with self.transaction() as db:
            if once_since and db.execute("SELECT 1 FROM audit WHERE what = ? AND time >= ?",
                                         (what, once_since)).fetchone():
                return
            db.execute("INSERT INTO audit (time, who, role, what) VALUES (?, ?, ?, ?)",
                       (now(), who, role, what))

    def audited(self):
        """(time, who, role, what) of every change, in the order made."""
        return self.query("SELECT time, who, role, what FROM audit ORDER BY n")

    # --- hints and the walkthrough ---

    def hints(self):
        """(n, text, cost, unit) of the instructor's hints, in order."""
        return self.query("SELECT n, text, cost, unit FROM hints ORDER BY n")

    def add_hint(self, text, cost, unit):
        with self.transaction() as db:
            db.execute("INSERT INTO hints (text, cost, unit) VALUES (?, ?, ?)",
                       (text, cost, unit))

    def remove_hint(self, n):
        """The hint gone, unless a learner took it: True if it went."""
        with self.transaction() as db:
            if db.execute("SELECT 1 FROM taken WHERE hint = ?", (n,)).fetchone():
                return False
            return bool(db.execute("DELETE FROM hints WHERE n = ?", (n,)).rowcount)

    def take_hint(self, ident, n, percent):
        """The learner takes hint `n`, if it is the next they have not taken,
        at what `percent(cost, unit)` makes of its cost then; the hint's row,
        or None (taken already, or not the next)."""
        with self.transaction() as db:
            mine = {r[0] for r in db.execute("SELECT hint FROM taken WHERE id = ?",
                                             (ident,))}
            nxt = next((h for h in db.execute("SELECT n, text, cost, unit FROM hints "
                                              "ORDER BY n") if h[0] not in mine), None)
            if nxt is None or nxt[0] != n:
                return None
            db.execute("INSERT INTO taken VALUES (?, ?, ?, ?, ?, ?)",
                       (ident, n, now(), nxt[2], nxt[3], percent(nxt[2], nxt[3])))
        return nxt

    def taken(self, ident=None):
        """(id, hint, time, cost, unit, percent) of the hints taken, by one
        learner or all, in the order taken."""
        where, args = ("", ()) if ident is None else ("WHERE id = ? ", (ident,))
        return self.query("SELECT id, hint, time, cost, unit, percent FROM taken "
                          "%sORDER BY rowid" % where, args)

    def hint_costs(self, ident=None):
        """{learner id: what the hints they took cost, a Decimal percent of
        full marks, at most 100}, of every learner who took one (or of
        `ident` alone)."""
        out = {}
        for who, *_, share in self.taken(ident):
            out[who] = min(out.get(who, Decimal(0)) + Decimal(str(share)), Decimal(100))
        return out

    def walkthrough(self):
        """(text, released, full marks or None) as the instructor left them."""
        rows = self.query("SELECT text, released, points FROM walkthrough")
        return rows[0] if rows else ("", False, None)

    def set_walkthrough(self, text, released, points):
        with self.transaction() as db:
            db.execute("INSERT OR REPLACE INTO walkthrough VALUES (1, ?, ?, ?)",
                       (text, int(released), points))

    # --- copies ---

    def backup(self, path):
        """A consistent copy of the database to the new file `path` (0600),
        with the files a restore needs beside it in a table of the copy's
        own (BACKUP_FILES): the secret, without which no code or session
        of it can be checked, the instructor's token, and those of codes.csv,
        the receipts' key, the decoys and the earlier terms that are there."""
        files = [(name, read_small(self.dir / name, most)) for name, most in KEPT.items()
                 if name in (SECRET, TOKEN) or os.path.lexists(self.dir / name)]
        new_file(path, b"")
        copy = sqlite3.connect(path)
        try:
            with self.mutex:
                self.db.backup(copy)
            with copy:
                copy.execute("CREATE TABLE %s (name TEXT PRIMARY KEY, body BLOB NOT NULL)"
                             % BACKUP_FILES)
                copy.executemany("INSERT INTO %s VALUES (?, ?)" % BACKUP_FILES, files)
        finally:
            copy.close()

    def counts(self):
        """What the database holds that a restore gives back, in words."""
        n = [self.query("SELECT count(*) FROM %s" % t)[0][0]
             for t in ("handins", "sessions", "codes")]
        return "%d hand-in%s, %d session%s, %d sign-in code%s and the instructor's token" % (
            n[0], "" if n[0] == 1 else "s", n[1], "" if n[1] == 1 else "s",
            n[2], "" if n[2] == 1 else "s")

    def purged(self):
        """When the codes were last purged, while no learner has one since;
        else None."""
        if self.query("SELECT 1 FROM codes LIMIT 1"):
            return None
        rows = self.query("SELECT time FROM events WHERE what = ? ORDER BY n DESC LIMIT 1",
                          (PURGED,))
        return rows[0][0] if rows else None

    def purge(self):
        """The personal data gone: codes, sessions, the staff's sign-ins,
        the learners' sign-ins and the hand-ins' addresses, codes.csv; the
        database rewritten so that nothing of them stays in its pages."""
        with self.transaction() as db:
            db.execute("DELETE FROM codes")
            db.execute("DELETE FROM sessions")
            db.execute("DELETE FROM late")
            db.execute("UPDATE staff SET digest = '', generation = generation + 1, "
                       "ended = coalesce(ended, ?)", (now(),))
            db.execute("DELETE FROM signins")
            db.execute("UPDATE handins SET address = '' WHERE address != ''")
        with self.mutex:
            self.db.execute("VACUUM")
            self.db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        self.limits.remove()            # the addresses of failed sign-ins
        removed = os.path.lexists(self.dir / CODES)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.dir / CODES)
        self.event(PURGED)
        return removed

    def close(self):
        self.disconnect()
        if self.lock is not None:
            os.close(self.lock)
            self.lock = None


def backup_copy(path):
    """The open database of a --backup copy at `path`, checked whole, and
    the server's files it carries, {name: bytes}; Refused when it is no
    such copy (and closed)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        raise Refused("%s: %s" % (path, e.strerror)) from None
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode) or f.read(16) != b"SQLite format 3\0":
            raise Refused("%s: not a copy that tools/serve --backup wrote" % path)
    source = sqlite3.connect("file:%s?mode=ro" % quote(os.path.abspath(path)), uri=True)
    try:
        if source.execute("PRAGMA quick_check").fetchone() != ("ok",):
            raise Refused("%s: a damaged database; not restored" % path)
        tables = {r[0] for r in source.execute("SELECT name FROM sqlite_master")}
        if BACKUP_FILES not in tables or "handins" not in tables:
            raise Refused("%s: a copy of the database alone (of an older tools/serve): it "
                          "lacks the server's secret, without which its codes and sessions "
                          "cannot be checked" % path)
        files = dict(source.execute("SELECT name, body FROM %s" % BACKUP_FILES).fetchall())
        for name in files:
            if name not in KEPT or not isinstance(files[name], bytes) \
                    or len(files[name]) > KEPT[name]:
                raise Refused("%s: holds %s, which no backup of tools/serve holds"
                              % (path, visible(str(name))[:40]))
        if SECRET not in files or TOKEN not in files:
            raise Refused("%s: lacks the server's %s" % (path, SECRET if SECRET not in files
                                                          else TOKEN))
    except BaseException:
        source.close()
        raise
    return source, files


def restore(set_dir, path, learners):
    """SET/server/ made again from a --backup copy: the database (less the
    copy's own table), the secret, the instructor's token and codes.csv,
    each 0600, the database last; only where the set's server/ holds none
    of them, no server runs, and the copy's learners are of the set (its
    ids `learners`).  Returns the State of the restored set."""
    folder = serverfiles.path(set_dir)
    source, files = backup_copy(path)
    try:
        theirs = {r[0] for r in source.execute("SELECT id FROM codes UNION SELECT id FROM handins")}
        if theirs and not theirs & set(learners):
            raise Refused("%s: a backup of another set: none of its %d learners is one of %s's"
                          % (path, len(theirs), set_dir))
        if not os.path.lexists(folder):
            os.mkdir(folder, 0o700)
        own_folder(folder)
        lock = os.open(folder / LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                       0o600)
        try:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise Refused("%s is being served; stop its server first" % set_dir) from None
            there = [n for n in (DB, *KEPT) if os.path.lexists(folder / n)]
            if there:
                raise Refused("%s holds a course's server already (%s): a restore replaces "
                              "nothing; move that folder aside first" % (folder, there[0]))
            aside = folder / (DB + ".restoring")
            with contextlib.suppress(FileNotFoundError):
                os.unlink(aside)
            new_file(aside, b"")
            copy = sqlite3.connect(aside)
            try:
                source.backup(copy)
                copy.execute("DROP TABLE %s" % BACKUP_FILES)
                copy.commit()
                copy.execute("VACUUM")
            finally:
                copy.close()
            with open(aside, "rb") as f:
                os.fsync(f.fileno())
            for name, body in files.items():
                new_file(folder / name, body)
            os.replace(aside, folder / DB)
        finally:
            os.close(lock)
    finally:
        source.close()
    return State(set_dir)
