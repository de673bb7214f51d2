"""The history store: one SQLite file holding the plant's points and their timestamped
values.

Schema::

    point(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)
    chunk(point_id INTEGER NOT NULL REFERENCES point(id), day INTEGER NOT NULL,
          count INTEGER NOT NULL, times BLOB NOT NULL, vals BLOB NOT NULL,
          PRIMARY KEY (point_id, day)) WITHOUT ROWID

    meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)
    point_info(point_id INTEGER PRIMARY KEY REFERENCES point(id), unit TEXT NOT NULL,
               description TEXT NOT NULL)

A chunk holds one point's values of one day (``day``: whole days since 1970-01-01 of
the store's time base): ``times`` the seconds since 1970-01-01 00:00:00 of the time
base (see ``clock``) as little-endian 64-bit integers in ascending order without
repeats, and
``vals`` the values as little-endian 64-bit floats, one per time. The primary key is
the index for range reads by point and time: a year of one point is 365 rows read in
key order, rather than a row per value, which keeps a query over many points and long
periods fast.

``meta`` holds ``time_base``, the store's time base (``clock.UTC`` or ``clock.LOCAL``);
``point_info`` a point's unit and description (``viro history describe``). Both came
after the first stores were made: they are created at a store's first write that lacks
them, inside that write's transaction; a store without ``time_base`` keeps the plant's
own clock (``clock.LOCAL``), and its first write records that.

Every statement takes its values as parameters. Writes go through ``Writer``, one
transaction for a whole import: it commits at the end, or rolls back every change when
anything fails on the way (a full disk too), leaving the store as it was.

Concurrent use: the store is kept in SQLite's WAL journal mode (a store written by an
older viro in rollback-journal mode is switched, with its data, the first time it is
opened for writing), so readers go on being answered while an import writes; the log
is checkpointed into the file after each import. One import writes at a time: a second
one waits ``WRITE_WAIT`` seconds for the first, then gives up with StoreBusy. An import
that was killed leaves its journal behind; the next opening, a reading one too, rolls
its unfinished change back (a journal it cannot recover, because it may not write the
store, is one line saying what to run). :func:`importing` makes a new store under a
temporary name and puts it in place only once its first import has committed, so a
killed first import leaves no store file.
"""
import contextlib
import os
import sqlite3
import threading
import urllib.parse

import numpy as np

from viro.errors import ViroError
from viro.history import clock, names as point_names

DAY = 86400
SCHEMA_VERSION = 1
WRITE_WAIT = 5.0   # seconds a second writer waits for the first
READ_WAIT = 5.0    # seconds a reader waits for a lock (WAL readers rarely need one)
JOURNALS = ("-journal", "-wal")  # what an unfinished write leaves beside the file

