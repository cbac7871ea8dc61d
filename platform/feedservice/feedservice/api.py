"""The JSON API of the pages: runs, one run, and each run's feeds by kind, paged.

    GET /api/runs[?algorithm=ID]             the runs, newest first, with their summaries
    GET /api/runs/<backtest_id>              one run's summary, feed counts and run record
    GET /api/runs/<backtest_id>/<kind>[?offset=N&limit=M]
                                             its feeds of a kind (trades, logs, risk, portfolio,
                                             plots, positions, accounts) from offset N on
    GET /api/runs/<backtest_id>/last_day     its positions and accounts of the last day

A run is "receiving" while its last feed arrived at most `live_seconds` ago (10 by default):
the mod's writer flushes at least every 3 seconds while a run writes, so a run that has sent
nothing for longer has ended or stalled. Offsets count the run's own feeds of the kind from 0;
they only grow, so a page fetches what is new by asking from the number it holds. Values that
JSON cannot carry (NaN, infinities) are sent as null.
"""

import json
import math
import re
import sqlite3
import sys
import time
import traceback
import urllib.parse

from .catalog import field
from .layouts import FIELDS, KIND_NAMES

LIVE_SECONDS = 10.0
DEFAULT_LIMIT = 500
MAX_LIMIT = 5000

_INTEGER = re.compile(r"-?[0-9]{1,30}")
_RECORD_COLUMNS = ("comment", "state", "exception", "uuid", "algorithm_id")


class JsonText(str):
    """A document already written as JSON text."""


