"""SQLite storage of feed groups: one table per feed kind plus `feed_groups`.

Each feed row holds the feed's fields in typed columns (for SQL) and the feed's JSON text as
it was sent in `raw` where the typed columns cannot give the feed back as sent: SQLite turns NaN
into NULL and booleans into integers, and cannot hold integers beyond 64 bits or strings with
lone surrogates; the JSON text keeps them. The reading side decodes `raw` where there is one and
takes the typed columns where it is NULL.

A kind's feeds are stored by one executemany of the lists Python's JSON decoder made, and the
feeds' texts are cut out (by one regular expression over the kind's list) only when the list holds
a value the columns would not keep. The service's store binds with apsw where it is installed,
which costs about half of what the standard library's sqlite3 costs per row; readers use sqlite3.
"""

import collections
import datetime
import json
import operator
import os
import sqlite3
import threading

try:  # the faster binding of the service's writes, where installed (the `fast` extra)
    import apsw
except ImportError:
    apsw = None

from .form import check_scalars, feed_texts
from .layouts import FIELDS, KINDS

_decode = json.JSONDecoder().decode
_count_none = operator.methodcaller("count", None)

_INT64_MIN, _INT64_MAX = -(1 << 63), (1 << 63) - 1


def _ident(name):
    return '"' + name.replace('"', '""') + '"'


def _schema():
    parts = [
        "CREATE TABLE IF NOT EXISTS feed_groups (\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  received_at TEXT NOT NULL,\n"
        "  body_bytes INTEGER NOT NULL,\n"
        "  kinds TEXT NOT NULL\n);"
    ]
    for kind, names in FIELDS.items():
        # Field columns carry no declared type, so SQLite keeps each value as it came.
        cols = ",\n".join(f"  {_ident(n)}" for n in names)
        parts.append(
            f"CREATE TABLE IF NOT EXISTS {_ident(kind)} (\n"
            "  id INTEGER PRIMARY KEY,\n"
            "  group_id INTEGER NOT NULL REFERENCES feed_groups(id),\n"
            "  received_at TEXT NOT NULL,\n"
            f"{cols},\n"
            "  raw TEXT\n);"
        )
    return "\n".join(parts)


SCHEMA = _schema()

#: A named tuple type per kind, for the feeds read back.
FEED_TYPES = {kind: collections.namedtuple(kind.title().replace("_", "")[:-1], names)
              for kind, names in FIELDS.items()}


def _insert_sql(kind, names, raw):
    """INSERT of a feed row: group, time and fields bound, and `raw` bound too or NULL."""
    marks = ", ".join("?" * (len(names) + 2))
    return (f"INSERT INTO {_ident(kind)} (group_id, received_at, "
            + ", ".join(_ident(n) for n in names)
            + f", raw) VALUES ({marks}, {'?' if raw else 'NULL'})")


_INSERT = {kind: _insert_sql(kind, names, raw=True) for kind, names in FIELDS.items()}
# Feeds whose columns keep them: no text (a None bound by sqlite3 costs an adaptation per row).
_INSERT_COLUMNS = {kind: _insert_sql(kind, names, raw=False) for kind, names in FIELDS.items()}
_INSERT_GROUP = "INSERT INTO feed_groups (received_at, body_bytes, kinds) VALUES (?, ?, ?)"

# Words of JSON text that may hold a value the typed columns do not give back as it came. Words
# inside strings only cost keeping the feeds' texts. (Integers past 64 bits and lone surrogates
# fail to bind, and the group is then stored again with every feed's text.)
_COLUMNS_MAY_CHANGE = ("NaN", "Infinity", "true", "false")


def _columns_may_change(text):
    return any(word in text for word in _COLUMNS_MAY_CHANGE)

# What a failed bind of an odd value raises (a huge int, a lone surrogate, a nested list).
_BIND_ERRORS = (OverflowError, UnicodeEncodeError, sqlite3.InterfaceError, sqlite3.ProgrammingError,
                TypeError)

