"""The JSON API of the pages: runs, one run, and each run's feeds by kind, paged.

    GET /api/runs[?algorithm=ID]             the runs, newest first, with their summaries, status
                                             and parameters (the names that differ among them
                                             under "parameters")
    GET /api/runs/<backtest_id>              one run's summary, feed counts and run record
    GET /api/runs/<backtest_id>/<kind>[?offset=N&limit=M]
                                             its feeds of a kind (trades, logs, risk, portfolio,
                                             plots, positions, accounts) from offset N on;
                                             logs take search=TEXT (a substring, any case),
                                             trades instrument=ID and side=BUY|SELL, and then
                                             page through the feeds that match
    GET /api/runs/<backtest_id>/last_day     its positions and accounts of the last day
    GET /api/runs/<backtest_id>/tearsheet    monthly and yearly returns, rolling sharpe and
                                             volatility, the worst drawdown periods
    GET /api/compare?runs=ID,ID,...          up to 16 runs side by side: rebased equity and
                                             drawdown, metrics, configuration differences

Any of these with format=csv answers the same rows as a CSV download (a kind's feeds all of them
unless offset or limit is given; the tear sheet's tables by table=monthly, yearly, rolling or
drawdowns).

A backtest id in a path is the id's JSON text, percent-encoded: 7 is the integer, %227%22 the
string "7" (an id that is no JSON text is taken as a string as it stands, so /runs/abc works).

A run's status: "running" while its last feed arrived at most `live_seconds` ago (10 by
default: the mod's writer flushes at least every 3 seconds while a run writes) and no end was
seen; then the end its tear-down reported ("finished", "failed", "interrupted"); without one,
"failed" or "interrupted" from an exception stored in its run record, else "ended without
tear-down" (a killed process). Offsets count the run's own feeds of the kind from 0; they only
grow, so a page fetches what is new by asking from the number it holds. Values that JSON cannot
carry (NaN, infinities) are sent as null.
"""

import csv
import datetime
import io
import json
import math
import re
import sqlite3
import sys
import threading
import time
import traceback
import urllib.parse

from . import tearsheet
from .catalog import field
from .layouts import FIELDS, KIND_NAMES
from .run_ends import STATUSES, run_status

LIVE_SECONDS = 10.0
DEFAULT_LIMIT = 500
MAX_LIMIT = 5000
MAX_COMPARED = 16
MAX_SEARCH = 500

# The risk feed's metrics, in the order the pages offer them.
RISK_METRICS = ("sharpe", "sortino", "beta", "alpha", "information_ratio", "annual_volatility",
                "max_drawdown", "annual_tracking_error", "annual_downside_risk")
# The summary shows every metric of the risk layout, in its own order.
assert sorted(RISK_METRICS) == sorted(FIELDS["risk_feeds"][3:])
TEAR_SHEET_TABLES = ("monthly", "yearly", "rolling", "drawdowns")

_INTEGER = re.compile(r"-?[0-9]{1,30}")
_RECORD_COLUMNS = ("comment", "state", "exception", "uuid", "algorithm_id", "config")
_MAX_ID_TEXT = 1000
_MAX_PARAMETER_TEXT = 200


class JsonText(str):
    """A document already written as JSON text."""


class CsvText(str):
    """A document written as CSV, to be downloaded as `filename`."""

    filename = "feeds.csv"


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


def backtest_id(text):
    """The backtest id a path segment names: its JSON text, an integer or a string; a segment
    that is no such text is a string as it stands."""
    text = urllib.parse.unquote(text, errors="surrogatepass")
    if len(text) <= _MAX_ID_TEXT:
        try:
            value = json.loads(text)
        except ValueError:
            pass
        else:
            if type(value) in (int, str):
                return value
    return text


def id_text(value):
    """A backtest id as a path segment names it (the inverse of `backtest_id`)."""
    return urllib.parse.quote(json.dumps(value), safe="")


def backtest_ids(text):
    """The ids of a comma-separated list of JSON texts ("7,\"7\",abc"): a string in quotes
    may hold commas; a part that is no JSON text is a string as it stands."""
    out, at, decoder = [], 0, json.JSONDecoder()
    while at <= len(text):
        if text.startswith('"', at):
            try:
                value, stop = decoder.raw_decode(text, at)
            except ValueError:
                value, stop = None, -1
            if stop == len(text) or text.startswith(",", stop):
                out.append(value)
                at = stop + 1
                continue
        stop = text.find(",", at)
        stop = len(text) if stop < 0 else stop
        part = text[at:stop]
        if part:
            out.append(backtest_id(urllib.parse.quote(part, safe="")))
        at = stop + 1
    return out


