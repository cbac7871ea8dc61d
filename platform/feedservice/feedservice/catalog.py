"""Read-only view of a feed database by run, for the pages and their JSON API.

The catalog keeps, per backtest and feed kind, where the run's feeds are: the ids of the stored
lists (`feed_lists` rows) and how many feeds each holds. A refresh reads only the lists stored
since the last one (one range query on the row id), so a page polling every second costs a few
index look-ups, not a scan of the run. The feeds themselves are read from the lists they are in
when asked for, and decoded lists are kept in a small cache: a stored list never changes.

A list that carries feeds of several backtests (a writer used for more than one run) has no
backtest id in its row; it is decoded once at the refresh and its feeds kept by backtest.

The connection is opened read-only. In the service's own process it must use the same SQLite
binding as the writing store: two SQLite libraries in one process must not share a file.
"""

import bisect
import collections
import datetime
import json
import math
import re
import sqlite3
import threading
import urllib.parse

from .form import feed_spans
from .layouts import FIELDS, KINDS
from .run_ends import read_run_ends
from .store import DATABASE_ERRORS, apsw

_CACHED_LISTS = 512
_IDS_A_STATEMENT = 500

_NEW_LISTS = (
    "SELECT l.id, l.kind, l.feeds, l.backtest_id, g.received_at "
    "FROM feed_lists AS l JOIN feed_groups AS g ON g.id = l.group_id "
    "WHERE l.id > ? ORDER BY l.id")
_LIST_BODY = "SELECT body, raw FROM feed_lists WHERE id = ?"
_FIRST_ALGORITHM = "SELECT json_extract(body, '$[0][0]') FROM feed_lists WHERE id = ?"
_HAS_LISTS = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'feed_lists'"

# A JSON string, or one of the words Python's JSON has for values strict JSON has not.
_STRING_OR_CONSTANT = re.compile(r'"(?:[^"\\]|\\.)*"|-?Infinity|NaN')

_POSITION = {kind: {name: i for i, name in enumerate(names)} for kind, names in FIELDS.items()}


def read_only_connection(path, binding=None):
    """A read-only connection to the feed database at path (apsw where the service writes with
    it, else sqlite3); binding "apsw" or "sqlite3" chooses one."""
    binding = binding or ("apsw" if apsw is not None else "sqlite3")
    if binding == "apsw":
        db = apsw.Connection(str(path), flags=apsw.SQLITE_OPEN_READONLY)
        db.setbusytimeout(5000)
    else:
        uri = "file:" + urllib.parse.quote(str(path)) + "?mode=ro"
        db = sqlite3.connect(uri, uri=True, isolation_level=None, check_same_thread=False)
        db.execute("PRAGMA busy_timeout = 5000")
    db.execute("PRAGMA query_only = 1")
    return db


def _decode_list(body, raw):
    """A stored list's feeds as they were sent (NaN as float nan, long integers whole)."""
    if raw is None:
        return json.loads(body)
    return [json.loads(text) for text in json.loads(raw)]


def _finite(value):
    return None if type(value) is float and not math.isfinite(value) else value


def feed_json(feed):
    """A feed as strict JSON text: NaN and infinities as null."""
    return json.dumps([_finite(v) for v in feed], separators=(",", ":"), allow_nan=False)


def _strict(text):
    """A feed's text as sent, with NaN and infinities as null: strict JSON."""
    if "NaN" not in text and "Infinity" not in text:
        return text
    return _STRING_OR_CONSTANT.sub(lambda m: m.group() if m.group()[0] == '"' else "null", text)


def _epoch(received_at):
    try:
        return datetime.datetime.fromisoformat(received_at).timestamp()
    except (TypeError, ValueError):
        return math.nan


