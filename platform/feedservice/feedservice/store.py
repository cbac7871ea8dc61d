"""SQLite storage of feed groups: `feed_groups`, and per feed kind one row per group's list.

A group's feeds of one kind are stored as one row of `feed_lists`: the kind's JSON list as it was
sent (`body`), the group, the kind, the number of feeds, the id of its first feed among the kind's
feeds, and the backtest id when all its feeds share one. SQL readers see one row per feed in the
view named after the kind (`trade_feeds`, ...), with the columns of the feeds' fields (and `raw`,
the feed's text as sent where `body` was rewritten), read from the lists by SQLite's JSON
functions. A group costs a few page writes in one transaction, whatever its number of feeds.

SQLite's JSON reading cannot give every value back as sent: NaN and infinities are not JSON to
it, it reads integers beyond 64 bits as floats, and a lone surrogate escape as bytes that are not
UTF-8. A list holding such a value is stored with `body` rewritten for SQL (NaN as null, an
infinity as 9e999, a long integer as its digits in a string, the escape's backslash escaped) and
`raw` a JSON list of the feeds' texts as sent. FeedStore's reads decode the texts as sent, with
Python's JSON decoder, so that they give back every value as it came.

Databases written before the lists keep their per-feed rows: the service renames each such table
to `{kind}_rows` and the kind's view shows those rows first, then the lists' feeds, numbered on.
FeedStore reads both, and reads a database of the older layout left as it is.
"""

import collections
import datetime
import json
import operator
import os
import re
import sqlite3
import threading

try:  # the faster binding of the service's writes, where installed (the `fast` extra)
    import apsw
except ImportError:
    apsw = None

from . import run_ends
from .form import feed_texts
from .layouts import FIELDS, KINDS

_decode = json.JSONDecoder().decode
_second = operator.itemgetter(1)

_INT64_MIN, _INT64_MAX = -(1 << 63), (1 << 63) - 1


def _ident(name):
    return '"' + name.replace('"', '""') + '"'


def _rows_table(kind):
    return kind + "_rows"


_GROUPS_TABLE = (
    "CREATE TABLE IF NOT EXISTS feed_groups (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  received_at TEXT NOT NULL,\n"
    "  body_bytes INTEGER NOT NULL,\n"
    "  kinds TEXT NOT NULL\n)")

# A group's lists are adjacent rows of one table, so that storing a group writes few pages.
_LISTS_TABLE = (
    "CREATE TABLE IF NOT EXISTS feed_lists (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  group_id INTEGER NOT NULL REFERENCES feed_groups(id),\n"
    "  kind TEXT NOT NULL,\n"
    "  first_id INTEGER NOT NULL,\n"
    "  feeds INTEGER NOT NULL,\n"
    "  backtest_id,\n"
    "  body TEXT NOT NULL,\n"
    "  raw TEXT\n)")


# The key each keyed group was posted under, stored with the group in its transaction: a group
# posted again under its key (after its answer was lost) is stored once, across restarts too.
_KEYS_TABLE = (
    "CREATE TABLE IF NOT EXISTS group_keys (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  group_id INTEGER NOT NULL REFERENCES feed_groups(id)\n) WITHOUT ROWID")


def _view_columns(kind):
    return ("id", "group_id", "received_at", *FIELDS[kind], "raw")


def _view(kind, with_rows):
    """The kind's feeds, one row each: the older per-feed rows (where kept), then the lists'."""
    cols = ", ".join(map(_ident, _view_columns(kind)))
    fields = ", ".join(f"json_extract(e.value, '$[{i}]')" for i in range(len(FIELDS[kind])))
    select = (
        f"SELECT l.first_id + e.key, l.group_id, g.received_at, {fields}, "
        "CASE WHEN l.raw IS NOT NULL THEN json_extract(l.raw, '$[' || e.key || ']') END "
        "FROM feed_lists AS l JOIN feed_groups AS g ON g.id = l.group_id, "
        f"json_each(l.body) AS e WHERE l.kind = '{kind}'")
    if with_rows:
        select = f"SELECT {cols} FROM {_ident(_rows_table(kind))} UNION ALL {select}"
    return f"CREATE VIEW IF NOT EXISTS {_ident(kind)} ({cols}) AS {select}"


