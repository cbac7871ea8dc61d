"""The feed service's JSON API (the pages' only data source), against a real service on
loopback fed with feed groups as the mod's writer posts them."""

import hashlib
import http.client
import json
import os
import sqlite3
import threading
import time
import urllib.parse

import pytest

from conftest import create_run_records
from feedservice.layouts import FIELDS
from feedservice.settings import run_db_of_settings
from feedservice.store import FeedStore
from feedservice.testing import start_service

NAN = float("nan")
ALGORITHM = {7: 3, 8: 4}


def feed(kind, backtest, day, **values):
    """A feed of `kind` for a backtest on a day, its other fields 0 unless given."""
    row = [values.pop(name, 0) for name in FIELDS[kind]]
    assert not values, f"not fields of {kind}: {values}"
    row[:3] = [ALGORITHM.get(backtest, 1), backtest, f"{day} 15:00:00"]
    return row


def column(doc, name):
    """The values of field `name` in an answer's rows, found by the answer's own field names."""
    at = doc["fields"].index(name)
    return [r[at] for r in doc["rows"]]


def day_feeds(backtest, day, total_value, total_returns, sharpe, max_drawdown, trades=0,
              positions=("STK001",)):
    """What one settled day sends: risk, strategy and benchmark portfolio, positions,
    accounts, and trades; as (kind, feeds) pairs."""
    return [
        ("risk_feeds", [feed("risk_feeds", backtest, day, sharpe=sharpe,
                             max_drawdown=max_drawdown)]),
        ("portfolio_feeds", [
            feed("portfolio_feeds", backtest, day, is_benchmark=False, total_value=total_value,
                 unit_net_value=total_value / 1e6, total_returns=total_returns),
            feed("portfolio_feeds", backtest, day, is_benchmark=True, total_value=5e5,
                 unit_net_value=0.5, total_returns=-0.5)]),
        ("position_feeds", [feed("position_feeds", backtest, day, order_book_id=p, type="CS",
                                 quantity=100) for p in positions]),
        ("account_feeds", [feed("account_feeds", backtest, day, account_type="STOCK",
                                cash=total_value)]),
        ("trade_feeds", [feed("trade_feeds", backtest, day, order_book_id="STK001",
                              order_id=i, exec_id=f"{day}-{i}") for i in range(trades)]),
    ]


def body(pairs, ascii=True):
    """The form body of a group: each kind's feeds merged, in the writer's encoding (or with
    text in UTF-8 rather than as escapes)."""
    merged = {}
    for kind, feeds in pairs:
        merged.setdefault(kind, []).extend(feeds)
    return "&".join(
        f"{kind}={urllib.parse.quote(json.dumps(feeds, ensure_ascii=ascii), safe='')}"
        for kind, feeds in merged.items() if feeds).encode("ascii")


class Client:
    def __init__(self, service):
        self.service = service

    def request(self, method, path, data=None, headers=None):
        conn = http.client.HTTPConnection(self.service.host, self.service.port, timeout=10)
        try:
            conn.request(method, path, data, headers or {})
            answer = conn.getresponse()
            return answer.status, dict(answer.getheaders()), answer.read()
        finally:
            conn.close()

    def post(self, *pairs, ascii=True):
        status, _, text = self.request(
            "POST", "/api/v1/feedgroup", body(pairs, ascii),
            {"Content-Type": "application/x-www-form-urlencoded"})
        assert status == 200, text

    def get(self, path, expect=200):
        status, headers, data = self.request("GET", path)
        assert status == expect, data
        assert headers["Content-Type"] == "application/json; charset=utf-8"
        return json.loads(data)


@pytest.fixture
def run_db(tmp_path):
    path = create_run_records(tmp_path / "records" / "runs.sqlite3")
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO algorithms (id, name) VALUES (3, 'a')")
        db.execute("INSERT INTO backtests (id, algorithm_id, state, comment) "
                   "VALUES (7, 3, 'executing', 'first <try> & \"more\"')")
    return path


@pytest.fixture
def api(tmp_path, run_db):
    with start_service(tmp_path / "feeds.sqlite3", run_db=run_db) as service:
        yield Client(service)


