"""Reading feeds back: FeedStore.feeds by kind and backtest, and `python -m feedservice export`."""

import csv
import http.client
import json
import math
import os
import pathlib
import subprocess
import sys
import urllib.parse

import pytest

from feedservice.layouts import FIELDS, KINDS
from feedservice.store import FeedStore
from feedservice.testing import start_service

NAN = float("nan")
PACKAGE_ROOT = pathlib.Path(__file__).resolve().parent.parent / "platform" / "feedservice"


def post_group(service, pairs):
    body = "&".join(f"{kind}={urllib.parse.quote_plus(json.dumps(feeds))}"
                    for kind, feeds in pairs).encode("ascii")
    conn = http.client.HTTPConnection(service.host, service.port, timeout=10)
    try:
        conn.request("POST", "/api/v1/feedgroup", body,
                     {"Content-Type": "application/x-www-form-urlencoded"})
        resp = conn.getresponse()
        assert resp.status == 200, resp.read()
    finally:
        conn.close()


def trade(bt, n):
    return [1, bt, f"2024-01-0{n + 1} 15:00:00", "STK001", n, "SIDE.BUY", "POSITION_EFFECT.OPEN",
            f"e{n}", NAN if n == 0 else 1.5, 100, 10.25, None, 0.0]


LOG = [1, 2, "2024-01-02 15:00:00.250000", 'quote " comma, line\nbreak é', 0]
PORTFOLIO = [1, 2, "2024-01-02 15:00:00", True, 1.0, 2.0, 3.0, 1.01, 4, 5, 6, 7, 8, 9, 10**20]


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    """A feed database holding backtests 2 and 3, sent as two groups through the service."""
    with start_service(tmp_path_factory.mktemp("export") / "feeds.sqlite3") as service:
        post_group(service, [("trade_feeds", [trade(2, 0), trade(3, 1)]), ("log_feeds", [LOG])])
        post_group(service, [("trade_feeds", [trade(2, 2)]), ("portfolio_feeds", [PORTFOLIO])])
    return service.db_path


def canon(rows):
    return json.dumps([list(r) for r in rows])


def test_feeds_by_kind_and_backtest_carry_field_names(db):
    with FeedStore(db) as store:
        trades = store.feeds("trade_feeds", 2)
        assert canon(trades) == canon([trade(2, 0), trade(2, 2)])  # arrival order, across groups
        assert [t.exec_id for t in trades] == ["e0", "e2"]
        assert math.isnan(trades[0].transaction_cost) and trades[0].commission is None
        assert trades[0]._fields == FIELDS["trade_feeds"]
        assert [t.backtest_id for t in store.feeds("trade_feeds")] == [2, 3, 2]
        assert store.feeds("trade_feeds", 99) == []
        [portfolio] = store.feeds("portfolio_feeds", 2)
        assert portfolio.is_benchmark is True and portfolio.starting_cash == 10**20
        with pytest.raises(KeyError):
            store.feeds("fill_feeds")


def run_cli(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in (str(PACKAGE_ROOT), os.environ.get("PYTHONPATH")) if p))
    return subprocess.run([sys.executable, "-m", "feedservice", *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=60)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


@pytest.mark.parametrize("backtest, trades", [(None, [trade(2, 0), trade(3, 1), trade(2, 2)]),
                                              (2, [trade(2, 0), trade(2, 2)]),
                                              (3, [trade(3, 1)])])
def test_export_writes_one_csv_per_kind(db, tmp_path, backtest, trades):
    out = tmp_path / "csv"
    args = ["export", "--db", db, "--out", out]
    if backtest is not None:
        args += ["--backtest-id", backtest]
    done = run_cli(*args)
    assert done.returncode == 0, done.stderr

    assert sorted(p.name for p in out.iterdir()) == sorted(f"{k}.csv" for k in KINDS)
    for kind in KINDS:
        assert read_csv(out / f"{kind}.csv")[0] == list(FIELDS[kind])
    expected = [["" if v is None else str(v) for v in t] for t in trades]
    assert read_csv(out / "trade_feeds.csv")[1:] == expected
    logs = read_csv(out / "log_feeds.csv")[1:]
    assert logs == ([] if backtest == 3 else [[str(v) for v in LOG]])  # quotes, commas, line ends
    assert read_csv(out / "risk_feeds.csv") == [list(FIELDS["risk_feeds"])]
    assert f"trade_feeds.csv: {len(trades)} feeds" in done.stdout


@pytest.mark.parametrize("args, message", [
    (["export", "--db", "{tmp}/missing.sqlite3", "--out", "{tmp}/out"], "no feed database"),
    (["export", "--db", "{db}"], "--out"),
    (["export", "--db", "{db}", "--out", "{tmp}/o", "--backtest-id", "x"], "invalid int"),
])
def test_export_reports_bad_arguments(db, tmp_path, args, message):
    done = run_cli(*(a.format(tmp=tmp_path, db=db) for a in args))
    assert done.returncode != 0
    assert message in done.stderr
    assert not (tmp_path / "missing.sqlite3").exists()
