"""Feeder: the trade, log and snapshot records, built from the stand-in host's objects and
handed to a recording feed writer."""

import datetime
import gc
import math
import weakref

import numpy as np
import pytest
from hypothesis import given, strategies as st

from kelvane.config import default_config
from kelvane.const import ACCOUNT_TYPE, POSITION_EFFECT, SIDE
from kelvane.environment import Environment
from kelvane.events import EVENT, Event
from kelvane.model import (
    FutureAccount,
    FuturePosition,
    PlotStore,
    Portfolio,
    StockAccount,
    StockPosition,
    Trade,
)
from support.doubles import RecordingWriter, RunEnv

from kelvane_mod_pro.feeder.feeder import Feeder

NAN = float("nan")
CAL_DT = datetime.datetime(2024, 1, 3, 15, 0, 0)
CAL_TEXT = "2024-01-03 15:00:00"
HEAD = [11, 22, CAL_TEXT]

PORTFOLIO_FIGURES = ("cash", "total_value", "market_value", "unit_net_value", "units",
                     "static_unit_net_value", "total_returns", "annualized_returns",
                     "portfolio_value", "daily_returns", "starting_cash")
POSITION_FIGURES = ("quantity", "last_price", "avg_price", "market_value", "margin", "buy_pnl",
                    "buy_margin", "buy_quantity", "buy_avg_open_price", "sell_pnl", "sell_margin",
                    "sell_quantity", "sell_avg_open_price", "buy_market_value",
                    "sell_market_value", "pnl", "transaction_cost", "buy_transaction_cost",
                    "sell_transaction_cost")


@pytest.fixture
def env():
    env = Environment(default_config(base={"start_date": datetime.date(2024, 1, 2),
                                           "end_date": datetime.date(2024, 1, 31)}))
    env.calendar_dt = CAL_DT
    env.trading_dt = datetime.datetime(2024, 1, 3, 15, 0, 0)
    env.portfolio = Portfolio(*[float(i + 1) for i in range(11)])
    yield env
    Environment.set_instance(None)


@pytest.fixture
def writer():
    return RecordingWriter()


@pytest.fixture
def runenv(env, writer):
    return RunEnv(env, writer)


@pytest.fixture
def feeder(runenv):
    return Feeder(runenv)