def test_runs_are_listed_newest_first_with_their_summaries(api):
    api.post(*day_feeds(7, "2024-01-02", 1.01e6, 0.01, NAN, 0.0, trades=2))
    api.post(*day_feeds(7, "2024-01-03", 1.02e6, 0.02, 1.5, 0.03, trades=1),
             *day_feeds(7, "2024-01-04", 0.99e6, -0.01, 1.25, 0.05))
    api.post(*day_feeds(8, "2024-02-01", 2e6, 1.0, 0.5, 0.1))

    doc = api.get("/api/runs")
    assert [r["backtest_id"] for r in doc["runs"]] == [8, 7]
    assert doc["algorithms"] == [3, 4]
    run = doc["runs"][1]
    assert {k: run[k] for k in ("algorithm_id", "first_day", "last_day", "total_value",
                                "total_returns", "max_drawdown", "sharpe", "trades",
                                "receiving", "comment")} == {
        "algorithm_id": 3, "first_day": "2024-01-02", "last_day": "2024-01-04",
        "total_value": 0.99e6, "total_returns": -0.01, "max_drawdown": 0.05, "sharpe": 1.25,
        "trades": 3, "receiving": True, "comment": 'first <try> & "more"'}
    assert run["feeds"]["portfolio_feeds"] == 6 and run["feeds"]["log_feeds"] == 0
    assert doc["runs"][0]["comment"] is None  # no record of backtest 8

    assert [r["backtest_id"] for r in api.get("/api/runs?algorithm=3")["runs"]] == [7]
    assert api.get("/api/runs?algorithm=99")["runs"] == []


@pytest.mark.parametrize("offset,limit", [(0, 500), (0, 1), (1, 3), (2, 3), (4, 10), (8, 5),
                                          (9, 5), (50, 5)])
def test_a_kind_is_paged_across_the_stored_lists_as_the_store_holds_it(api, offset, limit):
    sizes = [2, 3, 4]
    for n, size in enumerate(sizes):
        api.post(*day_feeds(7, f"2024-01-0{n + 2}", 1e6, 0.0, 1.0, 0.0, trades=size),
                 *day_feeds(8, f"2024-01-0{n + 2}", 1e6, 0.0, 1.0, 0.0, trades=1))
    with FeedStore(api.service.db_path) as store:
        stored = [list(f) for f in store.feeds("trade_feeds", 7)]
    assert len(stored) == sum(sizes)

    doc = api.get(f"/api/runs/7/trades?offset={offset}&limit={limit}")
    assert doc["fields"] == list(FIELDS["trade_feeds"])
    assert (doc["offset"], doc["total"]) == (offset, len(stored))
    assert doc["rows"] == stored[offset:offset + limit]


def test_what_arrived_since_an_offset_is_exactly_the_new_feeds(api):
    api.post(*day_feeds(7, "2024-01-02", 1e6, 0.0, 1.0, 0.0))
    first = api.get("/api/runs/7/portfolio")
    assert len(first["rows"]) == first["total"] == 2
    assert api.get("/api/runs/7/portfolio?offset=2")["rows"] == []

    api.post(*day_feeds(7, "2024-01-03", 1.1e6, 0.1, 1.0, 0.0))
    new = api.get("/api/runs/7/portfolio?offset=2")
    assert new["total"] == 4
    assert list(zip(column(new, "calendar_dt"), column(new, "is_benchmark"))) == [
        ("2024-01-03 15:00:00", False), ("2024-01-03 15:00:00", True)]


def test_values_json_cannot_carry_become_null_and_long_integers_stay_whole(api):
    big = 10**30
    api.post(("risk_feeds", [feed("risk_feeds", 7, "2024-01-02", sharpe=NAN, beta=float("inf"),
                                  alpha=big)]),
             ("log_feeds", [feed("log_feeds", 7, "2024-01-02", text="NaN \ud800 <b>", log_tag=1)]))
    (row,) = api.get("/api/runs/7/risk")["rows"]
    named = dict(zip(FIELDS["risk_feeds"], row))
    assert (named["sharpe"], named["beta"], named["alpha"]) == (None, None, big)
    api.post(("log_feeds", [feed("log_feeds", 7, "2024-01-02", text="café \u2713 \\ \"")]),
             ascii=False)
    logs = api.get("/api/runs/7/logs")
    assert list(zip(column(logs, "text"), column(logs, "log_tag"))) == [
        ("NaN \ud800 <b>", 1), ("café \u2713 \\ \"", 0)]
    assert api.get("/api/runs")["runs"][0]["sharpe"] is None


