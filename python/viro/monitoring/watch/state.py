"""The watcher's state, kept in the history store in tables of its own (created when
missing; the store's own tables are untouched)::

    watch_model(model TEXT PRIMARY KEY, anchor INTEGER, last_scored INTEGER,
                latest TEXT, cycle_at REAL, scored_at REAL)
    watch_episode(id TEXT PRIMARY KEY, model TEXT, kind TEXT, point TEXT, grp TEXT,
                  start INTEGER, last INTEGER, end INTEGER, quiet INTEGER,
                  fault REAL, corrected REAL)
    watch_ack(episode TEXT PRIMARY KEY, time TEXT)
    watch_outbox(seq INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT, episode TEXT,
                 event TEXT, body TEXT, attempts INTEGER, due REAL, error TEXT)

``watch_model``: where each model's grid starts (``anchor``, store seconds), its last
scored row, that row's points as JSON (``latest``) and the wall times of its last cycle
and of its last cycle with a new row. ``watch_episode``: every episode, ``end`` NULL
while open, ``last`` its last row with the verdict, ``quiet`` the scored rows since.
``watch_outbox``: each event not yet delivered, once per delivery target. Every change
of a cycle is one transaction: the rows scored, the episodes and the events they raise
are written together or not at all.
"""
import contextlib
import json
import sqlite3

from viro.history import times

SCHEMA = """
CREATE TABLE IF NOT EXISTS watch_model (
    model TEXT PRIMARY KEY, anchor INTEGER NOT NULL, last_scored INTEGER,
    latest TEXT, cycle_at REAL, scored_at REAL);
CREATE TABLE IF NOT EXISTS watch_episode (
    id TEXT PRIMARY KEY, model TEXT NOT NULL, kind TEXT NOT NULL, point TEXT,
    grp TEXT NOT NULL, start INTEGER NOT NULL, last INTEGER NOT NULL, end INTEGER,
    quiet INTEGER NOT NULL, fault REAL, corrected REAL);
CREATE INDEX IF NOT EXISTS watch_episode_open ON watch_episode(model, end);
CREATE TABLE IF NOT EXISTS watch_ack (episode TEXT PRIMARY KEY, time TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS watch_outbox (
    seq INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT NOT NULL, episode TEXT NOT NULL,
    event TEXT NOT NULL, body TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
    due REAL NOT NULL DEFAULT 0, error TEXT);
"""
WAIT = 10.0  # seconds a write waits for an import holding the store


def connect(path):
    """A connection to the history store file ``path`` with the watcher's tables."""
    connection = sqlite3.connect(path, isolation_level=None, timeout=WAIT,
                                 check_same_thread=False)
    connection.row_factory = sqlite3.Row
    with transaction(connection):
        for statement in SCHEMA.split(";"):
            if statement.strip():
                connection.execute(statement)
    return connection


@contextlib.contextmanager
def transaction(connection):
    """One write transaction: committed when the block ends, rolled back when it
    raises."""
    connection.execute("BEGIN IMMEDIATE")
    try:
        yield connection
    except BaseException:
        if connection.in_transaction:
            connection.execute("ROLLBACK")
        raise
    connection.execute("COMMIT")


def model_row(connection, name):
    return connection.execute("SELECT * FROM watch_model WHERE model = ?", (name,)).fetchone()


def open_episodes(connection, name):
    return [episode(row) for row in connection.execute(
        "SELECT * FROM watch_episode WHERE model = ? AND end IS NULL ORDER BY start, id",
        (name,))]


def episode(row):
    """An episode row as the dict the watcher works on."""
    found = dict(row)
    found["group"] = json.loads(found.pop("grp"))
    return found


def text(seconds):
    return None if seconds is None else times.format(int(seconds))


def described(connection, found):
    """An episode as /api/state shows it: the fields of its events and its
    acknowledgement (time or None)."""
    ack = connection.execute("SELECT time FROM watch_ack WHERE episode = ?",
                             (found["id"],)).fetchone()
    return {"id": found["id"], "model": found["model"], "kind": found["kind"],
            "point": found["point"], "group": found["group"], "start": text(found["start"]),
            "end": text(found["end"]), "last": text(found["last"]), "fault": found["fault"],
            "corrected": found["corrected"], "acknowledged": ack[0] if ack else None}


def current(connection, recent=20):
    """The state of every watched model: ``{"models": [{"name", "last_scored",
    "points": [{"name", "state", "value", "estimate", "residual"}], "open": [...],
    "recent": [...], "cycle_at", "scored_at"}]}``, episodes as ``described`` gives them,
    ``recent`` the last closed ones (newest first), wall times in seconds since the
    epoch."""
    models = []
    for row in connection.execute("SELECT * FROM watch_model ORDER BY model").fetchall():
        closed = connection.execute(
            "SELECT * FROM watch_episode WHERE model = ? AND end IS NOT NULL "
            "ORDER BY end DESC, id LIMIT ?", (row["model"], recent)).fetchall()
        models.append({
            "name": row["model"], "last_scored": text(row["last_scored"]),
            "points": json.loads(row["latest"]) if row["latest"] else [],
            "open": [described(connection, found)
                     for found in open_episodes(connection, row["model"])],
            "recent": [described(connection, episode(found)) for found in closed],
            "cycle_at": row["cycle_at"], "scored_at": row["scored_at"]})
    return {"models": models}


def acknowledge(connection, episode_id, when):
    """Marks the episode ``episode_id`` acknowledged at ``when`` (a time text); False
    when there is no such episode. An acknowledged episode keeps its first time."""
    with transaction(connection):
        if connection.execute("SELECT 1 FROM watch_episode WHERE id = ?",
                              (episode_id,)).fetchone() is None:
            return False
        connection.execute("INSERT OR IGNORE INTO watch_ack(episode, time) VALUES (?, ?)",
                           (episode_id, when))
    return True
