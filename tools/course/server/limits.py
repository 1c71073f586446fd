"""The course server's second database, beside its schema (limits.sql): the
throttles' buckets in SET/server/limits.db, shared by the server's
processes.  It is not synced (database.py): a commit costs no fsync, and
losing the file loses nothing of the course's; --purge removes it (it
holds the addresses of failed sign-ins)."""

from pathlib import Path

from ..sets.serverfiles import LIMITS
from .database import Database

SCHEMA = (Path(__file__).with_name("limits.sql")).read_text(encoding="utf-8")


class Limits:
    """limits.db of one server folder, opened at its first use (and anew
    in a process forked after close())."""

    def __init__(self, folder):
        self.database = Database(Path(folder), LIMITS, SCHEMA, synced=False)

    def take(self, key, t, every, slack):
        """One from `key`'s bucket at `t` unless it is `slack` s short of
        full or more; whether it was taken."""
        with self.database.transaction() as db:
            return db.execute(
                "INSERT INTO buckets VALUES (?1, ?2 + ?3) ON CONFLICT (key) DO UPDATE "
                "SET full = max(full, ?2) + ?3 WHERE full - ?2 <= ?4",
                (key, t, every, slack)).rowcount == 1

    def full(self, key):
        """When `key`'s bucket is full again (0: it is)."""
        rows = self.database.query("SELECT full FROM buckets WHERE key = ?", (key,))
        return rows[0][0] if rows else 0.0

    def forget_full(self, t):
        """Buckets full by `t` forgotten: they hold nothing."""
        with self.database.transaction() as db:
            db.execute("DELETE FROM buckets WHERE full <= ?", (t,))

    def close(self):
        self.database.close()

    def remove(self):
        self.database.remove()