#: The tables and views of a new feed database, one statement each.
SCHEMA = [_GROUPS_TABLE, _LISTS_TABLE, _KEYS_TABLE] + [_view(kind, with_rows=False)
                                                      for kind in KINDS]

#: A named tuple type per kind, for the feeds read back.
FEED_TYPES = {kind: collections.namedtuple(kind.title().replace("_", "")[:-1], names)
              for kind, names in FIELDS.items()}

_INSERT_GROUP = "INSERT INTO feed_groups (received_at, body_bytes, kinds) VALUES (?, ?, ?)"
_INSERT_LIST = ("INSERT INTO feed_lists (group_id, kind, first_id, feeds, backtest_id, body, raw) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)")
_LAST_LIST = "SELECT max(id) FROM feed_lists"
_LAST_LISTS = "SELECT kind, first_id + feeds FROM feed_lists ORDER BY id DESC LIMIT ?"
_LAST_LISTS_READ = 4 * len(KINDS)
_GROUP_OF_KEY = "SELECT group_id FROM group_keys WHERE key = ?"
_INSERT_KEY = "INSERT INTO group_keys (key, group_id) VALUES (?, ?)"

#: What store_group did: the group's id, the feeds stored, and whether the group's key was
#: stored before (the group then stored nothing, and the id is the earlier group's).
Stored = collections.namedtuple("Stored", "group_id feeds repeated")

#: What the database may raise, whichever binding a store uses.
DATABASE_ERRORS = (sqlite3.Error,) + ((apsw.Error,) if apsw is not None else ())


# Lists whose text SQLite would not read as sent

# A JSON string, or a value outside strings that SQLite reads otherwise than Python.
_SQL_TOKEN = re.compile(
    r'"(?:[^"\\]|\\.)*"|NaN|-?Infinity|-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?')
# Inside a string: a surrogate pair (which SQLite joins), a lone surrogate or a NUL escape (which
# it turns into bytes that are not UTF-8, or cuts the string at), or any other escape.
_ESCAPE = re.compile(
    r"\\(?:(u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2})"
    r"|u([dD][89a-fA-F][0-9a-fA-F]{2}|0000)|.)")
_ODD_ESCAPE = re.compile(r"\\u(?:[dD][89a-fA-F]|0000)")
def _sql_escape(match):
    lone = match.group(2)
    return match.group() if lone is None else "\\\\u" + lone.lower()


def _sql_token(match):
    token = match.group()
    first = token[0]
    if first == '"':
        return _ESCAPE.sub(_sql_escape, token) if "\\u" in token else token
    if first == "N":
        return "null"
    if token[-1] == "y":
        return token[:-8] + "9e999"
    if "." in token or "e" in token or "E" in token or _INT64_MIN <= int(token) <= _INT64_MAX:
        return token
    return '"' + token + '"'


def _sql_body(text, constants, long_integers):
    """The list's text as SQLite must be given it, or None when it reads the text as sent.

    `constants` and `long_integers` as in form.KindList."""
    odd_escapes = "\\" in text and _ODD_ESCAPE.search(text) is not None
    if not odd_escapes and not long_integers:
        if not constants:
            return None
        if text.count("NaN") + text.count("Infinity") == constants:  # no word in a string
            return text.replace("NaN", "null").replace("Infinity", "9e999")
    return _SQL_TOKEN.sub(_sql_token, text)


def _common_value(values):
    """The one value all feeds share where SQLite can hold it as it is, else None."""
    common = set(values)
    if len(common) != 1:
        return None
    (value,) = common
    kind = type(value)
    if kind is int and not _INT64_MIN <= value <= _INT64_MAX:
        return None
    if kind is str:
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            return None
    return value


