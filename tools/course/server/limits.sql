-- The course server's throttles (SQLite, WAL, synchronous=NORMAL): a token
-- bucket as the moment it is full again (throttle.py), shared by every
-- process of the server.  Losing it loses nothing of the course's.
CREATE TABLE IF NOT EXISTS buckets (key TEXT PRIMARY KEY, full REAL NOT NULL)
    WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS buckets_full ON buckets (full);