class _Series:
    """A run's feeds of one kind: the stored lists that hold them, in order."""

    __slots__ = ("lists", "ends", "total")

    def __init__(self):
        self.lists = []  # (row id, feeds of this run there or None to read the row)
        self.ends = []  # the run's number of feeds up to and including each list
        self.total = 0

    def add(self, row_id, count, feeds=None):
        self.total += count
        self.lists.append((row_id, feeds))
        self.ends.append(self.total)


class Run:
    """What the catalog knows of one backtest."""

    __slots__ = ("backtest_id", "algorithm_id", "series", "first_list", "last_received",
                 "_looked_up")

    def __init__(self, backtest_id, first_list):
        self.backtest_id = backtest_id
        self.algorithm_id = None
        self._looked_up = False
        self.series = {kind: _Series() for kind in KINDS}
        self.first_list = first_list
        self.last_received = math.nan

    def count(self, kind):
        return self.series[kind].total


class Catalog:
    """The runs of the feed database at `path`; thread-safe, read-only."""

    def __init__(self, path, binding=None):
        self.path = str(path)
        self._binding = binding
        self._db = None
        self._lock = threading.Lock()
        self._runs = {}
        self._last_list = 0
        self._has_lists = False
        self._cache = collections.OrderedDict()
        self._texts = collections.OrderedDict()

    def close(self):
        with self._lock:
            if self._db is not None:
                self._db.close()
                self._db = None

    def _connection(self):
        if self._db is None:
            self._db = read_only_connection(self.path, self._binding)
        return self._db

    # Keeping up with the store

    def refresh(self):
        """Takes in the lists stored since the last refresh."""
        with self._lock:
            db = self._connection()
            if not self._has_lists:
                if db.execute(_HAS_LISTS).fetchone() is None:
                    return
                self._has_lists = True
            rows = db.execute(_NEW_LISTS, (self._last_list,)).fetchall()
            for row_id, kind, count, backtest_id, received_at in rows:
                if kind not in FIELDS:
                    continue
                if backtest_id is None:
                    self._add_mixed(db, row_id, kind, received_at)
                else:
                    self._add(db, backtest_id, row_id, kind, count, received_at)
            if rows:
                self._last_list = rows[-1][0]

    def _run(self, db, backtest_id, row_id, feeds):
        run = self._runs.get(backtest_id)
        if run is None:
            run = self._runs[backtest_id] = Run(backtest_id, row_id)
        if not run._looked_up:
            if feeds:  # its own feeds of a list of several runs
                run.algorithm_id = feeds[0][0]
            else:
                found = db.execute(_FIRST_ALGORITHM, (row_id,)).fetchone()
                run.algorithm_id = found[0] if found else None
            run._looked_up = True
        return run

    def _add(self, db, backtest_id, row_id, kind, count, received_at, feeds=None):
        run = self._run(db, backtest_id, row_id, feeds)
        run.series[kind].add(row_id, count, feeds)
        received = _epoch(received_at)
        if not received <= run.last_received:
            run.last_received = received

    def _add_mixed(self, db, row_id, kind, received_at):
        by_run = collections.defaultdict(list)
        for feed in self._read_list(db, row_id):
            by_run[feed[1]].append(feed)
        for backtest_id, feeds in by_run.items():
            self._add(db, backtest_id, row_id, kind, len(feeds), received_at, feeds)

    def _read_list(self, db, row_id):
        """A list's feeds, decoded."""
        body, raw = db.execute(_LIST_BODY, (row_id,)).fetchone()
        return _decode_list(body, raw)

    # Reading

    def runs(self):
        """The runs known after a refresh, newest (first seen last) first."""
        self.refresh()
        with self._lock:
            return sorted(self._runs.values(), key=lambda r: r.first_list, reverse=True)

    def run(self, backtest_id):
        """The run, or None."""
        self.refresh()
        with self._lock:
            return self._runs.get(backtest_id)

    def run_ends(self):
        """{backtest id: {"algorithm_id", "end", "received_at"}}: how each run that reported
        its end ended (the latest end per backtest id); {} where the store keeps none."""
        with self._lock:
            try:
                return read_run_ends(self._connection())
            except DATABASE_ERRORS:  # a database made before run ends were kept
                return {}

    def feeds(self, run, kind, offset=0, limit=None):
        """The run's feeds of `kind` from `offset` on (at most `limit`), as lists of values."""
        return self._slice(run, kind, offset, limit, texts=False)

    def feed_texts(self, run, kind, offset=0, limit=None):
        """The same feeds as strict JSON texts. A list stored as sent (no NaN, no long integer,
        no odd escape) holds strict JSON already: its feeds' texts are cut out of it, not
        decoded and encoded again."""
        return self._slice(run, kind, offset, limit, texts=True)

    def _slice(self, run, kind, offset, limit, texts):
        cache, make = (self._texts, _texts_of) if texts else (self._cache, _feeds_of)
        with self._lock:
            series = run.series[kind]
            stop = series.total if limit is None else min(series.total, offset + limit)
            if offset >= stop:
                return []
            parts = []  # (index of the list, the run's feeds before it)
            for i in range(bisect.bisect_right(series.ends, offset), len(series.lists)):
                start = series.ends[i - 1] if i else 0
                if start >= stop:
                    break
                parts.append((i, start))
            lists = self._lists(cache, make, [series.lists[i][0] for i, _ in parts
                                              if series.lists[i][1] is None],
                                {series.lists[i][0]: series.ends[i] - start for i, start in parts})
            out = []
            for i, start in parts:
                row_id, own = series.lists[i]
                if own is not None:
                    feeds = [feed_json(f) for f in own] if texts else own
                else:
                    feeds = lists[row_id]
                out.extend(feeds[max(0, offset - start):stop - start])
            return out

    def _lists(self, cache, make, row_ids, counts):
        """{row id: what `make` makes of the list} from the cache, the rest read in a few
        statements: a page catching up reads hundreds of lists, one look-up each would be
        one wait for the interpreter's lock each while the service stores groups."""
        found, missing = {}, []
        for row_id in row_ids:
            value = cache.get(row_id)
            if value is None:
                missing.append(row_id)
            else:
                cache.move_to_end(row_id)
                found[row_id] = value
        db = self._connection()
        for at in range(0, len(missing), _IDS_A_STATEMENT):
            ids = missing[at:at + _IDS_A_STATEMENT]
            marks = ",".join("?" * len(ids))
            for row_id, body, raw in db.execute(
                    f"SELECT id, body, raw FROM feed_lists WHERE id IN ({marks})", ids):
                found[row_id] = cache[row_id] = make(body, raw, counts[row_id])
        while len(cache) > _CACHED_LISTS:
            cache.popitem(last=False)
        return found

    def last_feeds(self, run, kind, count=1):
        """The run's last `count` feeds of `kind` (fewer when it has fewer)."""
        total = run.count(kind)
        return self.feeds(run, kind, max(0, total - count))

    def feeds_back(self, run, kind, keep):
        """The run's feeds of `kind` read backwards, list by list, for as long as keep(feed)
        holds; returned in their order."""
        out = []
        total = run.count(kind)
        step = 64
        while total > 0:
            chunk = self.feeds(run, kind, max(0, total - step), total - max(0, total - step))
            for feed in reversed(chunk):
                if not keep(feed):
                    out.reverse()
                    return out
                out.append(feed)
            total -= len(chunk)
        out.reverse()
        return out


def _feeds_of(body, raw, count):
    return _decode_list(body, raw)


def _texts_of(body, raw, count):
    if raw is None:
        # The service stores only lists of plain values: each feed's text is cut out as sent.
        spans = feed_spans(body)
        if len(spans) == count:
            return [body[start:end] for start, end in spans]
        return [feed_json(f) for f in json.loads(body)]
    return [_strict(text) for text in json.loads(raw)]


def field(kind, feed, name):
    return feed[_POSITION[kind][name]]