def test_a_list_holding_feeds_of_two_runs_is_split_between_them(api):
    trades = [feed("trade_feeds", b, "2024-01-02", order_id=i) for i, b in enumerate([8, 7, 7])]
    api.post(("trade_feeds", trades))
    api.post(("trade_feeds", [feed("trade_feeds", 7, "2024-01-03", order_id=9)]))
    assert column(api.get("/api/runs/7/trades"), "order_id") == [1, 2, 9]
    assert column(api.get("/api/runs/8/trades"), "order_id") == [0]
    assert {r["backtest_id"]: (r["trades"], r["algorithm_id"])
            for r in api.get("/api/runs")["runs"]} == {7: (3, 3), 8: (1, 4)}


@pytest.mark.parametrize("last_positions,expected", [
    (("STK001", "STK002"), ["STK001", "STK002"]),
    ((), []),  # all sold: the last day has no positions, not the day before's
])
def test_last_day_shows_that_days_positions_and_accounts(api, last_positions, expected):
    api.post(*day_feeds(7, "2024-01-02", 1e6, 0.0, 1.0, 0.0, positions=("STK009",)))
    api.post(*day_feeds(7, "2024-01-03", 1e6, 0.0, 1.0, 0.0, positions=last_positions))
    doc = api.get("/api/runs/7/last_day")
    assert doc["day"] == "2024-01-03 15:00:00"
    assert column(doc["positions"], "order_book_id") == expected
    assert column(doc["accounts"], "calendar_dt") == ["2024-01-03 15:00:00"]


@pytest.mark.parametrize("method,path,status", [
    ("GET", "/api/runs/999", 404),
    ("GET", "/api/runs/seven", 404),
    ("GET", "/api/runs/7/nothing", 404),
    ("GET", "/api/elsewhere", 404),
    ("POST", "/api/elsewhere", 404),
    ("GET", "/api/runs/7/trades?offset=-1", 400),
    ("GET", "/api/runs/7/trades?limit=0", 400),
    ("GET", "/api/runs/7/trades?limit=5001", 400),
    ("GET", "/api/runs/7/trades?offset=1e3", 400),
    ("GET", "/static/..%2Fstore.py", 404),
    ("GET", "/static/../server.py", 404),
    ("GET", "/elsewhere", 404),
    ("POST", "/api/runs", 405),
    ("DELETE", "/runs/7", 405),
    ("PUT", "/", 405),
])
def test_bad_requests_are_refused_and_nothing_is_written(api, method, path, status):
    api.post(*day_feeds(7, "2024-01-02", 1e6, 0.0, 1.0, 0.0))
    with FeedStore(api.service.db_path) as store:
        before = store.groups(), store.counts()
    answer, headers, data = api.request(method, path, b"x=1" if method != "GET" else None,
                                        {"Content-Type": "application/x-www-form-urlencoded"})
    assert answer == status, data
    if status == 405:
        assert headers["Allow"] == "GET, HEAD"
    if path.startswith("/api/runs") and status != 405:
        assert "error" in json.loads(data)
    with FeedStore(api.service.db_path) as store:
        assert (store.groups(), store.counts()) == before
    assert api.get("/api/runs/7")["trades"] == 0  # and the service goes on


def test_head_answers_without_a_body(api):
    status, headers, data = api.request("HEAD", "/api/runs")
    assert status == 200 and data == b"" and int(headers["Content-Length"]) > 0


def test_run_record_is_read_from_the_run_record_database_without_writing_it(api, run_db):
    digest = hashlib.sha256(run_db.read_bytes()).hexdigest()
    files = sorted(p.name for p in run_db.parent.iterdir())
    api.post(*day_feeds(7, "2024-01-02", 1e6, 0.0, 1.0, 0.0))
    doc = api.get("/api/runs/7")
    assert doc["record"] == {"comment": 'first <try> & "more"', "state": "executing",
                             "exception": None, "uuid": None, "algorithm_id": 3,
                             "config": None}
    assert doc["run_records"] is True and doc["record_error"] is None
    with sqlite3.connect(run_db) as db:
        db.execute("UPDATE backtests SET exception = 'ValueError: boom' WHERE id = 7")
    digest = hashlib.sha256(run_db.read_bytes()).hexdigest()
    assert api.get("/api/runs/7")["record"]["exception"] == "ValueError: boom"
    assert hashlib.sha256(run_db.read_bytes()).hexdigest() == digest
    assert sorted(p.name for p in run_db.parent.iterdir()) == files


