"""The feed service's JSON API (the pages' only data source), against a real service on
loopback fed with feed groups as the mod's writer posts them."""

import hashlib
import http.client
import json
import sqlite3
import time
import urllib.parse

import pytest

from conftest import create_run_records
from feedservice.layouts import FIELDS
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
    assert [(r[2], r[3]) for r in new["rows"]] == [("2024-01-03 15:00:00", False),
                                                   ("2024-01-03 15:00:00", True)]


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
    assert [r[3:] for r in api.get("/api/runs/7/logs")["rows"]] == [
        ["NaN \ud800 <b>", 1], ["café \u2713 \\ \"", 0]]
    assert api.get("/api/runs")["runs"][0]["sharpe"] is None


def test_a_list_holding_feeds_of_two_runs_is_split_between_them(api):
    trades = [feed("trade_feeds", b, "2024-01-02", order_id=i) for i, b in enumerate([8, 7, 7])]
    api.post(("trade_feeds", trades))
    api.post(("trade_feeds", [feed("trade_feeds", 7, "2024-01-03", order_id=9)]))
    assert [r[4] for r in api.get("/api/runs/7/trades")["rows"]] == [1, 2, 9]
    assert [r[4] for r in api.get("/api/runs/8/trades")["rows"]] == [0]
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
    assert [r[3] for r in doc["positions"]["rows"]] == expected
    assert [r[2] for r in doc["accounts"]["rows"]] == ["2024-01-03 15:00:00"]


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
