"""The course server's database module: what it keeps of its own, apart
from the set, in SET/server/ (0700, every file 0600), and every SQL
statement it runs, beside its schema (schema.sql):

    lock                held (flock, exclusive) for as long as a server runs
    secret              the key of its sessions, CSRF tokens and code digests
    instructor-token    what the instructor signs in with
    codes.csv           new sign-in codes for the mail merge, to be deleted after it
    serve.db            SQLite (WAL, synchronous=FULL): codes' digests, sessions,
                        downloads, hand-ins, extensions, the instructor's events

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
import threading
import time
import unicodedata
from datetime import datetime, timedelta, timezone
from pathlib import Path

from ..courseset import CODES, SERVER
from ..message import LENGTH
from ..private import new_file
from .. import table
from ..table import Refused

LOCK, SECRET, TOKEN, DB = "lock", "secret", "instructor-token", "serve.db"
CODES_HEADER = ["id", "email", "code", "zip"]
# No 0/o, 1/l/i: a code survives being read aloud or typed on a phone.
ALPHABET = "23456789abcdefghjkmnpqrstuvwxyz"
CODE_LENGTH = 12                # 12 x log2(31) = 59 bits
SESSION_HOURS = 12
SESSIONS_EACH = 8               # live sessions of one learner: a new one ends the oldest
SWEEP_EVERY = 60.0              # s between sweeps of expired sessions
MOST_ANSWER = LENGTH + 20       # characters of a hand-in kept: no message is longer
PER_DAY, IN_ALL = 100, 200      # hand-ins of one learner in 24 hours, and in all
SCHEMA = (Path(__file__).with_name("schema.sql")).read_text(encoding="utf-8")


def now():
    """This moment in UTC, ISO 8601, to the second (as the grader reads it)."""
    return datetime.now(timezone.utc).replace(microsecond=0).isoformat()


def new_code():
    raw = "".join(secrets.choice(ALPHABET) for _ in range(CODE_LENGTH))
    return "-".join(raw[i:i + 4] for i in range(0, CODE_LENGTH, 4))


def typed_code(text):
    """A code as typed: without blanks or dashes, lower case."""
    return "".join(c for c in text.lower() if c not in " -\t")


def visible(text):
    """Learners' text with its format and bidirectional controls (Unicode
    category Cf, such as U+202E) shown as <U+202E>: nothing of it reorders
    a page, a terminal or a spreadsheet's cell."""
    if text.isascii():
        return text
    return "".join("<U+%04X>" % ord(c) if unicodedata.category(c) == "Cf" else c
                   for c in text)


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