class ApiError(Exception):
    """A request the API answers with `status` and a message."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def _finite(value):
    return None if type(value) is float and not math.isfinite(value) else value


def _rows(feeds):
    return [[_finite(v) for v in feed] for feed in feeds]


def pick(feeds, kind, name):
    """A field of the first of `feeds` (null when there is none, or it is not finite)."""
    return _finite(field(kind, feeds[0], name)) if feeds else None


def _day(date_time):
    return date_time[:10] if isinstance(date_time, str) else None


def _backtest_id(text):
    text = urllib.parse.unquote(text)
    return int(text) if _INTEGER.fullmatch(text) else text


def _int_param(query, name, default, low, high):
    values = query.get(name)
    if not values:
        return default
    text = values[-1]
    if not _INTEGER.fullmatch(text) or not low <= int(text) <= high:
        raise ApiError(400, f"{name} must be an integer from {low} to {high}")
    return int(text)


class RunRecords:
    """The run-record database (the mod's `sqlite_path`), read-only: comment and state of runs."""

    def __init__(self, path):
        self.path = str(path)

    def records(self, backtest_ids):
        """{backtest id: {comment, state, exception, uuid, algorithm_id}} of the ids found;
        {"error": text} under None when the database cannot be read."""
        ids = [i for i in backtest_ids if isinstance(i, int)]
        if not ids:
            return {}
        uri = "file:" + urllib.parse.quote(self.path) + "?mode=ro"
        marks = ",".join("?" * len(ids))
        try:
            db = sqlite3.connect(uri, uri=True, timeout=5)
            try:
                rows = db.execute(
                    f"SELECT id, {', '.join(_RECORD_COLUMNS)} FROM backtests "
                    f"WHERE id IN ({marks})", ids).fetchall()
            finally:
                db.close()
        except sqlite3.Error as exc:
            return {None: {"error": f"run-record database {self.path}: {exc}"}}
        return {row[0]: dict(zip(_RECORD_COLUMNS, row[1:])) for row in rows}


class Api:
    """Answers API paths with (status, JSON-ready document)."""

    def __init__(self, catalog, records=None, live_seconds=LIVE_SECONDS, clock=time.time):
        self.catalog = catalog
        self.records = records
        self.live_seconds = live_seconds
        self.clock = clock

    def answer(self, parts, query):
        """parts: the path's segments after "api"; query: parse_qs of the query string."""
        try:
            return 200, self._route(parts, query)
        except ApiError as exc:
            return exc.status, {"error": str(exc)}
        except Exception as exc:  # a database fault is the service's, reported, never fatal
            traceback.print_exc(file=sys.stderr)
            sys.stderr.flush()
            return 500, {"error": f"could not read the feed database: {exc}"}

    def _route(self, parts, query):
        if parts == ["runs"]:
            return self.runs(query.get("algorithm", [None])[-1])
        if len(parts) >= 2 and parts[0] == "runs" and parts[1]:
            run = self.catalog.run(_backtest_id(parts[1]))
            if run is None:
                raise ApiError(404, f"no run with backtest id {parts[1][:40]}")
            if len(parts) == 2:
                return self.run(run)
            if len(parts) == 3 and parts[2] == "last_day":
                return self.last_day(run)
            if len(parts) == 3 and parts[2] in KIND_NAMES:
                return self.feeds(run, KIND_NAMES[parts[2]], query)
        raise ApiError(404, "no such API resource")

    # Documents

    def runs(self, algorithm=None):
        runs = self.catalog.runs()
        algorithms = sorted({r.algorithm_id for r in runs if r.algorithm_id is not None},
                            key=lambda a: (not isinstance(a, int), str(a)))
        if algorithm is not None:
            runs = [r for r in runs if str(r.algorithm_id) == algorithm]
        records = self._records([r.backtest_id for r in runs])
        return {"live_seconds": self.live_seconds, "algorithms": algorithms,
                "record_error": records.get(None, {}).get("error"),
                "runs": [self.summary(r, records) for r in runs]}

    def run(self, run):
        records = self._records([run.backtest_id])
        doc = self.summary(run, records)
        doc["record"] = records.get(run.backtest_id)
        doc["record_error"] = records.get(None, {}).get("error")
        doc["run_records"] = self.records is not None
        return doc

    def summary(self, run, records):
        catalog = self.catalog
        strategy = [f for f in catalog.feeds(run, "portfolio_feeds", 0, 4)
                    if not field("portfolio_feeds", f, "is_benchmark")]
        latest = [f for f in catalog.last_feeds(run, "portfolio_feeds", 4)
                  if not field("portfolio_feeds", f, "is_benchmark")]
        first, last = strategy[:1], latest[-1:]
        risk = catalog.last_feeds(run, "risk_feeds")
        record = records.get(run.backtest_id) or {}
        age = self.clock() - run.last_received
        return {
            "backtest_id": run.backtest_id,
            "algorithm_id": run.algorithm_id,
            "first_day": _day(pick(first, "portfolio_feeds", "calendar_dt")),
            "last_day": _day(pick(last, "portfolio_feeds", "calendar_dt")),
            "total_value": pick(last, "portfolio_feeds", "total_value"),
            "total_returns": pick(last, "portfolio_feeds", "total_returns"),
            "max_drawdown": pick(risk, "risk_feeds", "max_drawdown"),
            "sharpe": pick(risk, "risk_feeds", "sharpe"),
            "trades": run.count("trade_feeds"),
            "receiving": bool(age <= self.live_seconds),
            "seconds_since_last_feed": round(age, 3) if math.isfinite(age) else None,
            "comment": record.get("comment"),
            "feeds": {kind: run.count(kind) for kind in FIELDS},
        }

    def feeds(self, run, kind, query):
        offset = _int_param(query, "offset", 0, 0, 1 << 62)
        limit = _int_param(query, "limit", DEFAULT_LIMIT, 1, MAX_LIMIT)
        # The feeds' texts as stored go into the answer as they are (a page following a run
        # fetches every feed it receives: no decoding and encoding again per poll).
        texts = self.catalog.feed_texts(run, kind, offset, limit)
        head = json.dumps({"kind": kind, "fields": list(FIELDS[kind]), "offset": offset,
                           "total": run.count(kind)}, separators=(",", ":"))
        return JsonText(head[:-1] + ',"rows":[' + ",".join(texts) + "]}")

    def last_day(self, run):
        """The positions and accounts of the last settled day. The accounts are written last
        in a settlement, so once they arrived, the day's positions (if any) had arrived too."""
        catalog = self.catalog
        anchor = "account_feeds" if run.count("account_feeds") else "position_feeds"
        last = catalog.last_feeds(run, anchor)
        day = field(anchor, last[0], "calendar_dt") if last else None
        out = {"day": day}
        for kind, name in (("position_feeds", "positions"), ("account_feeds", "accounts")):
            feeds = catalog.feeds_back(run, kind, lambda f, k=kind: field(k, f, "calendar_dt")
                                       == day) if day is not None else []
            out[name] = {"fields": list(FIELDS[kind]), "rows": _rows(feeds)}
        return out

    def _records(self, backtest_ids):
        if self.records is None:
            return {}
        return self.records.records(backtest_ids)