_SCHEMA = """
CREATE TABLE IF NOT EXISTS point (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS chunk (
    point_id INTEGER NOT NULL REFERENCES point(id),
    day INTEGER NOT NULL,
    count INTEGER NOT NULL,
    times BLOB NOT NULL,
    vals BLOB NOT NULL,
    PRIMARY KEY (point_id, day)
) WITHOUT ROWID;
"""
_ADDED = (
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS point_info (point_id INTEGER PRIMARY KEY REFERENCES "
    "point(id), unit TEXT NOT NULL, description TEXT NOT NULL)",
)


class StoreError(ViroError):
    pass


class StoreUnavailable(StoreError):
    """The store cannot be read or written just now (busy, or a fault of the file or
    the disk); the text says why in one line."""


class StoreBusy(StoreUnavailable):
    def __init__(self, path):
        super().__init__("%s: the store is busy (another import?)" % path)


class DiskFull(StoreUnavailable):
    def __init__(self, path):
        super().__init__("%s: disk full; the store is unchanged" % path)


@contextlib.contextmanager
def _reading(path):
    """SQLite's faults while reading as StoreUnavailable."""
    try:
        yield
    except sqlite3.OperationalError as error:
        raise StoreUnavailable("%s cannot be read just now: %s" % (path, error)) from None
    except sqlite3.DatabaseError as error:
        raise StoreUnavailable("%s cannot be read: %s" % (path, error)) from None


class UnknownPoints(LookupError):
    """Names not stored, each with the stored names nearest to it (``nearest``)."""

    def __init__(self, names, nearest=None):
        self.names = list(names)
        self.nearest = nearest or {}
        super().__init__("unknown point%s: %s" % ("s" if len(self.names) > 1 else "", ", ".join(
            "%r%s" % (name, " (nearest stored: %s)" % ", ".join(map(repr, self.nearest[name]))
                       if self.nearest.get(name) else "") for name in self.names)))


def _decode(times_blob, values_blob):
    return (np.frombuffer(times_blob, dtype="<i8").astype(np.int64),
            np.frombuffer(values_blob, dtype="<f8").astype(np.float64))


def merge(old_times, old_values, new_times, new_values):
    """The samples of both, in time order, one per time: a new value replaces an old
    one at the same time, and of new values at the same time the last one counts."""
    times = np.concatenate([old_times, new_times])
    values = np.concatenate([old_values, new_values])
    order = np.argsort(times, kind="stable")
    times, values = times[order], values[order]
    keep = np.ones(len(times), dtype=bool)
    keep[:-1] = times[1:] != times[:-1]
    return times[keep], values[keep]


class HistoryStore:
    """A history store file. Reading connections are made per thread (the service
    answers on several threads); ``writer()`` gives the transaction for an import.
    ``readonly`` opens an existing file without any right to change it."""

    def __init__(self, path, readonly=False):
        self.path = os.fspath(path)
        self.readonly = readonly
        self._local = threading.local()
        self._connections = []
        self._lock = threading.Lock()
        self._read_lock = threading.Lock()
        if readonly and not os.path.isfile(self.path):
            raise StoreError("no history store at %s" % self.path)
        if not readonly:
            folder = os.path.dirname(os.path.abspath(self.path))
            os.makedirs(folder, exist_ok=True)
        try:
            self._check(self._connection())
        except StoreUnavailable:
            # a read-only opening cannot roll back what an interrupted import left
            if not readonly or not any(os.path.exists(self.path + end) for end in JOURNALS):
                raise
            self.close()
            _recover(self.path)
            self._check(self._connection())

    def _connect(self):
        if self.readonly:
            uri = "file:%s?mode=ro" % urllib.parse.quote(os.path.abspath(self.path))
            connection = sqlite3.connect(uri, uri=True, isolation_level=None,
                                         timeout=READ_WAIT, check_same_thread=False)
        else:
            connection = sqlite3.connect(self.path, isolation_level=None, timeout=WRITE_WAIT,
                                         check_same_thread=False)
        with self._lock:
            self._connections.append(connection)
        if not self.readonly:
            _write_ahead(connection, self.path)
        return connection

    def _connection(self):
        connection = getattr(self._local, "connection", None)
        if connection is None:
            connection = self._local.connection = self._connect()
        return connection

    def _check(self, connection):
        try:
            _read_header(connection)
            version = connection.execute("PRAGMA user_version").fetchone()[0]
            tables = {row[0] for row in connection.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table'")}
            if version == 0 and not tables and not self.readonly:
                connection.executescript(
                    "BEGIN;" + _SCHEMA + "PRAGMA user_version = %d; COMMIT;" % SCHEMA_VERSION)
                return
        except sqlite3.OperationalError as error:
            if _locked(error):
                raise StoreBusy(self.path) from None
            raise StoreUnavailable("%s cannot be opened: %s" % (self.path, error)) from None
        except sqlite3.DatabaseError as error:
            raise StoreError("%s is not a history store: %s" % (self.path, error)) from None
        if version != SCHEMA_VERSION or not {"point", "chunk"} <= tables:
            raise StoreError("%s is not a history store of this version" % self.path)

    def close(self):
        with self._lock:
            for connection in self._connections:
                connection.close()
            self._connections.clear()
        self._local = threading.local()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Reading

    def point_ids(self, names, distinct=()):
        """Maps every name to its point id; UnknownPoints names those not stored, each
        with the stored names nearest to it. ``distinct`` is a list of points, each
        another (a request's or a model's, not a condition's): its unknown names are not
        offered the stored names it holds besides."""
        connection = self._connection()
        found = {}
        with _reading(self.path):
            for name in dict.fromkeys(names):
                row = connection.execute("SELECT id FROM point WHERE name = ?",
                                         (name,)).fetchone()
                if row is not None:
                    found[name] = row[0]
        missing = [name for name in dict.fromkeys(names) if name not in found]
        if missing:
            stored = self.names()
            listed = [name for name in distinct if name in found]
            raise UnknownPoints(missing, {name: point_names.nearest(
                name, stored, besides=listed if name in distinct else ())
                for name in missing})
        return found

    def names(self):
        """Every stored point's name."""
        return [row[0] for row in self._connection().execute("SELECT name FROM point")]

    def _has(self, table):
        return self._connection().execute(
            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
            (table,)).fetchone() is not None

    def time_base(self):
        """The store's time base: the one it records; clock.LOCAL for a store that
        records none but holds points (made before time bases were recorded); None for
        a store without either (a new one: its first import decides)."""
        if self._has("meta"):
            row = self._connection().execute(
                "SELECT value FROM meta WHERE key = 'time_base'").fetchone()
            if row is not None:
                return row[0]
        if self._connection().execute("SELECT 1 FROM point LIMIT 1").fetchone():
            return clock.LOCAL
        return None

    def point_info(self):
        """{name: (unit, description)} of the described points."""
        if not self._has("point_info"):
            return {}
        rows = self._connection().execute(
            "SELECT p.name, i.unit, i.description FROM point_info i JOIN point p "
            "ON p.id = i.point_id")
        return {name: (unit, description) for name, unit, description in rows}

    def longest_gap(self, point_id):
        """(seconds, last time before, first time after) of the longest stretch
        between two stored times of a point; None with fewer than two values."""
        best, before, last = None, None, None
        for (blob,) in self._connection().execute(
                "SELECT times FROM chunk WHERE point_id = ? ORDER BY day", (point_id,)):
            stamps = np.frombuffer(blob, dtype="<i8")
            if last is not None:
                stamps = np.r_[last, stamps]
            if len(stamps) > 1:
                steps = np.diff(stamps)
                k = int(np.argmax(steps))
                if best is None or steps[k] > best:
                    best, before = int(steps[k]), int(stamps[k])
            last = stamps[-1]
        return None if best is None else (best, before, before + best)

    def read(self, point_id, first, last):
        """The stored (times, values) of a point with first <= time <= last (seconds).

        One read at a time per store: SQLite hands the interpreter lock back at every
        row it steps over, so reads on many threads at once spend their time passing
        the lock around instead of reading."""
        first, last = max(first, -2.0 ** 63), min(last, 2.0 ** 63)  # stored times are int64
        connection = self._connection()
        with self._read_lock, _reading(self.path):
            rows = connection.execute(
                "SELECT times, vals FROM chunk WHERE point_id = ? AND day BETWEEN ? AND ? "
                "ORDER BY day", (point_id, int(first // DAY), int(last // DAY))).fetchall()
        if not rows:
            return np.empty(0, dtype=np.int64), np.empty(0, dtype=np.float64)
        times = np.frombuffer(b"".join(row[0] for row in rows), dtype="<i8")
        values = np.frombuffer(b"".join(row[1] for row in rows), dtype="<f8")
        low = np.searchsorted(times, first, side="left")
        high = np.searchsorted(times, last, side="right")
        return times[low:high].astype(np.int64), values[low:high].astype(np.float64)

    def holds_values(self, point_id, first, last):
        """Whether a point has a stored value with first <= time <= last (seconds),
        without reading more than the two days at the ends."""
        first_day, last_day = int(first // DAY), int(last // DAY)
        with _reading(self.path):
            inside = self._connection().execute(
                "SELECT 1 FROM chunk WHERE point_id = ? AND day > ? AND day < ? "
                "AND count > 0 LIMIT 1", (point_id, first_day, last_day)).fetchone()
        if inside is not None:
            return True
        return any(len(self.read(point_id, max(first, day * DAY),
                                 min(last, (day + 1) * DAY - 1))[0])
                   for day in sorted({first_day, last_day}))

    def points(self):
        """(name, number of values, first time, last time) of every point, by name."""
        with _reading(self.path):
            rows = self._connection().execute(
                "SELECT p.id, p.name, COALESCE(SUM(c.count), 0) FROM point p "
                "LEFT JOIN chunk c ON c.point_id = p.id GROUP BY p.id ORDER BY p.name"
            ).fetchall()
        return [(name, count, *self.span(point_id)) for point_id, name, count in rows]

    def last_times(self, names):
        """{name: last stored time} of the named points that have values, in one read of
        each point's last chunk."""
        found = {}
        with _reading(self.path):
            for name in dict.fromkeys(names):
                row = self._connection().execute(
                    "SELECT substr(c.times, length(c.times) - 7, 8) FROM point p "
                    "JOIN chunk c ON c.point_id = p.id WHERE p.name = ? "
                    "ORDER BY c.day DESC LIMIT 1", (name,)).fetchone()
                if row is not None:
                    found[name] = int(np.frombuffer(row[0], dtype="<i8")[0])
        return found

    def span(self, point_id):
        """(first, last) stored time of a point, (None, None) when it has no values."""
        connection = self._connection()
        with _reading(self.path):
            first = connection.execute(
                "SELECT times FROM chunk WHERE point_id = ? ORDER BY day LIMIT 1",
                (point_id,)).fetchone()
            last = connection.execute(
                "SELECT times FROM chunk WHERE point_id = ? ORDER BY day DESC LIMIT 1",
                (point_id,)).fetchone()
        if first is None:
            return None, None
        return (int(np.frombuffer(first[0], dtype="<i8")[0]),
                int(np.frombuffer(last[0], dtype="<i8")[-1]))

    # Writing

    @contextlib.contextmanager
    def writer(self):
        """One transaction: yields a Writer; commits when the block ends normally and
        rolls back everything when it raises (StoreBusy when another import holds the
        store past WRITE_WAIT, DiskFull when the disk fills up), then checkpoints the
        log into the file."""
        if self.readonly:
            raise StoreError("the history store %s is open for reading only" % self.path)
        connection = self._connection()
        try:
            connection.execute("BEGIN IMMEDIATE")
        except sqlite3.OperationalError as error:
            if _locked(error):
                raise StoreBusy(self.path) from None
            raise
        try:
            writer = Writer(connection, self.time_base())
            yield writer
            for statement in _ADDED:
                connection.execute(statement)
            connection.execute("INSERT OR IGNORE INTO meta(key, value) VALUES "
                               "('time_base', ?)", (writer.time_base or clock.LOCAL,))
            connection.execute("COMMIT")
        except BaseException as error:
            if connection.in_transaction:  # SQLite may have rolled back already
                connection.execute("ROLLBACK")
            if isinstance(error, sqlite3.OperationalError) and _full(error):
                raise DiskFull(self.path) from None
            raise
        # Readers may hold parts of the log still; what they do not is moved now (on a
        # full disk it stays in the log, committed, for a later checkpoint).
        with contextlib.suppress(sqlite3.OperationalError):
            connection.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()


def _locked(error):
    text = str(error)
    return "locked" in text or "busy" in text


def _full(error):
    return "full" in str(error)


def _read_header(connection):
    """Reads the file's header, as every first statement does; the place an unreadable
    journal or file shows."""
    connection.execute("PRAGMA schema_version").fetchone()


def _write_ahead(connection, path):
    """Puts the store in WAL journal mode (kept in the file); a store of the rollback
    journal keeps its data."""
    try:
        mode = connection.execute("PRAGMA journal_mode = WAL").fetchone()[0]
    except sqlite3.OperationalError as error:
        if _locked(error):
            raise StoreBusy(path) from None
        raise StoreUnavailable("%s cannot be opened for writing: %s" % (path, error)) from None
    except sqlite3.DatabaseError as error:
        raise StoreError("%s is not a history store: %s" % (path, error)) from None
    if mode.lower() != "wal":
        raise StoreUnavailable("%s cannot be put in WAL journal mode (it stays %s)"
                               % (path, mode))


def _recover(path):
    """Rolls back the unfinished change an interrupted import left in the store's
    journal: a read-write opening does it. StoreError saying what to run when this
    process may not write the store."""
    if not os.access(path, os.W_OK) or not os.access(os.path.dirname(os.path.abspath(
            path)) or ".", os.W_OK):
        raise StoreError("%s holds the journal of an interrupted import, which only a user "
                         "who may write the store can roll back: run `viro history info "
                         "--history %s` as its owner" % (path, path))
    connection = sqlite3.connect(path, isolation_level=None, timeout=WRITE_WAIT)
    try:
        _read_header(connection)
    except sqlite3.OperationalError as error:
        if not _locked(error):  # an import at work holds it: its journal is no leftover
            raise StoreUnavailable("%s: the journal of an interrupted import cannot be "
                                   "rolled back: %s" % (path, error)) from None
    except sqlite3.DatabaseError as error:
        raise StoreError("%s is not a history store: %s" % (path, error)) from None
    finally:
        connection.close()


@contextlib.contextmanager
def importing(path):
    """A Writer for one import into the store file ``path``. A store that does not
    exist yet is made under a temporary name beside it (``.NAME.PID.importing``) and put
    in place only when the import has committed: an import that fails, or is killed,
    leaves no store file (a killed one's temporary file is removed by the next)."""
    if os.path.exists(path):
        with HistoryStore(path) as store, store.writer() as writer:
            yield writer
        return
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    _remove_leftovers(folder, os.path.basename(path))
    temporary = os.path.join(folder, ".%s.%d.importing" % (os.path.basename(path),
                                                          os.getpid()))
    _remove(temporary)
    try:
        try:
            with HistoryStore(temporary) as store:
                with store.writer() as writer:
                    yield writer
        except DiskFull:
            raise DiskFull(path) from None
        if os.path.exists(temporary + "-wal"):  # the last checkpoint found no room
            raise DiskFull(path)
        try:
            os.link(temporary, path)
        except FileExistsError:
            raise StoreBusy(path) from None
    finally:
        _remove(temporary)


def _remove(store_path):
    for end in ("",) + JOURNALS + ("-shm",):
        with contextlib.suppress(FileNotFoundError):
            os.remove(store_path + end)


def _remove_leftovers(folder, name):
    """Removes the temporary stores of first imports into ``name`` whose process is
    gone (killed)."""
    prefix, suffix = ".%s." % name, ".importing"
    for entry in os.listdir(folder):
        pid = entry[len(prefix):-len(suffix)]
        if entry.startswith(prefix) and entry.endswith(suffix) and pid.isdigit():
            try:
                os.kill(int(pid), 0)
            except ProcessLookupError:
                _remove(os.path.join(folder, entry))
            except PermissionError:  # alive, another user's
                pass


class Writer:
    """The writes of one transaction. ``time_base`` is the store's (None for a new
    store: the writer sets it, else the store is recorded as clock.LOCAL)."""

    def __init__(self, connection, time_base):
        self._connection = connection
        self._ids = {}
        self.samples = 0
        self.time_base = time_base

    def point_id(self, name):
        if not isinstance(name, str) or not name.strip():
            raise StoreError("a point needs a name that is not blank")
        point_id = self._ids.get(name)
        if point_id is None:
            self._connection.execute("INSERT OR IGNORE INTO point(name) VALUES (?)", (name,))
            point_id = self._connection.execute(
                "SELECT id FROM point WHERE name = ?", (name,)).fetchone()[0]
            self._ids[name] = point_id
        return point_id

    def add(self, name, times, values):
        """Adds a point's samples (seconds, values; any order). A value at a time the
        point already has replaces the stored one."""
        times = np.asarray(times, dtype=np.int64)
        values = np.asarray(values, dtype=np.float64)
        if times.shape != values.shape or times.ndim != 1:
            raise StoreError("times and values must be two lists of the same length")
        if not np.isfinite(values).all():
            raise StoreError("point %r: values must be finite numbers" % name)
        point_id = self.point_id(name)
        if len(times) == 0:
            return
        order = np.argsort(times, kind="stable")
        times, values = times[order], values[order]
        days = times // DAY
        starts = np.flatnonzero(np.r_[True, days[1:] != days[:-1]])
        ends = np.r_[starts[1:], len(times)]
        for start, end in zip(starts, ends):
            day = int(days[start])
            row = self._connection.execute(
                "SELECT times, vals FROM chunk WHERE point_id = ? AND day = ?",
                (point_id, day)).fetchone()
            old_times, old_values = _decode(*row) if row else (times[:0], values[:0])
            merged_times, merged_values = merge(old_times, old_values,
                                                times[start:end], values[start:end])
            self._connection.execute(
                "INSERT OR REPLACE INTO chunk(point_id, day, count, times, vals) "
                "VALUES (?, ?, ?, ?, ?)",
                (point_id, day, len(merged_times), merged_times.astype("<i8").tobytes(),
                 merged_values.astype("<f8").tobytes()))
        self.samples += len(times)

    def describe(self, point_id, unit, description):
        """Sets a stored point's unit and description."""
        for statement in _ADDED:
            self._connection.execute(statement)
        self._connection.execute(
            "INSERT OR REPLACE INTO point_info(point_id, unit, description) "
            "VALUES (?, ?, ?)", (point_id, unit, description))
