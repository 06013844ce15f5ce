-- The event database that the installer copies to /opt/dorvane/dorvane.db.
-- The agent inserts rows (store writer) and reads and deletes them (uplink);
-- it never changes the tables. Every column but id and time holds a message
-- field as text, byte for byte.
--
-- WAL: with synchronous=NORMAL a commit costs no fsync (a power loss may
-- roll back the last commits, never corrupt the file). The store writer
-- keeps one idle connection open so the log survives between its
-- per-message connections.
PRAGMA journal_mode = WAL;

CREATE TABLE incidents (
  id INTEGER PRIMARY KEY,
  time INTEGER,
  command TEXT,
  parcommand TEXT,
  pid TEXT,
  parpid TEXT,
  username TEXT,
  integrity TEXT,
  itext TEXT,
  audit TEXT,
  preload TEXT,
  modulepath TEXT,
  modulestring TEXT,
  filetouched TEXT,
  dirfile TEXT,
  libloaded TEXT,
  binstring TEXT
);

CREATE TABLE commands (
  id INTEGER PRIMARY KEY,
  time INTEGER,
  command TEXT,
  parcommand TEXT,
  pid TEXT,
  parpid TEXT,
  username TEXT
);

CREATE TABLE connections (
  id INTEGER PRIMARY KEY,
  time INTEGER,
  remoteaddr TEXT,
  protocol TEXT,
  command TEXT,
  remoteport TEXT
);