#: What the database may raise, whichever binding a store uses.
DATABASE_ERRORS = (sqlite3.Error,) + ((apsw.Error,) if apsw is not None else ())


def _connect(path, writer):
    """A connection for a store: the service's writing store binds with apsw where it is
    installed (no per-value adaptation lookup; its None binds as cheaply as a number), readers
    with the standard library's sqlite3. Both connections of a writing store use the same one:
    two SQLite libraries in one process must not share a database file."""
    if writer and apsw is not None:
        db = apsw.Connection(path)
        db.setbusytimeout(5000)
        return db
    db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    db.execute("PRAGMA busy_timeout = 5000")
    return db


def _last_rowid(db, cursor):
    return cursor.lastrowid if isinstance(db, sqlite3.Connection) else db.last_insert_rowid()


def _column_value(value):
    if type(value) is int and not _INT64_MIN <= value <= _INT64_MAX:
        return str(value)
    if type(value) is str:
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            return "".join(
                f"\\u{ord(c):04x}" if "\ud800" <= c <= "\udfff" else c for c in value
            )
    return value


def _for_binding(feeds, text):
    """The feeds with NaN in place of each None when that costs no work per value.

    Both bind as SQL NULL, but binding None takes the sqlite3 module's adaptation lookup, which
    doubles the cost of a row of mostly empty fields. When every "null" in the text is a JSON
    null (as many as the feeds hold Nones), the text decoded with NaN for null is those feeds.
    """
    if "null" not in text:
        return feeds
    nulls = sum(map(_count_none, feeds))
    if text.count("null") != nulls or nulls < len(feeds):
        return feeds
    return _decode(text.replace("null", "NaN"))


def _rows(feeds, raws, gid, now, clean):
    """The bound values of each feed: group, time, fields, the feed's JSON text."""
    if clean:
        return ((gid, now, *map(_column_value, f), r) for f, r in zip(feeds, raws))
    return ((gid, now, *f, r) for f, r in zip(feeds, raws))


def _now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="microseconds")