def list_row(kind, feeds, text, constants, long_integers):
    """(feeds, backtest id, body, raw) of a kind's validated list (a form.KindList), as stored."""
    backtest = _common_value(map(_second, feeds))
    body = _sql_body(text, constants, long_integers)
    if body is None:
        return len(feeds), backtest, text, None
    return len(feeds), backtest, body, json.dumps(feed_texts(kind, text, feeds))


def list_rows(group):
    """[(kind, list_row), ...] of a group from decode_group, as store_lists takes them."""
    return [(kind_list.kind, list_row(*kind_list)) for kind_list in group]


# Connections

def _connect(path, writer):
    """A connection for a store: the service's writing store binds with apsw where it is
    installed, readers with the standard library's sqlite3. Both connections of a writing store
    use the same one: two SQLite libraries in one process must not share a database file."""
    if writer and apsw is not None:
        db = apsw.Connection(path)
        db.setbusytimeout(5000)
        return db
    db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    db.execute("PRAGMA busy_timeout = 5000")
    return db


def _last_rowid(db, cursor):
    return cursor.lastrowid if isinstance(db, sqlite3.Connection) else db.last_insert_rowid()


def _objects(db):
    return dict(db.execute(
        "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view')").fetchall())


def _set_up(db):
    """Creates what a feed database needs, in one transaction; an older database's per-feed
    tables are renamed and shown, with the lists, by the kinds' views."""
    db.execute("BEGIN IMMEDIATE")
    try:
        objects = _objects(db)
        for kind in KINDS:
            if objects.get(kind) == "table":
                db.execute(f"ALTER TABLE {_ident(kind)} RENAME TO {_ident(_rows_table(kind))}")
                objects[_rows_table(kind)] = "table"
        db.execute(_GROUPS_TABLE)
        db.execute(_LISTS_TABLE)
        db.execute(_KEYS_TABLE)
        db.execute(run_ends.SCHEMA)
        for kind in KINDS:
            db.execute(_view(kind, with_rows=_rows_table(kind) in objects))
        db.execute("COMMIT")
    except BaseException:
        db.execute("ROLLBACK")
        raise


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
                _set_up(self._db)
            self._find_tables()
        except BaseException:
            self._db.close()
            raise

    def _find_tables(self):
        """Where the feeds are: lists, and per kind the per-feed rows of the older layout."""
        objects = _objects(self._db)
        if objects.get("feed_groups") != "table":
            raise ValueError(f"{self.path} is not a feed database (it has no feed_groups table)")
        self._has_lists = objects.get("feed_lists") == "table"
        self._rows_tables = {}
        for kind in KINDS:
            rows = kind if objects.get(kind) == "table" else _rows_table(kind)
            if objects.get(rows) == "table":
                self._rows_tables[kind] = rows
        self._last_list = -1  # the next group stored reads the kinds' next feed ids

    def _next_ids(self):
        """{kind: id of the kind's next feed}, from the database: the last lists stored hold
        every kind a group usually carries, so one statement reads them, and the kinds not
        among them are looked up one by one."""
        ids = {}
        for kind, next_id in self._db.execute(_LAST_LISTS, (_LAST_LISTS_READ,)).fetchall():
            if kind in KINDS and kind not in ids:
                ids[kind] = next_id
        for kind in KINDS:
            if kind in ids:
                continue
            last = self._db.execute("SELECT first_id + feeds FROM feed_lists WHERE kind = ? "
                                    "ORDER BY id DESC LIMIT 1", (kind,)).fetchone()
            if last is None and kind in self._rows_tables:
                last = self._db.execute(
                    f"SELECT max(id) + 1 FROM {_ident(self._rows_tables[kind])}").fetchone()
            ids[kind] = (last and last[0]) or 1
        return ids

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

    def store_group(self, group, body_bytes, key=None, run_end=None):
        """Stores one group from decode_group in one transaction, with its key when it has one
        and the run end (a RunEnd) it tells; returns a Stored. A group whose key is stored
        already stores nothing."""
        return self.store_lists(list_rows(group), body_bytes, key, run_end)

    def store_lists(self, lists, body_bytes, key=None, run_end=None):
        """store_group of a group's list_rows, made beforehand (outside a lock that several
        writers take, for one)."""
        db = self._db
        now = _now_text()
        db.execute("BEGIN IMMEDIATE")
        try:
            last = db.execute(_LAST_LIST).fetchone()[0] or 0
            if last != self._last_list:  # first group, or another writer stored lists
                self._ids = self._next_ids()
            ids = dict(self._ids)
            stored = self._insert_group(db, now, lists, body_bytes, key, ids, run_end)
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise
        self._ids, self._last_list = ids, last + (0 if stored.repeated else len(lists))
        return stored

    @staticmethod
    def _insert_group(db, now, lists, body_bytes, key, ids, run_end):
        """One group's rows and the run end it tells, in the transaction under way; `ids` (each
        kind's next feed id) moves on past its feeds. A group whose key is stored already stores
        nothing."""
        if key is not None:
            earlier = db.execute(_GROUP_OF_KEY, (key,)).fetchone()
            if earlier is not None:
                return Stored(earlier[0], 0, True)
        kinds = ",".join(kind for kind, _ in lists)
        gid = _last_rowid(db, db.execute(_INSERT_GROUP, (now, body_bytes, kinds)))
        rows = []
        for kind, (count, backtest, body, raw) in lists:
            rows.append((gid, kind, ids[kind], count, backtest, body, raw))
            ids[kind] += count
        if rows:
            db.executemany(_INSERT_LIST, rows)
        if key is not None:
            db.execute(_INSERT_KEY, (key, gid))
        if run_end is not None:
            run_ends.insert(db, gid, run_end, now)
        return Stored(gid, sum(row[3] for row in rows), False)

    # Reading

    def counts(self):
        """{kind: number of feeds stored} for all seven kinds."""
        counts = dict.fromkeys(KINDS, 0)
        for kind, table in self._rows_tables.items():
            counts[kind] += self._db.execute(f"SELECT count(*) FROM {_ident(table)}").fetchone()[0]
        if self._has_lists:
            for kind, feeds in self._db.execute(
                    "SELECT kind, sum(feeds) FROM feed_lists GROUP BY kind"):
                if kind in counts:
                    counts[kind] += feeds
        return counts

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
        if kind in self._rows_tables:
            yield from self._read_rows(self._rows_tables[kind], kind, column, value)
        if self._has_lists:
            yield from self._read_lists(kind, column, value)

    def _read_rows(self, table, kind, column, value):
        cols = ", ".join(_ident(n) for n in FIELDS[kind])
        sql = f"SELECT raw, {cols} FROM {_ident(table)}"
        args = ()
        if value is not None:
            sql += f" WHERE {column} = ?"
            args = (value,)
        for row in self._db.execute(sql + " ORDER BY id", args):
            raw = row[0]
            yield row[1:] if raw is None else tuple(_decode(raw))

    def _read_lists(self, kind, column, value):
        sql = "SELECT body, raw, backtest_id IS NULL FROM feed_lists WHERE kind = ?"
        args = (kind,)
        if value is not None:
            # Lists of several backtests have no backtest id: their feeds are picked one by one.
            sql += " AND group_id = ?" if column == "group_id" else \
                " AND (backtest_id = ? OR backtest_id IS NULL)"
            args = (kind, value)
        pick = column == "backtest_id" and value is not None
        for body, raw, mixed in self._db.execute(sql + " ORDER BY id", args):
            feeds = _decode(body) if raw is None else [_decode(t) for t in _decode(raw)]
            if mixed and pick:
                feeds = [f for f in feeds if f[1] == value]
            yield from map(tuple, feeds)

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
