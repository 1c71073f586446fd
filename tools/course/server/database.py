"""One SQLite database of the server's folder as each of its processes
holds it: a connection of the process's own (made anew after a fork, never
carried across one), its threads taking turns on it, and its write
transactions one at a time across the processes.

Writers queue on a lock file (flock), which the kernel hands on at once,
rather than on SQLite's busy wait, which sleeps up to 100 ms between looks;
a process making its connection (the file, WAL, the schema) queues there
too.
A `synced` database commits in WAL mode with synchronous=NORMAL and then
syncs the WAL itself, after the lock is free and before the commit is
answered: as durable as synchronous=FULL, but the processes' syncs overlap
instead of queueing behind the lock."""

import contextlib
import fcntl
import os
import sqlite3
import threading
from urllib.parse import quote


class Database:
    """`name` in `folder`, its schema the SQL text `schema`, brought up to
    date by `migrate()` on every connection."""

    def __init__(self, folder, name, schema, synced=True, migrate=None):
        self.path, self.schema, self.synced = folder / name, schema, synced
        self.migrate, self.db, self.writing = migrate, None, None
        self.mutex = threading.Lock()

    def connect(self):
        """The connection made (the file too, 0600, when it is new), in the
        writers' queue: making the file WAL, its schema and a migration are
        writes, and the first is one SQLite's busy wait does not cover (a
        read turned into a write fails at once when another process is
        making the same new file), as the workers' first hand-ins make
        limits.db."""
        writing = os.open(self.path.with_name(self.path.name + ".writing"),
                          os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        self.db = None
        try:
            fcntl.flock(writing, fcntl.LOCK_EX)
            fresh = not os.path.lexists(self.path)
            self.db = self.connection()
            if fresh:
                os.chmod(self.path, 0o600)
            self.db.executescript(self.schema)
            if self.migrate:
                self.migrate()              # on self.db
        except BaseException:
            if self.db is not None:
                self.db.close()
                self.db = None
            os.close(writing)               # and the lock with it
            raise
        fcntl.flock(writing, fcntl.LOCK_UN)
        self.writing = writing
        return self.db

    def connection(self):
        """A new connection to the database, apart from this one's (the
        file made and WAL already: connect())."""
        db = sqlite3.connect("file:%s?mode=rwc" % quote(str(self.path.resolve())), uri=True,
                             check_same_thread=False, isolation_level=None, timeout=30)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=NORMAL")
        return db

    def close(self):
        with self.mutex:
            if self.db is not None:
                self.db.close()
                os.close(self.writing)
            self.db = self.writing = None

    def opened(self):
        return self.db if self.db is not None else self.connect()

    @contextlib.contextmanager
    def transaction(self, write=True):
        """A transaction; one that only reads (`write` False) sees one
        moment of the database and takes no writer's lock."""
        with self.mutex:
            db = self.opened()
            if write:
                fcntl.flock(self.writing, fcntl.LOCK_EX)
            try:
                db.execute("BEGIN IMMEDIATE" if write else "BEGIN")
                try:
                    yield db
                except BaseException:
                    db.execute("ROLLBACK")
                    raise
                db.execute("COMMIT")
            finally:
                if write:
                    fcntl.flock(self.writing, fcntl.LOCK_UN)
        if write and self.synced:
            self.sync()

    def sync(self):
        """The WAL on disk (once checkpointed and gone, it is in the database)."""
        try:
            fd = os.open(self.path.with_name(self.path.name + "-wal"),
                         os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            return
        try:
            os.fdatasync(fd)
        finally:
            os.close(fd)

    def query(self, sql, args=()):
        with self.mutex:
            return self.opened().execute(sql, args).fetchall()

    def remove(self):
        """The database gone, with its WAL and lock files."""
        self.close()
        for suffix in ("", "-wal", "-shm", ".writing"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.path.with_name(self.path.name + suffix))