@pytest.mark.parametrize("make", [
    lambda path: None,  # no such file
    lambda path: path.write_bytes(b"not a database" * 100),
    lambda path: sqlite3.connect(path).close(),  # a database without the tables
], ids=["missing", "not SQLite", "no tables"])
def test_an_unreadable_run_record_database_is_reported_not_fatal(tmp_path, make):
    path = tmp_path / "runs.sqlite3"
    make(path)
    existed = path.exists()
    with start_service(tmp_path / "feeds.sqlite3", run_db=path) as service:
        api = Client(service)
        api.post(*day_feeds(7, "2024-01-02", 1e6, 0.0, 1.0, 0.0))
        doc = api.get("/api/runs/7")
        assert doc["record"] is None and str(path) in doc["record_error"]
        assert api.get("/api/runs")["runs"][0]["backtest_id"] == 7
    assert path.exists() == existed  # read-only: a missing database is not created


def test_a_run_is_no_longer_receiving_once_its_feeds_stop(tmp_path):
    with start_service(tmp_path / "feeds.sqlite3", args=["--live-seconds", "0.5"]) as service:
        api = Client(service)
        api.post(*day_feeds(7, "2024-01-02", 1e6, 0.0, 1.0, 0.0))
        assert api.get("/api/runs/7")["receiving"] is True
        time.sleep(0.8)
        assert api.get("/api/runs/7")["receiving"] is False
        api.post(*day_feeds(7, "2024-01-03", 1e6, 0.0, 1.0, 0.0))
        assert api.get("/api/runs")["runs"][0]["receiving"] is True


def test_pages_and_the_chart_library_are_served_by_the_service(api):
    plotly = pytest.importorskip("plotly", reason="the pages' chart library is not installed")
    import pathlib

    status, headers, data = api.request("GET", "/static/plotly.min.js")
    assert status == 200
    assert data == (pathlib.Path(plotly.__file__).parent / "package_data" /
                    "plotly.min.js").read_bytes()
    for path in ("/", "/runs/7", "/runs/%3Cscript%3E"):
        status, headers, page = api.request("GET", path)
        assert status == 200 and headers["Content-Type"].startswith("text/html")
        assert "script-src 'self'" in headers["Content-Security-Policy"]
        assert b"<script>" not in page  # scripts from files only; no data in the page


@pytest.mark.parametrize("binding", ["apsw", "sqlite3"])
def test_the_pages_connection_to_the_store_cannot_write(tmp_path, binding):
    if binding == "apsw":
        pytest.importorskip("apsw", reason="apsw not installed")
    from feedservice.catalog import read_only_connection

    with FeedStore(tmp_path / "feeds.sqlite3", create=True):
        pass
    db = read_only_connection(tmp_path / "feeds.sqlite3", binding)
    try:
        with pytest.raises(Exception, match="readonly|read-only|query_only|attempt to write"):
            db.execute("INSERT INTO feed_groups (received_at, body_bytes, kinds) "
                       "VALUES ('x', 0, '')")
    finally:
        db.close()
    with FeedStore(tmp_path / "feeds.sqlite3") as store:
        assert store.groups() == 0


# What the pages compute, ids as the runs gave them, filters, status and comparison

import csv  # noqa: E402
import io  # noqa: E402

import numpy as np  # noqa: E402

from feedservice import tearsheet  # noqa: E402
from feedservice.api import backtest_id, backtest_ids, id_text  # noqa: E402


def business_days(first, count):
    days, day = [], np.datetime64(first)
    while len(days) < count:
        if np.is_busday(day):
            days.append(str(day))
        day += 1
    return days


@pytest.fixture(scope="module")
def series():
    """Two and a half years of daily returns with two missing ones, and the unit net value."""
    rng = np.random.default_rng(7)
    returns = rng.normal(0.0015, 0.012, 640)
    days = business_days("2022-12-28", len(returns))
    values = np.cumprod(1 + returns)
    with_gaps = [float(r) for r in returns]
    with_gaps[3] = None
    with_gaps[300] = float("nan")
    return days, [float(v) for v in values], with_gaps


