-- The course server's database (SQLite, WAL, each commit synced before it is answered).
-- A code's generation counts its replacements (--new-code); a learner's
-- session holds the generation of the code it was opened with, and ends
-- with it.
CREATE TABLE IF NOT EXISTS codes (id TEXT PRIMARY KEY, digest TEXT NOT NULL,
    made TEXT NOT NULL, generation INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sessions (digest TEXT PRIMARY KEY, who TEXT NOT NULL,
    expires REAL NOT NULL, generation INTEGER);
CREATE TABLE IF NOT EXISTS downloads (id TEXT PRIMARY KEY, first TEXT NOT NULL,
    count INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS handins (n INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL, time TEXT NOT NULL, answer TEXT NOT NULL,
    correct INTEGER NOT NULL, note TEXT NOT NULL, address TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS handins_id ON handins (id);
CREATE TABLE IF NOT EXISTS extensions (id TEXT PRIMARY KEY, deadline TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS events (n INTEGER PRIMARY KEY AUTOINCREMENT,
    time TEXT NOT NULL, what TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS handins_id_time ON handins (id, time);
CREATE INDEX IF NOT EXISTS sessions_who ON sessions (who, expires);
CREATE INDEX IF NOT EXISTS sessions_expires ON sessions (expires);
-- The instructor's lifts of one learner's bounds of hand-ins: counted from
-- `since`, past the `base` hand-ins they had then.
CREATE TABLE IF NOT EXISTS lifts (id TEXT PRIMARY KEY, since TEXT NOT NULL,
    base INTEGER NOT NULL);
-- Learners the set gained while served, since the server started, with
-- their new code until the one writer of codes.csv has added it there.
CREATE TABLE IF NOT EXISTS late (id TEXT PRIMARY KEY, email TEXT NOT NULL,
    code TEXT NOT NULL, zip TEXT NOT NULL);
-- The instructor token's generation counts its replacements (--new-token);
-- an instructor's session holds the generation read before the token it
-- was opened with, and ends with it.
CREATE TABLE IF NOT EXISTS token (one INTEGER PRIMARY KEY CHECK (one = 1),
    generation INTEGER NOT NULL);
-- The staff's decisions on a learner's grade (the latest stands), and
-- the alerts it was made on; the course's settings made on the server
-- (`late`: the late policy, over course.json's).
CREATE TABLE IF NOT EXISTS decisions (id TEXT PRIMARY KEY, decision TEXT NOT NULL,
    percent TEXT NOT NULL, reason TEXT NOT NULL, alert TEXT NOT NULL,
    who TEXT NOT NULL, time TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT NOT NULL,
    who TEXT NOT NULL, time TEXT NOT NULL);
-- Named staff, each with a sign-in token of their own kept as its digest
-- ('' once ended); the generation counts its replacements and its end, and
-- a staff member's session holds the generation it was opened with.
CREATE TABLE IF NOT EXISTS staff (name TEXT PRIMARY KEY, role TEXT NOT NULL,
    digest TEXT NOT NULL, made TEXT NOT NULL, generation INTEGER NOT NULL DEFAULT 0,
    ended TEXT);
CREATE INDEX IF NOT EXISTS staff_digest ON staff (digest);
-- Every change the staff made, who made it and in what role.
CREATE TABLE IF NOT EXISTS audit (n INTEGER PRIMARY KEY AUTOINCREMENT,
    time TEXT NOT NULL, who TEXT NOT NULL, role TEXT NOT NULL, what TEXT NOT NULL);
-- The instructor's hints, in order, each with its cost (unit percent or
-- points); the hints each learner took, with what they cost then, in
-- percent of full marks; the walkthrough, shown once released and past a
-- learner's deadline, and the full marks a cost in points is out of.
CREATE TABLE IF NOT EXISTS hints (n INTEGER PRIMARY KEY AUTOINCREMENT,
    text TEXT NOT NULL, cost REAL NOT NULL, unit TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS taken (id TEXT NOT NULL, hint INTEGER NOT NULL,
    time TEXT NOT NULL, cost REAL NOT NULL, unit TEXT NOT NULL, percent REAL NOT NULL,
    PRIMARY KEY (id, hint));
CREATE TABLE IF NOT EXISTS walkthrough (one INTEGER PRIMARY KEY CHECK (one = 1),
    text TEXT NOT NULL, released INTEGER NOT NULL, points REAL);
-- Learners' sign-ins, with the address each came from: the evidence of
-- which networks a learner's sessions came from (signals.py).
CREATE TABLE IF NOT EXISTS signins (n INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL, time TEXT NOT NULL, address TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS signins_id ON signins (id);