class FeedStore:
    """A feed database. `create=True` (the service) sets it up; the default only opens one."""

    def __init__(self, path, create=False):
        self.path = os.fspath(path)
        self._checkpointer = None
        if not create and not os.path.exists(self.path):
            raise FileNotFoundError(2, "no feed database", self.path)
        self._writer = create
        self._db = _connect(self.path, writer=create)
        try:
            if create:
                self._db.execute("PRAGMA journal_mode = WAL").fetchall()
                self._db.execute("PRAGMA synchronous = NORMAL")
                if isinstance(self._db, sqlite3.Connection):
                    self._db.executescript(SCHEMA)
                else:
                    self._db.execute(SCHEMA)
            # Databases made before `raw` could be NULL keep a text in every row.
            self._raw_required = any(
                notnull for _, name, _, notnull, _, _ in
                self._db.execute("SELECT * FROM pragma_table_info(?)", (KINDS[0],))
                if name == "raw")
        except BaseException:
            self._db.close()
            raise

    def start_checkpointer(self, interval=0.5):
        """Moves WAL pages into the database on a thread of its own, so that storing a group
        never waits for the fsyncs of a checkpoint."""
        if self._checkpointer is None:
            self._db.execute("PRAGMA wal_autocheckpoint = 0")
            self._checkpointer = _Checkpointer(self.path, interval, self._writer)

    def close(self):
        if self._checkpointer is not None:
            self._checkpointer.stop()
            self._checkpointer = None
        self._db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Writing

    def store_group(self, group, body_bytes):
        """Stores one group from decode_group in one transaction; returns (group id, feeds).

        Raises FormError (nothing stored) when a field value is a list or an object.
        """
        try:
            return self._insert(group, body_bytes, clean=False)
        except _BIND_ERRORS:
            pass
        for kind, feeds, _ in group:
            check_scalars(kind, feeds)
        return self._insert(group, body_bytes, clean=True)

    def _insert(self, group, body_bytes, clean):
        db = self._db
        now = _now_text()
        db.execute("BEGIN")
        try:
            kinds = ",".join(kind for kind, _, _ in group)
            gid = _last_rowid(db, db.execute(_INSERT_GROUP, (now, body_bytes, kinds)))
            count = 0
            binds_none_slowly = isinstance(db, sqlite3.Connection)
            for kind, feeds, text in group:
                values = _for_binding(feeds, text) if binds_none_slowly else feeds
                if clean or self._raw_required or _columns_may_change(text):
                    rows = _rows(values, feed_texts(kind, text, feeds), gid, now, clean)
                    db.executemany(_INSERT[kind], rows)
                else:
                    db.executemany(_INSERT_COLUMNS[kind], ((gid, now, *f) for f in values))
                count += len(feeds)
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise
        return gid, count

    # Reading

    def counts(self):
        """{kind: number of feeds stored} for all seven kinds."""
        return {k: self._db.execute(f"SELECT count(*) FROM {_ident(k)}").fetchone()[0] for k in KINDS}

    def groups(self):
        """Number of feed groups received (empty ones included)."""
        return self._db.execute("SELECT count(*) FROM feed_groups").fetchone()[0]

    def group_list(self):
        """[(id, received_at, body_bytes, kinds), ...] in the order received."""
        return self._db.execute(
            "SELECT id, received_at, body_bytes, kinds FROM feed_groups ORDER BY id").fetchall()

    def rows(self, kind, group_id=None):
        """The feeds of a kind in the order received, each a tuple of its field values as the
        JSON gave them (NaN as float nan, big integers whole)."""
        if kind not in FIELDS:
            raise KeyError(kind)
        return list(self._read(kind, "group_id", group_id))

    def feeds(self, kind, backtest_id=None):
        """The feeds of a kind, of one backtest or of all, in the order received: each a named
        tuple (feed.calendar_dt, feed.sharpe, ...) of the values as the JSON gave them."""
        if kind not in FIELDS:
            raise KeyError(kind)
        make = FEED_TYPES[kind]._make
        return [make(row) for row in self._read(kind, "backtest_id", backtest_id)]

    def backtests(self):
        """[(algorithm_id, backtest_id), ...] that sent feeds, in the order first seen."""
        seen = {}
        for kind in KINDS:
            for ids in self._db.execute(
                    f"SELECT algorithm_id, backtest_id, min(id) FROM {_ident(kind)} "
                    "GROUP BY algorithm_id, backtest_id"):
                key = ids[:2]
                seen[key] = min(seen.get(key, ids[2]), ids[2])
        return sorted(seen, key=seen.get)

    def _read(self, kind, column, value):
        cols = ", ".join(_ident(n) for n in FIELDS[kind])
        sql = f"SELECT raw, {cols} FROM {_ident(kind)}"
        args = ()
        if value is not None:
            sql += f" WHERE {column} = ?"
            args = (value,)
        for row in self._db.execute(sql + " ORDER BY id", args):
            raw = row[0]
            yield row[1:] if raw is None else tuple(_decode(raw))

    def summary(self):
        """One line: groups received and feeds per kind."""
        counts = self.counts()
        kinds = ", ".join(f"{k} {n}" for k, n in counts.items())
        return f"{self.groups()} feed groups, {sum(counts.values())} feeds ({kinds})"


class _Checkpointer:
    def __init__(self, path, interval, writer):
        self._db = _connect(path, writer)
        self._interval = interval
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="wal-checkpoint", daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self._interval):
            try:
                self._db.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchall()
            except DATABASE_ERRORS:
                pass  # busy now; the next round catches up

    def stop(self):
        self._stop.set()
        self._thread.join()
        self._db.close()