def numpy_compounded(days, returns, width):
    r = np.nan_to_num(np.array(returns, dtype=float), nan=0.0)
    keys = np.array([d[:width] for d in days])
    return [[k, float(np.prod(1 + r[keys == k]) - 1)] for k in dict.fromkeys(keys)]


def numpy_rolling(returns, window=126):
    r = np.array(returns, dtype=float)
    windows = np.lib.stride_tricks.sliding_window_view(r, window)
    std = windows.std(axis=1, ddof=1)
    lead = [np.nan] * (window - 1)
    return (np.concatenate([lead, windows.mean(axis=1) / std * np.sqrt(252)]),
            np.concatenate([lead, std * np.sqrt(252)]))


def numpy_drawdowns(days, values, count=5):
    v = np.array(values)
    peaks = np.maximum.accumulate(v)
    under = v < peaks
    periods, i = [], 0
    while i < len(v):
        if not under[i]:
            i += 1
            continue
        start = i - 1
        end = i
        while end < len(v) and under[end]:
            end += 1
        trough = start + 1 + int(np.argmin(v[start + 1:end]))
        recovered = end < len(v)
        periods.append({"start": days[start], "trough": days[trough],
                        "recovery": days[end] if recovered else None,
                        "depth": float(v[trough] / v[start] - 1),
                        "days": (end if recovered else len(v) - 1) - start})
        i = end
    return sorted(periods, key=lambda p: p["depth"])[:count]


def as_array(values):
    return np.array([np.nan if v is None else v for v in values], dtype=float)


def test_computed_series_equal_a_plain_numpy_computation(series):
    days, values, returns = series
    for got, width in ((tearsheet.monthly_returns(days, returns), 7),
                       (tearsheet.yearly_returns(days, returns), 4)):
        want = numpy_compounded(days, returns, width)
        assert [k for k, _ in got] == [k for k, _ in want]
        np.testing.assert_allclose([v for _, v in got], [v for _, v in want], rtol=1e-12)

    sharpe, volatility = tearsheet.rolling(returns)
    want_sharpe, want_volatility = numpy_rolling(returns)
    np.testing.assert_allclose(as_array(sharpe), want_sharpe, rtol=1e-9)
    np.testing.assert_allclose(as_array(volatility), want_volatility, rtol=1e-9)
    assert sharpe[128] is None and sharpe[129] is not None  # once the gap at day 3 has left
    assert sum(v is not None for v in sharpe) == np.isfinite(want_sharpe).sum()

    got = tearsheet.drawdown_periods(days, values)
    want = numpy_drawdowns(days, values)
    assert len(got) == 5
    assert [{k: d[k] for k in ("start", "trough", "recovery", "days")} for d in got] == [
        {k: d[k] for k in ("start", "trough", "recovery", "days")} for d in want]
    np.testing.assert_allclose([d["depth"] for d in got], [d["depth"] for d in want],
                               rtol=1e-12)


@pytest.mark.parametrize("values,expected", [
    ([1.0, 1.1, 1.2], []),
    ([1.0, 0.9, 0.8], [("d0", "d2", None, -0.2, 2)]),  # not recovered: length to the last day
    ([1.0, 0.5, 1.0, 0.9, 1.1], [("d0", "d1", "d2", -0.5, 2), ("d2", "d3", "d4", -0.1, 2)]),
    ([None, 1.0, float("nan"), 0.75, 1.5], [("d1", "d3", "d4", -0.25, 2)]),
])
def test_drawdown_periods_edges(values, expected):
    days = [f"d{i}" for i in range(len(values))]
    got = tearsheet.drawdown_periods(days, values)
    assert [(d["start"], d["trough"], d["recovery"], round(d["depth"], 12), d["days"])
            for d in got] == expected


def post_portfolio(api, backtest, days, values, returns):
    feeds = []
    for day, value, daily in zip(days, values, returns):
        feeds.append(feed("portfolio_feeds", backtest, day, is_benchmark=False,
                          unit_net_value=value, daily_returns=daily, total_value=value * 1e6))
        feeds.append(feed("portfolio_feeds", backtest, day, is_benchmark=True,
                          unit_net_value=1.0, daily_returns=0.0))
    for at in range(0, len(feeds), 300):
        api.post(("portfolio_feeds", feeds[at:at + 300]))


