"""The course server's second database, beside its schema (limits.sql): the
throttles' buckets in SET/server/limits.db, shared by the server's
processes.  SQLite (WAL, synchronous=NORMAL): a commit costs no fsync, and
losing the file loses nothing of the course's; --purge removes it (it
holds the addresses of failed sign-ins)."""

import contextlib
import os
import sqlite3
import threading
from pathlib import Path
from urllib.parse import quote

LIMITS = "limits.db"
SCHEMA = (Path(__file__).with_name("limits.sql")).read_text(encoding="utf-8")


class Limits:
    """limits.db of one server folder, opened at its first use (and anew
    in a process forked after close())."""

    def __init__(self, folder):
        self.path, self.db, self.mutex = Path(folder) / LIMITS, None, threading.Lock()

    def _open(self):
        if self.db is None:
            fresh = not os.path.lexists(self.path)
            db = sqlite3.connect("file:%s?mode=rwc" % quote(str(self.path.resolve())),
                                 uri=True, check_same_thread=False, isolation_level=None,
                                 timeout=30)
            if fresh:
                os.chmod(self.path, 0o600)
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("PRAGMA synchronous=NORMAL")
            db.executescript(SCHEMA)
            self.db = db
        return self.db

    def take(self, key, t, every, slack):
        """One from `key`'s bucket at `t` unless it is `slack` s short of
        full or more; whether it was taken."""
        with self.mutex:
            return self._open().execute(
                "INSERT INTO buckets VALUES (?1, ?2 + ?3) ON CONFLICT (key) DO UPDATE "
                "SET full = max(full, ?2) + ?3 WHERE full - ?2 <= ?4",
                (key, t, every, slack)).rowcount == 1

    def full(self, key):
        """When `key`'s bucket is full again (0: it is)."""
        with self.mutex:
            row = self._open().execute("SELECT full FROM buckets WHERE key = ?",
                                       (key,)).fetchone()
        return row[0] if row else 0.0

    def forget_full(self, t):
        """Buckets full by `t` forgotten: they hold nothing."""
        with self.mutex:
            self._open().execute("DELETE FROM buckets WHERE full <= ?", (t,))

    def close(self):
        with self.mutex:
            if self.db is not None:
                self.db.close()
                self.db = None

    def remove(self):
        """The database gone, with its WAL."""
        self.close()
        for name in (LIMITS, LIMITS + "-wal", LIMITS + "-shm"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.path.with_name(name))