def _int_param(query, name, default, low, high):
    values = query.get(name)
    if not values:
        return default
    text = values[-1]
    if not _INTEGER.fullmatch(text) or not low <= int(text) <= high:
        raise ApiError(400, f"{name} must be an integer from {low} to {high}")
    return int(text)


def _text_param(query, name, limit=MAX_SEARCH):
    values = query.get(name)
    if not values or values[-1] == "":
        return None
    if len(values[-1]) > limit:
        raise ApiError(400, f"{name} is longer than {limit} characters")
    return values[-1]


def _scalar(text):
    """A parameter's value from a comment's name=value: a number when it reads as one."""
    if _INTEGER.fullmatch(text):
        return int(text)
    try:
        value = float(text)
    except ValueError:
        return text
    return value if math.isfinite(value) else text


def parameters_of(record):
    """A run's parameters: the members of its configuration snapshot that are plain values,
    and the name=value words of its comment (a sweep writes its point there)."""
    out = {}
    config = (record or {}).get("config")
    if isinstance(config, dict):
        for name, value in config.items():
            if value is None or isinstance(value, (bool, int, float, str)):
                out[str(name)] = _finite(value)
    comment = (record or {}).get("comment")
    if isinstance(comment, str):
        for word in comment[:10_000].split():
            name, equals, value = word.partition("=")
            if equals and name and value and len(word) <= _MAX_PARAMETER_TEXT:
                out[name] = _scalar(value)
    return out


def differing(parameters):
    """The names whose values are not the same in every one of `parameters` (dicts), in the
    order first met; a name that some lack differs."""
    names = {}
    for params in parameters:
        for name in params:
            names.setdefault(name, None)

    def value(params, name):
        return json.dumps(params[name]) if name in params else None

    return [name for name in names if len({value(p, name) for p in parameters}) > 1]


def _weekdays(first, last):
    """Monday to Friday days from first to last, both included."""
    if last < first:
        return 0
    days = (last - first).days + 1
    weeks, rest = divmod(days, 7)
    start = first.weekday()
    return weeks * 5 + sum(1 for i in range(rest) if (start + i) % 7 < 5)


def progress(config, last_day):
    """{"day": X, "of": N}: the weekdays of the configured dates up to the last day received,
    and in all; None without both dates."""
    if not isinstance(config, dict):
        return None
    try:
        first = datetime.date.fromisoformat(str(config.get("start_date"))[:10])
        last = datetime.date.fromisoformat(str(config.get("end_date"))[:10])
        day = datetime.date.fromisoformat(last_day) if last_day else None
    except ValueError:
        return None
    return {"day": _weekdays(first, day) if day else 0, "of": _weekdays(first, last)}


def _csv(rows, header, filename):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\r\n")
    writer.writerow(header)
    writer.writerows(rows)
    text = CsvText(out.getvalue())
    text.filename = filename
    return text


class RunRecords:
    """The run-record database (the mod's `sqlite_path`), read-only: comment, state, exception
    and configuration snapshot of runs."""

    def __init__(self, path):
        self.path = str(path)

    def records(self, backtest_ids):
        """{backtest id: {comment, state, exception, uuid, algorithm_id, config}} of the ids
        found (config parsed, None when it is no JSON object); {"error": text} under None when
        the database cannot be read."""
        ids = sorted({i for i in backtest_ids if type(i) is int and -(1 << 63) <= i < 1 << 63})
        if not ids:
            return {}
        uri = "file:" + urllib.parse.quote(self.path) + "?mode=ro"
        rows = []
        try:
            db = sqlite3.connect(uri, uri=True, timeout=5)
            try:
                for at in range(0, len(ids), 500):
                    chunk = ids[at:at + 500]
                    rows += db.execute(
                        f"SELECT id, {', '.join(_RECORD_COLUMNS)} FROM backtests "
                        f"WHERE id IN ({','.join('?' * len(chunk))})", chunk).fetchall()
            finally:
                db.close()
        except sqlite3.Error as exc:
            return {None: {"error": f"run-record database {self.path}: {exc}"}}
        out = {}
        for row in rows:
            record = dict(zip(_RECORD_COLUMNS, row[1:]))
            record["config"] = _snapshot(record["config"])
            out[row[0]] = record
        return out


def _snapshot(text):
    if not isinstance(text, str):
        return None
    try:
        value = json.loads(text)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


