"""Whole backtests through the stand-in host with the mod loaded, posting to the real stand-in
feed service: the run-record rows, the identity file and the feeds received, kind by kind."""

import contextlib
import datetime
import os
import sqlite3

import pytest

from conftest import ROOT, write_run_settings

START = datetime.date(2019, 1, 2)
END = datetime.date(2019, 2, 28)


@pytest.fixture
def recorded_run(home, tmp_path, run_records, feed_service, monkeypatch):
    """Runs a strategy with the mod and returns (result, mod, feed_service)."""
    from kelvane.config import default_config
    from kelvane.run import run_backtest

    import kelvane_mod_pro
    import kelvane_mod_pro.runenv as runenv

    monkeypatch.setattr(runenv, "FEED_SERVICE_URL", feed_service.url)
    write_run_settings(home, run_records, tmp_path / "pids")

    def run(strategy_file, **base):
        config = default_config(
            base={"start_date": START, "end_date": END, "benchmark": "KVIDX",
                  "accounts": {"STOCK": 1_000_000, "FUTURE": 500_000}, **base},
            mod={"kelvane_mod_pro": {"comment": "end to end"}})
        mod = kelvane_mod_pro.load_mod()
        result = run_backtest(config, mods=[("kelvane_mod_pro", mod)],
                              strategy_file=strategy_file, log_level="NONE")
        return result, mod

    return run


def fetch(db_path, sql, *params):
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        return db.execute(sql, params).fetchall()


def test_example_strategy_is_recorded_and_streamed(recorded_run, feed_service, run_records,
                                                   tmp_path):
    result, mod = recorded_run(ROOT / "examples" / "strategy.py")
    assert result.ok, result.exception
    assert mod.active
    runenv = mod.runenv
    days = len(result.dates)
    assert days > 30

    (algorithm,) = fetch(run_records, "SELECT id, name, code FROM algorithms")
    assert algorithm[0] == runenv.algorithm_id
    assert algorithm[2] == (ROOT / "examples" / "strategy.py").read_text(encoding="utf-8")
    (backtest,) = fetch(run_records,
                        "SELECT id, algorithm_id, state, comment, uuid, exception FROM backtests")
    assert backtest[:4] == (runenv.backtest_id, runenv.algorithm_id, "executing", "end to end")
    assert backtest[5] is None

    identity = tmp_path / "pids" / f"{os.getpid()}.identity"
    assert identity.read_text(encoding="utf-8") == f"{backtest[4]} {runenv.backtest_id}"

    counts = feed_service.counts()
    assert counts["trade_feeds"] == result.trade_count > 0
    assert counts["risk_feeds"] == days
    assert counts["portfolio_feeds"] == 2 * days  # strategy and benchmark each day
    assert counts["account_feeds"] == 2 * days  # a stock and a future account
    assert counts["position_feeds"] > 0
    assert counts["plot_feeds"] > 0
    assert counts["log_feeds"] > 0
    for kind in counts:
        ids = {row[:2] for row in feed_service.rows(kind)}
        assert ids <= {(runenv.algorithm_id, runenv.backtest_id)}

    portfolio = [row for row in feed_service.rows("portfolio_feeds") if not row[3]]
    assert portfolio[-1][5] == pytest.approx(result.portfolio.total_value)
    risk = feed_service.rows("risk_feeds")
    assert [row[2] for row in risk] == sorted(row[2] for row in risk)


def test_failing_strategy_stores_the_exception_and_sends_it_last(recorded_run, feed_service,
                                                                 run_records):
    result, mod = recorded_run(ROOT / "examples" / "failing_strategy.py")
    assert not result.ok and result.exception is not None
    (stored,) = fetch(run_records, "SELECT exception FROM backtests WHERE id = ?",
                      mod.runenv.backtest_id)
    assert stored[0] == str(result.exception)
    logs = feed_service.rows("log_feeds")
    assert logs[-1][3] == str(result.exception) and logs[-1][4] == 0


def test_without_settings_the_run_goes_on_unrecorded(home, feed_service, monkeypatch):
    from kelvane.config import default_config
    from kelvane.run import run_backtest

    import kelvane_mod_pro
    import kelvane_mod_pro.runenv as runenv

    monkeypatch.setattr(runenv, "FEED_SERVICE_URL", feed_service.url)
    mod = kelvane_mod_pro.load_mod()
    config = default_config(base={"start_date": START, "end_date": END,
                                  "data_bundle_path": str(ROOT / "examples" / "bundle")})
    result = run_backtest(config, mods=[("kelvane_mod_pro", mod)],
                          strategy_file=ROOT / "examples" / "strategy.py", log_level="NONE")
    assert result.ok
    assert (mod.runenv, mod.feeder, mod.active) == (None, None, False)
    assert feed_service.groups() == 0


INTERRUPTED_STRATEGY = """
def init(context):
    context.days = 0


def handle_bar(context, bar_dict):
    context.days += 1
    order_shares("STK001", 100)
    if context.days > 3:
        raise {raise_what}
"""


def run_ends_of(feed_service):
    with contextlib.closing(sqlite3.connect(feed_service.db_path)) as db:
        return db.execute("SELECT algorithm_id, backtest_id, end FROM run_ends").fetchall()


@pytest.mark.parametrize("strategy, raise_what, end", [
    ("strategy.py", None, "finished"),
    ("failing_strategy.py", None, "failed"),
    (None, "KeyboardInterrupt", "interrupted"),
    (None, "SystemExit", "interrupted"),
])
def test_each_run_leaves_its_end_in_the_feed_service(recorded_run, feed_service, run_records,
                                                     tmp_path, strategy, raise_what, end):
    if strategy is None:
        strategy_file = tmp_path / "interrupted.py"
        strategy_file.write_text(INTERRUPTED_STRATEGY.format(raise_what=raise_what))
        with pytest.raises(BaseException) as raised:
            recorded_run(strategy_file)
        assert type(raised.value).__name__ == raise_what
        # An interrupt's text is empty: its type's name is stored and sent instead.
        expected_text = raise_what
    else:
        result, _ = recorded_run(ROOT / "examples" / strategy)
        expected_text = None if result.ok else str(result.exception)
    ((backtest_id, algorithm_id, stored),) = fetch(
        run_records, "SELECT id, algorithm_id, exception FROM backtests")
    assert stored == expected_text
    assert run_ends_of(feed_service) == [(algorithm_id, backtest_id, end)]
    if expected_text is not None:
        logs = feed_service.rows("log_feeds")
        assert logs[-1][3] == expected_text and logs[-1][4] == 0


def test_a_background_run_tells_its_end_with_the_last_group_it_hands_over(
        recorded_run, feed_service, run_records, home, tmp_path):
    write_run_settings(home, run_records, tmp_path / "pids", extra="feed_delivery: background\n")
    result, mod = recorded_run(ROOT / "examples" / "failing_strategy.py")
    assert mod.runenv.feeds_writer.feed_delivery == "background"
    runenv = mod.runenv
    assert run_ends_of(feed_service) == [(runenv.algorithm_id, runenv.backtest_id, "failed")]
    assert feed_service.rows("log_feeds")[-1][3] == str(result.exception)