def test_tear_sheet_of_a_run_is_computed_from_its_stored_portfolio(api, series):
    days, values, returns = series
    post_portfolio(api, 7, days, values, returns)
    doc = api.get("/api/runs/7/tearsheet")
    want = json.loads(json.dumps(tearsheet.tear_sheet(days, values, returns)))
    assert doc == want and doc["rolling_days"] == 126
    status, headers, data = api.request("GET", "/api/runs/7/tearsheet?format=csv&table=monthly")
    assert status == 200 and headers["Content-Type"] == "text/csv; charset=utf-8"
    assert 'filename="backtest-7-monthly.csv"' in headers["Content-Disposition"]
    rows = list(csv.reader(io.StringIO(data.decode())))
    assert rows[0] == ["month", "returns"]
    assert [(r[0], float(r[1])) for r in rows[1:]] == [tuple(r) for r in want["monthly_returns"]]
    assert api.request("GET", "/api/runs/7/tearsheet?format=csv&table=x")[0] == 400


def test_a_digit_string_id_and_the_integer_are_two_runs_with_their_own_addresses(api):
    api.post(*day_feeds(7, "2024-01-02", 1e6, 0.0, 1.0, 0.0, trades=1))
    api.post(*day_feeds("7", "2024-01-02", 2e6, 0.0, 1.0, 0.0, trades=3))
    api.post(*day_feeds("a,b", "2024-01-02", 3e6, 0.0, 1.0, 0.0, trades=2))
    by_text = {r["id_text"]: r for r in api.get("/api/runs")["runs"]}
    assert set(by_text) == {"7", "%227%22", "%22a%2Cb%22"}
    assert by_text["%227%22"]["backtest_id"] == "7"
    for text, trades in (("7", 1), ("%227%22", 3), ("%22a%2Cb%22", 2)):
        run = api.get(f"/api/runs/{text}")
        assert run["trades"] == trades and run["id_text"] == text
        assert api.get(f"/api/runs/{text}/trades")["total"] == trades
    api.get("/api/runs/007", expect=404)  # no JSON integer: the string "007", not run 7
    compared = api.get("/api/compare?runs=" + urllib.parse.quote('"a,b",7,"7",99'))
    assert [r["backtest_id"] for r in compared["runs"]] == ["a,b", 7, "7"]
    assert compared["missing"] == [99]


@pytest.mark.parametrize("text,ids", [
    ("7", [7]), ('"7"', ["7"]), ('7,"7",abc', [7, "7", "abc"]), ('"a,b",8', ["a,b", 8]),
    ('"unclosed,8', ['"unclosed', 8]), ("", []), (",,7,", [7]), ("true,null", ["true", "null"]),
])
def test_lists_of_ids_keep_each_ids_type(text, ids):
    assert backtest_ids(text) == ids
    assert [backtest_id(id_text(i)) for i in ids] == ids


def test_status_comes_from_the_run_record_and_the_feeds_age(tmp_path, run_db):
    with sqlite3.connect(run_db) as db:
        db.execute("INSERT INTO algorithms (id, name) VALUES (4, 'b')")
        db.execute("INSERT INTO backtests (id, algorithm_id, exception) "
                   "VALUES (8, 4, 'KeyboardInterrupt'), (9, 4, 'ValueError: boom')")
    with start_service(tmp_path / "feeds.sqlite3", run_db=run_db,
                       args=["--live-seconds", "0.5"]) as service:
        api = Client(service)
        for backtest in (7, 8, 9, 10):
            api.post(*day_feeds(backtest, "2024-01-02", 1e6, 0.0, 1.0, 0.0))
        assert api.get("/api/runs/7")["status"] == "running"
        time.sleep(0.8)
        assert {r["backtest_id"]: r["status"] for r in api.get("/api/runs")["runs"]} == {
            7: "ended without tear-down", 8: "interrupted", 9: "failed",
            10: "ended without tear-down"}