class Api:
    """Answers API paths with (status, JSON-ready document)."""

    def __init__(self, catalog, records=None, live_seconds=LIVE_SECONDS, clock=time.time):
        self.catalog = catalog
        self.records = records
        self.live_seconds = live_seconds
        self.clock = clock
        self._sheets = {}  # backtest id: (portfolio feeds, tear sheet)
        self._sheets_lock = threading.Lock()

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
        csv_wanted = query.get("format", [""])[-1] == "csv"
        if parts == ["runs"]:
            return self.runs(query.get("algorithm", [None])[-1])
        if parts == ["compare"]:
            return self.compare(query.get("runs", [""])[-1])
        if len(parts) >= 2 and parts[0] == "runs" and parts[1]:
            run = self.catalog.run(backtest_id(parts[1]))
            if run is None:
                raise ApiError(404, f"no run with backtest id {parts[1][:40]}")
            if len(parts) == 2:
                return self.run(run)
            if len(parts) == 3 and parts[2] == "last_day":
                return self.last_day(run)
            if len(parts) == 3 and parts[2] == "tearsheet":
                if csv_wanted:
                    return self.tear_sheet_csv(run, query.get("table", [""])[-1])
                return self.tear_sheet(run)
            if len(parts) == 3 and parts[2] in KIND_NAMES:
                if csv_wanted:
                    return self.feeds_csv(run, parts[2], query)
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
        ends = self.catalog.run_ends()
        summaries = [self.summary(r, records, ends) for r in runs]
        return {"live_seconds": self.live_seconds, "algorithms": algorithms,
                "statuses": list(STATUSES),
                "parameters": differing([s["parameters"] for s in summaries]),
                "record_error": records.get(None, {}).get("error"),
                "runs": summaries}

    def run(self, run):
        records = self._records([run.backtest_id])
        doc = self.summary(run, records, self.catalog.run_ends())
        doc["record"] = records.get(run.backtest_id)
        doc["record_error"] = records.get(None, {}).get("error")
        doc["run_records"] = self.records is not None
        return doc

    def summary(self, run, records, ends=None):
        catalog = self.catalog
        strategy = [f for f in catalog.feeds(run, "portfolio_feeds", 0, 4)
                    if not field("portfolio_feeds", f, "is_benchmark")]
        latest = [f for f in catalog.last_feeds(run, "portfolio_feeds", 4)
                  if not field("portfolio_feeds", f, "is_benchmark")]
        first, last = strategy[:1], latest[-1:]
        risk = catalog.last_feeds(run, "risk_feeds")
        record = records.get(run.backtest_id) or {}
        end = (ends or {}).get(run.backtest_id) or {}
        age = self.clock() - run.last_received
        receiving = bool(age <= self.live_seconds)
        status = run_status(end.get("end"), record.get("exception"), age, self.live_seconds)
        last_day = _day(pick(last, "portfolio_feeds", "calendar_dt"))
        return {
            "backtest_id": run.backtest_id,
            "id_text": id_text(run.backtest_id),
            "algorithm_id": run.algorithm_id,
            "first_day": _day(pick(first, "portfolio_feeds", "calendar_dt")),
            "last_day": last_day,
            "total_value": pick(last, "portfolio_feeds", "total_value"),
            "total_returns": pick(last, "portfolio_feeds", "total_returns"),
            "annualized_returns": pick(last, "portfolio_feeds", "annualized_returns"),
            "max_drawdown": pick(risk, "risk_feeds", "max_drawdown"),
            "sharpe": pick(risk, "risk_feeds", "sharpe"),
            "risk": {name: pick(risk, "risk_feeds", name) for name in RISK_METRICS},
            "trades": run.count("trade_feeds"),
            "receiving": receiving,
            "status": status,
            "progress": (progress(record.get("config"), last_day) if status == "running"
                         else None),
            "seconds_since_last_feed": round(age, 3) if math.isfinite(age) else None,
            "comment": record.get("comment"),
            "parameters": parameters_of(record),
            "feeds": {kind: run.count(kind) for kind in FIELDS},
        }

    def feeds(self, run, kind, query):
        offset = _int_param(query, "offset", 0, 0, 1 << 62)
        limit = _int_param(query, "limit", DEFAULT_LIMIT, 1, MAX_LIMIT)
        keep = self._feed_filter(kind, query)
        head = {"kind": kind, "fields": list(FIELDS[kind]), "offset": offset,
                "total": run.count(kind)}
        if keep is not None:
            matching = [f for f in self.catalog.feeds(run, kind) if keep(f)]
            head.update(total=len(matching), all=run.count(kind))
            head["rows"] = _rows(matching[offset:offset + limit])
            return head
        # The feeds' texts as stored go into the answer as they are (a page following a run
        # fetches every feed it receives: no decoding and encoding again per poll).
        texts = self.catalog.feed_texts(run, kind, offset, limit)
        head = json.dumps(head, separators=(",", ":"))
        return JsonText(head[:-1] + ',"rows":[' + ",".join(texts) + "]}")

    @staticmethod
    def _feed_filter(kind, query):
        """A test of a feed for the filters of the query, or None for none."""
        tests = []
        if kind == "log_feeds":
            search = _text_param(query, "search")
            if search is not None:
                wanted = search.casefold()
                tests.append(lambda f: isinstance(field(kind, f, "text"), str)
                             and wanted in field(kind, f, "text").casefold())
        elif kind == "trade_feeds":
            for param, name in (("instrument", "order_book_id"), ("side", "side")):
                value = _text_param(query, param)
                if value is not None:
                    tests.append(lambda f, n=name, v=value: str(field(kind, f, n)) == v)
        if not tests:
            return None
        return lambda f: all(test(f) for test in tests)

    def feeds_csv(self, run, name, query):
        kind = KIND_NAMES[name]
        keep = self._feed_filter(kind, query)
        if "offset" in query or "limit" in query:
            offset = _int_param(query, "offset", 0, 0, 1 << 62)
            limit = _int_param(query, "limit", DEFAULT_LIMIT, 1, MAX_LIMIT)
        else:
            offset, limit = 0, None
        feeds = self.catalog.feeds(run, kind)
        if keep is not None:
            feeds = [f for f in feeds if keep(f)]
        feeds = feeds[offset:None if limit is None else offset + limit]
        return _csv(_rows(feeds), FIELDS[kind], f"backtest-{_file_id(run)}-{name}.csv")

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

    # Computed series

    def strategy_series(self, run):
        """(days, unit net values, daily returns) of the strategy's portfolio feeds."""
        days, values, returns = [], [], []
        for f in self.catalog.feeds(run, "portfolio_feeds"):
            if field("portfolio_feeds", f, "is_benchmark"):
                continue
            days.append(_day(field("portfolio_feeds", f, "calendar_dt")) or "")
            values.append(field("portfolio_feeds", f, "unit_net_value"))
            returns.append(field("portfolio_feeds", f, "daily_returns"))
        return days, values, returns

    def tear_sheet(self, run):
        count = run.count("portfolio_feeds")
        with self._sheets_lock:
            kept = self._sheets.get(run.backtest_id)
        if kept is not None and kept[0] == count:
            return kept[1]
        sheet = tearsheet.tear_sheet(*self.strategy_series(run))
        with self._sheets_lock:
            if len(self._sheets) >= 64:
                self._sheets.pop(next(iter(self._sheets)))
            self._sheets[run.backtest_id] = (count, sheet)
        return sheet

    def tear_sheet_csv(self, run, table):
        if table not in TEAR_SHEET_TABLES:
            raise ApiError(400, "table must be one of " + ", ".join(TEAR_SHEET_TABLES))
        sheet = self.tear_sheet(run)
        name = f"backtest-{_file_id(run)}-{table}.csv"
        if table == "monthly":
            return _csv(sheet["monthly_returns"], ("month", "returns"), name)
        if table == "yearly":
            return _csv(sheet["yearly_returns"], ("year", "returns"), name)
        if table == "rolling":
            r = sheet["rolling"]
            return _csv(zip(r["days"], r["sharpe"], r["volatility"]),
                        ("day", f"sharpe_{sheet['rolling_days']}d",
                         f"volatility_{sheet['rolling_days']}d"), name)
        columns = ("start", "trough", "recovery", "depth", "days")
        return _csv([[d[c] for c in columns] for d in sheet["drawdowns"]], columns, name)

    def compare(self, text):
        ids = backtest_ids(text)
        if not ids:
            raise ApiError(400, "runs must name one or more backtest ids, separated by commas")
        if len(ids) > MAX_COMPARED:
            raise ApiError(400, f"at most {MAX_COMPARED} runs can be compared, not {len(ids)}")
        found, missing = [], []
        for i in ids:
            run = self.catalog.run(i)
            (found if run is not None else missing).append(run if run is not None else i)
        records = self._records([r.backtest_id for r in found])
        ends = self.catalog.run_ends()
        out = []
        for run in found:
            summary = self.summary(run, records, ends)
            days, values, _ = self.strategy_series(run)
            base = next((v for v in map(tearsheet._number, values) if v), None)
            summary["equity"] = {"days": days, "rebased": [
                None if tearsheet._number(v) is None or base is None else v / base
                for v in values]}
            summary["drawdown"] = tearsheet.drawdown_series(values)
            out.append(summary)
        return {"runs": out, "missing": missing,
                "record_error": records.get(None, {}).get("error"),
                "differences": differing([s["parameters"] for s in out])}

    def _records(self, backtest_ids):
        if self.records is None:
            return {}
        return self.records.records(backtest_ids)


def _file_id(run):
    """The backtest id as a file name part: letters, digits, '-' and '_' only."""
    text = str(run.backtest_id)
    shown = "".join(c if c.isascii() and (c.isalnum() or c in "-_") else "_" for c in text)
    return shown[:40] or "_"