def same(a, b):
    """Equality that treats NaN as equal to NaN and tells -0.0 from 0.0 by type only."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


def assert_record(actual, expected):
    assert len(actual) == len(expected)
    for pos, (a, e) in enumerate(zip(actual, expected)):
        assert same(a, e), f"position {pos}: {a!r} != {e!r}"


# --- construction ---------------------------------------------------------------------------

def test_construction_reads_env_once_and_leaves_settlement_state_null(runenv, env, writer):
    feeder = Feeder(runenv)
    assert feeder.runenv is runenv and feeder._env is env
    assert (feeder._daily_returns, feeder._benchmark_daily_returns, feeder._risk_free_rate,
            feeder._trading_calendar) == (None, None, None, None)
    runenv.env = object()
    assert feeder._env is env
    assert writer.calls == []


def test_construction_needs_the_host_environment():
    class Bare:
        pass

    with pytest.raises(AttributeError):
        Feeder(Bare())


def test_attributes_are_assignable(feeder):
    arr = np.zeros(3)
    feeder._daily_returns = arr
    feeder._risk_free_rate = 0.02
    feeder._trading_calendar = [datetime.date(2024, 1, 2)]
    assert feeder._daily_returns is arr and feeder._risk_free_rate == 0.02
    feeder._daily_returns = None
    assert feeder._daily_returns is None


def test_reference_cycle_through_the_run_environment_is_collected(env):
    runenv = RunEnv(env, RecordingWriter())
    runenv.feeder = Feeder(runenv)
    assert runenv in gc.get_referents(runenv.feeder)
    alive = weakref.ref(runenv)
    del runenv
    gc.collect()
    assert alive() is None


# --- none_if_nan ----------------------------------------------------------------------------

class FloatSub(float):
    pass


@pytest.mark.parametrize("value, nulled", [
    (NAN, True), (-NAN, True), (np.float64("nan"), True), (np.float32("nan"), True),
    (FloatSub("nan"), True), (math.inf, False), (-math.inf, False), (0.0, False), (-0.0, False),
    (-1.5, False), (3, False), (True, False), (10 ** 400, False), (np.float32(2.5), False),
    (np.int64(4), False),
])
def test_none_if_nan(value, nulled):
    result = Feeder.none_if_nan(value)
    if nulled:
        assert result is None
    else:
        assert result is value


@pytest.mark.parametrize("value", ["nan", None, 1j, [1.0]])
def test_none_if_nan_needs_a_number(feeder, value):
    with pytest.raises(TypeError):
        feeder.none_if_nan(value)


# --- date-time text and send_log ------------------------------------------------------------

class DateTimeSub(datetime.datetime):
    def __str__(self):
        return "not the date-time text"


@pytest.mark.parametrize("value, text", [
    (datetime.datetime(2024, 1, 3, 15, 0, 0), "2024-01-03 15:00:00"),
    (datetime.datetime(2024, 1, 3, 15, 0, 0, 250000), "2024-01-03 15:00:00.250000"),
    (datetime.datetime(2024, 1, 3, 9, 5, 7, 1), "2024-01-03 09:05:07.000001"),
    (datetime.datetime(1, 1, 1), "0001-01-01 00:00:00"),
    (datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31 23:59:59.999999"),
    (DateTimeSub(2024, 2, 29, 8, 30), "2024-02-29 08:30:00"),
    (datetime.date(2024, 1, 3), "2024-01-03"),
    ("2024-01-03 15:00", "2024-01-03 15:00"),
    (None, "None"),
])
def test_log_record_and_date_time_text(feeder, writer, value, text):
    feeder.send_log(value, "a line", 0)
    assert writer.calls == [("log_feeds", [[11, 22, text, "a line", 0]])]


@given(st.datetimes())
def test_date_time_text_is_the_datetime_text_form(value):
    writer = RecordingWriter()
    Feeder(RunEnv(None, writer)).send_log(value, "x", 0)
    assert writer.calls[0][1][0][2] == str(value)


def test_send_log_skips_only_a_null_text(feeder, writer):
    feeder.send_log(CAL_DT, None, 0)
    assert writer.calls == []
    feeder.send_log(CAL_DT, "", 0)
    feeder.send_log(CAL_DT, "profile", 1)
    assert writer.calls == [("log_feeds", [[11, 22, CAL_TEXT, "", 0]]),
                            ("log_feeds", [[11, 22, CAL_TEXT, "profile", 1]])]


def test_send_log_reads_the_run_environment_afresh(feeder, runenv):
    feeder.send_log(CAL_DT, "one", 0)
    runenv.algorithm_id, runenv.backtest_id = 5, 6
    runenv.feeds_writer = second = RecordingWriter()
    feeder.send_log(CAL_DT, "two", 0)
    assert second.calls == [("log_feeds", [[5, 6, CAL_TEXT, "two", 0]])]


def test_send_log_failing_writer_propagates(feeder, runenv):
    runenv.feeds_writer = RecordingWriter(fail_on="log_feeds")
    with pytest.raises(ConnectionError):
        feeder.send_log(CAL_DT, "line", 0)


# --- trades ---------------------------------------------------------------------------------

def make_trade(**changes):
    values = dict(order_book_id="000001.XSHE", order_id=101, side=SIDE.SELL,
                  position_effect=POSITION_EFFECT.CLOSE_TODAY, exec_id=7, transaction_cost=1.25,
                  last_quantity=300.0, last_price=10.5, commission=1.0, tax=0.25)
    values.update(changes)
    return Trade(**values)


@pytest.mark.parametrize("changes, tail", [
    ({}, [1.25, 300.0, 10.5, 1.0, 0.25]),
    ({"commission": NAN, "tax": 0.0}, [1.25, 300.0, 10.5, None, 0.0]),
    ({"transaction_cost": NAN, "tax": NAN}, [NAN, 300.0, 10.5, 1.0, None]),
    ({"commission": np.float64("nan"), "tax": 0}, [1.25, 300.0, 10.5, None, 0]),
])
def test_trade_record(feeder, writer, changes, tail):
    feeder._on_trade(Event(EVENT.TRADE, trade=make_trade(**changes)))
    assert writer.keys() == ["trade_feeds"]
    [record] = writer.feeds("trade_feeds")
    assert_record(record, HEAD + ["000001.XSHE", 101, "SELL", "CLOSE_TODAY", 7] + tail)


def test_trade_time_is_the_calendar_time_at_handling(feeder, env, writer):
    env.calendar_dt = datetime.datetime(2024, 1, 4, 10, 31, 0, 500)
    feeder._on_trade(Event(EVENT.TRADE, trade=make_trade()))
    assert writer.calls[0][1][0][2] == "2024-01-04 10:31:00.000500"


def test_two_trades_give_two_writes_in_order(feeder, writer):
    feeder._on_trade(Event(EVENT.TRADE, trade=make_trade(order_id=1)))
    feeder._on_trade(Event(EVENT.TRADE, trade=make_trade(order_id=2)))
    assert writer.keys() == ["trade_feeds", "trade_feeds"]
    assert [arr[0][4] for _, arr in writer.calls] == [1, 2]
    assert all(len(arr) == 1 for _, arr in writer.calls)


class BadText:
    def __str__(self):
        raise ValueError("no text form")


@pytest.mark.parametrize("event, error", [
    (Event(EVENT.TRADE), AttributeError),
    (Event(EVENT.TRADE, trade=object()), AttributeError),
    (Event(EVENT.TRADE, trade=make_trade(commission="1.0")), TypeError),
    (Event(EVENT.TRADE, trade=make_trade(tax=None)), TypeError),
    (Event(EVENT.TRADE, trade=make_trade(side=BadText())), ValueError),
])
def test_failed_trade_writes_nothing(feeder, writer, event, error):
    with pytest.raises(error):
        feeder._on_trade(event)
    assert writer.calls == []


def test_trade_without_tax_attribute_fails(feeder, writer):
    trade = make_trade()
    del trade.tax
    with pytest.raises(AttributeError):
        feeder._on_trade(Event(EVENT.TRADE, trade=trade))
    assert writer.calls == []


# --- portfolio feeds ------------------------------------------------------------------------

def portfolio_row(p, is_benchmark):
    return HEAD + [is_benchmark] + [getattr(p, name) for name in PORTFOLIO_FIGURES]


def test_portfolio_without_benchmark(feeder, env, writer):
    env.portfolio.cash = NAN
    feeder._send_portfolio_feed()
    assert writer.keys() == ["portfolio_feeds"]
    [record] = writer.feeds("portfolio_feeds")
    assert_record(record, portfolio_row(env.portfolio, False))
    assert math.isnan(record[4])


def test_portfolio_with_benchmark(feeder, env, writer):
    env.benchmark_portfolio = Portfolio(*[float(-i) for i in range(11)])
    feeder._send_portfolio_feed()
    strategy, benchmark = writer.feeds("portfolio_feeds")
    assert_record(strategy, portfolio_row(env.portfolio, False))
    assert_record(benchmark, portfolio_row(env.benchmark_portfolio, True))


def test_portfolio_missing_figure_writes_nothing(feeder, env, writer):
    del env.portfolio.units
    with pytest.raises(AttributeError):
        feeder._send_portfolio_feed()
    assert writer.calls == []


# --- plot feeds -----------------------------------------------------------------------------

class Plots:
    """A plot store that hands back exactly the values given (the host's converts to float)."""

    def __init__(self, plots):
        self._plots = plots

    def get_plots(self):
        return self._plots


TODAY = datetime.date(2024, 1, 3)


@pytest.mark.parametrize("value, kept", [
    (-3.5, True), (2, True), (np.float64(0.5), True), (math.inf, True),
    (NAN, False), (0.0, False), (-0.0, False), (0, False), (np.float64("nan"), False),
    (np.float32(0.0), False), (False, False),
])
def test_plot_point_kept_unless_nan_or_zero(feeder, env, writer, value, kept):
    env.plot_store = Plots({"s": {TODAY: value}})
    feeder._send_portfolio_feed()
    if kept:
        [record] = writer.feeds("plot_feeds")
        assert record[:4] == HEAD + ["s"] and record[4] is value
    else:
        assert "plot_feeds" not in writer.keys()


def test_plots_at_the_trading_date_in_store_order(feeder, env, writer):
    env.calendar_dt = datetime.datetime(2024, 1, 3, 23, 59)   # the record time, not the lookup
    env.trading_dt = datetime.datetime(2024, 1, 4, 9, 30)
    store = PlotStore()
    store.plot("b", 1.0, datetime.date(2024, 1, 4))
    store.plot("a", -3.5, datetime.date(2024, 1, 4))
    store.plot("other_day", 9.0, datetime.date(2024, 1, 3))
    store.plot("zero", 0.0, datetime.date(2024, 1, 4))
    env.plot_store = store
    feeder._send_portfolio_feed()
    assert writer.keys() == ["portfolio_feeds", "plot_feeds"]
    assert writer.feeds("plot_feeds") == [[11, 22, "2024-01-03 23:59:00", "b", 1.0],
                                          [11, 22, "2024-01-03 23:59:00", "a", -3.5]]


@pytest.mark.parametrize("store", [None, PlotStore(),
                                   Plots({"s": {datetime.date(2024, 1, 2): 1.0}})])
def test_no_plot_write_without_points_today(feeder, env, writer, store):
    env.plot_store = store
    feeder._send_portfolio_feed()
    assert writer.keys() == ["portfolio_feeds"]


def test_plot_value_not_a_number_stops_the_snapshot(feeder, env, writer):
    env.plot_store = Plots({"good": {TODAY: 1.0}, "bad": {TODAY: "high"}})
    env.portfolio.positions = {"A": StockPosition("A", quantity=1.0)}
    with pytest.raises(TypeError):
        feeder._send_portfolio_feed()
    assert writer.keys() == ["portfolio_feeds"]


def test_plot_store_without_get_plots_fails(feeder, env, writer):
    env.plot_store = object()
    with pytest.raises(AttributeError):
        feeder._send_portfolio_feed()
    assert writer.keys() == ["portfolio_feeds"]


# --- position and account feeds -------------------------------------------------------------

def stock_position():
    return StockPosition("000001.XSHE", quantity=100.0, last_price=10.0, avg_price=9.5,
                         market_value=1000.0, pnl=50.0, transaction_cost=2.0)


def future_position():
    return FuturePosition("IF2401", *[float(i + 1) for i in range(19)])


def test_position_records_stock_like_and_future_like(feeder, env, writer):
    env.portfolio.positions = {"000001.XSHE": stock_position(), "IF2401": future_position()}
    feeder._send_portfolio_feed()
    stock, future = writer.feeds("position_feeds")
    assert_record(stock, HEAD + ["000001.XSHE", "CS", 100.0, 10.0, 9.5, 1000.0]
                  + [None] * 11 + [50.0, 2.0, None, None])
    assert_record(future, HEAD + ["IF2401", "FUTURE"] + [float(i + 1) for i in range(19)])


class OddPosition:
    type = "FUTURE"
    quantity = None
    last_price = NAN

    @property
    def avg_price(self):
        raise AttributeError("computed, and not available")


def test_position_nulls_only_for_missing_attributes(feeder, env, writer):
    env.portfolio.positions = {"X": OddPosition()}
    feeder._send_portfolio_feed()
    [record] = writer.feeds("position_feeds")
    assert_record(record, HEAD + ["X", "FUTURE", None, NAN] + [None] * 17)


class RaisingPosition(OddPosition):
    @property
    def margin(self):
        raise ZeroDivisionError("margin rate is zero")


@pytest.mark.parametrize("position, error", [
    (RaisingPosition(), ZeroDivisionError),
    (object(), AttributeError),       # no type
])
def test_position_failure_writes_no_positions_and_no_accounts(feeder, env, writer, position, error):
    env.portfolio.positions = {"A": stock_position(), "B": position}
    env.portfolio.accounts = {ACCOUNT_TYPE.STOCK: StockAccount(1.0, 2.0, 3.0, 4.0)}
    with pytest.raises(error):
        feeder._send_portfolio_feed()
    assert writer.keys() == ["portfolio_feeds"]


def test_account_records_with_and_without_margin(feeder, env, writer):
    env.portfolio.accounts = {ACCOUNT_TYPE.STOCK: StockAccount(1.0, 2.0, 3.0, 4.0),
                              ACCOUNT_TYPE.FUTURE: FutureAccount(5.0, 6.0, 7.0, NAN, 0)}
    feeder._send_portfolio_feed()
    stock, future = writer.feeds("account_feeds")
    assert_record(stock, HEAD + ["STOCK", 1.0, 2.0, 3.0, 4.0, None])
    assert_record(future, HEAD + ["FUTURE", 5.0, 6.0, 7.0, NAN, 0])


def test_account_missing_required_figure_fails(feeder, env, writer):
    account = StockAccount(1.0, 2.0, 3.0, 4.0)
    del account.total_value
    env.portfolio.accounts = {ACCOUNT_TYPE.STOCK: account}
    with pytest.raises(AttributeError):
        feeder._send_portfolio_feed()
    assert "account_feeds" not in writer.keys()


@pytest.mark.parametrize("n_positions, n_accounts, keys", [
    (0, 0, ["portfolio_feeds"]),
    (0, 1, ["portfolio_feeds", "account_feeds"]),
    (3, 0, ["portfolio_feeds", "position_feeds"]),
    (3, 2, ["portfolio_feeds", "position_feeds", "account_feeds"]),
])
def test_one_write_per_kind_in_map_order(feeder, env, writer, n_positions, n_accounts, keys):
    ids = ["C", "A", "B"][:n_positions]
    env.portfolio.positions = {i: stock_position() for i in ids}
    env.portfolio.accounts = dict(list({ACCOUNT_TYPE.FUTURE: FutureAccount(),
                                        ACCOUNT_TYPE.STOCK: StockAccount()}.items())[:n_accounts])
    feeder._send_portfolio_feed()
    assert writer.keys() == keys
    if n_positions:
        assert [r[3] for r in writer.feeds("position_feeds")] == ids
    if n_accounts:
        assert [r[3] for r in writer.feeds("account_feeds")] == ["FUTURE", "STOCK"][:n_accounts]


def test_snapshot_ignores_the_benchmark_positions(feeder, env, writer):
    env.benchmark_portfolio = Portfolio(positions={"IDX": stock_position()},
                                        accounts={ACCOUNT_TYPE.STOCK: StockAccount()})
    feeder._send_portfolio_feed()
    assert writer.keys() == ["portfolio_feeds"]


def test_mapping_changed_during_the_snapshot_fails_cleanly(feeder, env, writer):
    class Growing(StockPosition):
        @property
        def margin(self):
            env.portfolio.positions["NEW"] = stock_position()
            raise AttributeError("margin")

    env.portfolio.positions = {"A": Growing("A")}
    with pytest.raises(RuntimeError):
        feeder._send_portfolio_feed()
    assert "position_feeds" not in writer.keys()


def test_failing_portfolio_write_stops_the_snapshot(feeder, env, runenv):
    runenv.feeds_writer = failing = RecordingWriter(fail_on="portfolio_feeds")
    env.portfolio.positions = {"A": stock_position()}
    with pytest.raises(ConnectionError):
        feeder._send_portfolio_feed()
    assert failing.calls == []