def test_parameters_that_differ_among_runs_come_from_snapshot_and_comment(tmp_path, run_db):
    rows = [(7, {"start_date": "2019-01-02", "end_date": "2019-12-31", "benchmark": "KVIDX"},
             "sweep fast=5 slow=20"),
            (8, {"start_date": "2019-01-02", "end_date": "2019-06-28", "benchmark": "KVIDX"},
             "sweep fast=10 slow=20 note=x=y")]
    with sqlite3.connect(run_db) as db:
        db.execute("DELETE FROM backtests")
        for backtest, config, comment in rows:
            db.execute("INSERT INTO backtests (id, algorithm_id, config, comment) "
                       "VALUES (?, 3, ?, ?)", (backtest, json.dumps(config), comment))
    with start_service(tmp_path / "feeds.sqlite3", run_db=run_db) as service:
        api = Client(service)
        api.post(*day_feeds(7, "2019-03-01", 1e6, 0.0, 1.0, 0.0))
        api.post(*day_feeds(8, "2019-03-01", 1e6, 0.0, 1.0, 0.0))
        doc = api.get("/api/runs")
        assert doc["parameters"] == ["end_date", "fast", "note"]
        run = {r["backtest_id"]: r for r in doc["runs"]}[8]
        assert run["parameters"]["fast"] == 10 and run["parameters"]["note"] == "x=y"
        assert run["progress"] == {  # weekdays from the start to the last day, and to the end
            "day": int(np.busday_count("2019-01-02", "2019-03-02")),
            "of": int(np.busday_count("2019-01-02", "2019-06-29"))}
        compared = api.get("/api/compare?runs=7,8")
        assert compared["differences"] == ["end_date", "fast", "note"]
        assert [r["equity"]["rebased"][0] for r in compared["runs"]] == [1.0, 1.0]


def test_logs_are_searched_and_trades_filtered_on_the_server_and_paged(api):
    logs = [feed("log_feeds", 7, "2024-01-02", text=t) for t in
            ["Order BUY STK001", "filled", "order sell stk002", "\u202eorder", "other"] * 30]
    trades = [feed("trade_feeds", 7, "2024-01-02", order_book_id=f"STK00{i % 3}",
                   side=("BUY", "SELL")[i % 2], order_id=i) for i in range(60)]
    api.post(("log_feeds", logs), ("trade_feeds", trades))
    doc = api.get("/api/runs/7/logs?search=ORDER&offset=80&limit=50")
    assert (doc["total"], doc["all"], len(doc["rows"])) == (90, 150, 10)
    assert all("order" in text.lower() for text in column(doc, "text"))
    doc = api.get("/api/runs/7/trades?instrument=STK001&side=SELL&limit=5")
    assert doc["total"] == 10 and column(doc, "order_id") == [1, 7, 13, 19, 25]
    assert api.get("/api/runs/7/trades?side=SELL")["total"] == 30

    status, headers, data = api.request("GET", "/api/runs/7/trades?format=csv&side=BUY")
    rows = list(csv.reader(io.StringIO(data.decode())))
    assert rows[0] == list(FIELDS["trade_feeds"]) and len(rows) == 31
    status, _, data = api.request("GET", "/api/runs/7/logs?format=csv")
    assert len(list(csv.reader(io.StringIO(data.decode())))) == 151  # all, not a page
    api.get("/api/runs/7/logs?search=" + "x" * 501, expect=400)
    api.get("/api/compare?runs=" + ",".join(map(str, range(17))), expect=400)
    api.get("/api/compare?runs=", expect=400)


@pytest.mark.parametrize("text, found", [
    ("sqlite_path: /data/runs.sqlite3\n", "/data/runs.sqlite3"),
    ("pid_path: /p\nsqlite_path: '/data/a b.sqlite3'  # quoted\n", "/data/a b.sqlite3"),
    ('sqlite_path: "/data/\\u00e9.sqlite3"\n', "/data/\u00e9.sqlite3"),
    ("sqlite_path:\n", None),
    ("- a list, not a map\n", None),
    ("sqlite_path: [unclosed\n", None),
])
def test_the_pages_find_the_run_records_the_settings_name(tmp_path, text, found):
    path = tmp_path / "zentor.yml"
    path.write_text(text, encoding="utf-8")
    assert run_db_of_settings(path) == found


def test_settings_that_are_no_regular_file_are_passed_over_at_once(tmp_path):
    fifo = tmp_path / "fifo.yml"
    os.mkfifo(fifo)
    found = []
    reader = threading.Thread(target=lambda: found.append(run_db_of_settings(fifo)), daemon=True)
    reader.start()
    reader.join(10)
    assert found == [None]  # a FIFO with no writer would block an open or a read
    assert run_db_of_settings(tmp_path / "missing.yml") is None
    assert run_db_of_settings(tmp_path) is None