class State:
    """SET/server/ of one set: opened (made on the first start), its files
    read, the database open.  `serving` takes the lock, which only one
    process holds; the other commands work beside a running server."""

    def __init__(self, set_dir, make=False, serving=False):
        self.dir = Path(set_dir) / SERVER
        self.made = []
        if make and not os.path.lexists(self.dir):
            os.mkdir(self.dir, 0o700)
            self.made.append("folder")
        try:
            st = os.lstat(self.dir)
        except FileNotFoundError:
            raise Refused("%s: no such folder: the server has not run on this set"
                          % self.dir) from None
        if not stat.S_ISDIR(st.st_mode):
            raise Refused("%s: not a folder" % self.dir)
        if st.st_uid != os.geteuid():
            raise Refused("%s: belongs to another user" % self.dir)
        if st.st_mode & 0o077:
            os.chmod(self.dir, 0o700)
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
        self._kept(TOKEN, lambda: secrets.token_urlsafe(24).encode(), make)
        fresh = not os.path.lexists(self.dir / DB)
        if fresh and not make:
            raise Refused("%s: no database: the server has not run on this set"
                          % self.dir)
        self.db = sqlite3.connect(
            "file:%s?mode=%s" % (self._uri(self.dir / DB), "rwc" if make else "rw"),
            uri=True, check_same_thread=False, isolation_level=None, timeout=30)
        if fresh:
            os.chmod(self.dir / DB, 0o600)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.executescript(SCHEMA)
        self.mutex = threading.Lock()
        self.swept = 0.0

    @staticmethod
    def _uri(path):
        from urllib.parse import quote
        return quote(str(Path(path).resolve()))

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
        return read_small(self.dir / TOKEN).strip()

    def new_token(self):
        path = self.dir / TOKEN
        aside = self.dir / (TOKEN + ".new")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(aside)
        new_file(aside, secrets.token_urlsafe(24).encode())
        os.replace(aside, path)
        self.event("new instructor token")

    # --- keyed digests ---

    def digest(self, kind, value):
        return hmac.new(self.secret, ("%s\0%s" % (kind, value)).encode(),
                        hashlib.sha256).hexdigest()

    # --- the database ---

    @contextlib.contextmanager
    def transaction(self):
        with self.mutex:
            self.db.execute("BEGIN IMMEDIATE")
            try:
                yield self.db
            except BaseException:
                self.db.execute("ROLLBACK")
                raise
            self.db.execute("COMMIT")

    def query(self, sql, args=()):
        with self.mutex:
            return self.db.execute(sql, args).fetchall()

    def event(self, what):
        with self.transaction() as db:
            db.execute("INSERT INTO events (time, what) VALUES (?, ?)", (now(), what))

    # --- sign-in codes ---

    def has_code(self, ident):
        return bool(self.query("SELECT 1 FROM codes WHERE id = ?", (ident,)))

    def make_codes(self, learners, emails, zips, replace=()):
        """A code for each of `learners` that has none (and for those of
        `replace`), its digest kept, the code itself added to codes.csv;
        returns how many."""
        rows = []
        with self.transaction() as db:
            have = {r[0] for r in db.execute("SELECT id FROM codes")}
            for ident in learners:
                if ident in have and ident not in replace:
                    continue
                code = new_code()
                db.execute("INSERT OR REPLACE INTO codes VALUES (?, ?, ?)",
                           (ident, self.digest("code", typed_code(code)), now()))
                rows.append([ident, emails.get(ident, ""), code, zips.get(ident, "")])
            if rows:
                self._add_codes(rows)
        return len(rows)

    def _add_codes(self, rows):
        path = self.dir / CODES
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW,
                     0o600)
        with os.fdopen(fd, "w", newline="", encoding="utf-8") as f:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise Refused("%s: not a regular file" % path)
            os.fchmod(fd, 0o600)
            table.write(rows, f, CODES_HEADER if os.fstat(fd).st_size == 0 else None)
            f.flush()
            os.fsync(fd)

    def code_matches(self, ident, code):
        """Whether `code` is the learner's, compared in constant time (a
        stranger's id is compared against a digest of nothing)."""
        rows = self.query("SELECT digest FROM codes WHERE id = ?", (ident,)) \
            if ident else []
        kept = rows[0][0] if rows else self.digest("code", "\0none")
        return hmac.compare_digest(kept, self.digest("code", typed_code(code)))

    # --- sessions ---

    def start_session(self, who):
        """A new session's cookie value, the session kept as its digest; the
        oldest of `who`'s beyond SESSIONS_EACH ended, and the expired swept
        (by their index, once a minute at most)."""
        value = secrets.token_urlsafe(32)
        t = time.time()
        with self.transaction() as db:
            if t - self.swept >= SWEEP_EVERY:
                db.execute("DELETE FROM sessions WHERE expires < ?", (t,))
                self.swept = t
            db.execute("INSERT INTO sessions VALUES (?, ?, ?)",
                       (self.digest("session", value), who, t + SESSION_HOURS * 3600))
            db.execute("DELETE FROM sessions WHERE who = ? AND digest NOT IN "
                       "(SELECT digest FROM sessions WHERE who = ? "
                       "ORDER BY expires DESC LIMIT ?)", (who, who, SESSIONS_EACH))
        return value

    def session(self, value):
        """Who the session of a cookie value is, or None."""
        if not value or len(value) > 100:
            return None
        rows = self.query("SELECT who, expires FROM sessions WHERE digest = ?",
                          (self.digest("session", value),))
        return rows[0][0] if rows and rows[0][1] > time.time() else None

    def end_sessions_of(self, who):
        with self.transaction() as db:
            db.execute("DELETE FROM sessions WHERE who = ?", (who,))

    def end_session(self, value):
        if value and len(value) <= 100:
            with self.transaction() as db:
                db.execute("DELETE FROM sessions WHERE digest = ?",
                           (self.digest("session", value),))

    # --- what learners do ---

    def record_download(self, ident):
        with self.transaction() as db:
            db.execute("INSERT INTO downloads VALUES (?, ?, 1) ON CONFLICT (id) DO "
                       "UPDATE SET count = count + 1", (ident, now()))

    def downloads(self):
        """{id: the first download's time}"""
        return dict(self.query("SELECT id, first FROM downloads"))

    def add_handin(self, ident, moment, answer, correct, late, owner, note):
        """The hand-in kept (its answer as kept_answer keeps it); False, and
        nothing kept, when the learner has reached a bound since."""
        with self.transaction() as db:
            if self._reached(db, ident):
                return False
            db.execute("INSERT INTO handins (id, time, answer, correct, late, owner, "
                       "note) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       (ident, moment, kept_answer(answer), int(correct), int(late),
                        owner, note))
        return True

    def reached(self, ident):
        """None, "day" or "all": the bound of hand-ins the learner has reached."""
        with self.mutex:
            return self._reached(self.db, ident)

    @staticmethod
    def _reached(db, ident):
        # Since the instructor last lifted the bounds of this learner, if ever.
        since, base = (db.execute("SELECT since, base FROM lifts WHERE id = ?",
                                  (ident,)).fetchone() or ("", 0))
        day = (datetime.now(timezone.utc) - timedelta(days=1)).replace(
            microsecond=0).isoformat()
        total, today = db.execute(
            "SELECT count(*), count(CASE WHEN time > ? THEN 1 END) FROM handins "
            "WHERE id = ?", (max(day, since), ident)).fetchone()
        if total - base >= IN_ALL:
            return "all"
        return "day" if today >= PER_DAY else None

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
        if ident is None:
            rows = self.query("SELECT n, id, time, answer, correct, note FROM handins "
                              "ORDER BY n")
        else:
            rows = self.query("SELECT n, id, time, answer, correct, note FROM handins "
                              "WHERE id = ? ORDER BY n", (ident,))
        return [r if r[3].isascii() else (r[0], r[1], r[2], visible(r[3])) + r[4:]
                for r in rows]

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
        whenever a hand-in or an extension is."""
        return self.query("SELECT (SELECT max(n) FROM handins), (SELECT count(*) FROM "
                          "handins), (SELECT group_concat(id || ' ' || deadline, ',') "
                          "FROM extensions)")[0]

    def events(self):
        return self.query("SELECT time, what FROM events ORDER BY n")

    # --- copies ---

    def backup(self, path):
        """A consistent copy of the database to the new file `path` (0600)."""
        new_file(path, b"")
        copy = sqlite3.connect(path)
        try:
            with self.mutex:
                self.db.backup(copy)
        finally:
            copy.close()

    def purge(self):
        """The personal data gone: codes, sessions, codes.csv; the database
        rewritten so that nothing of them stays in its pages."""
        with self.transaction() as db:
            db.execute("DELETE FROM codes")
            db.execute("DELETE FROM sessions")
        with self.mutex:
            self.db.execute("VACUUM")
            self.db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        removed = os.path.lexists(self.dir / CODES)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.dir / CODES)
        self.event("purged codes and sessions")
        return removed

    def close(self):
        self.db.close()
        if self.lock is not None:
            os.close(self.lock)
            self.lock = None
