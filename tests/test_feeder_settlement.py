"""Feeder: listener registration, the returns arrays of the run and the daily risk feed."""

import datetime
import math
from types import SimpleNamespace

import numpy as np
import pytest

import kelvane.utils.risk
from kelvane.calendar import TradingCalendar, weekdays_between
from kelvane.config import default_config
from kelvane.data import DataProxy
from kelvane.environment import Environment
from kelvane.events import EVENT, Event
from kelvane.model import Portfolio
from kelvane.utils.risk import Risk
from support.doubles import RecordingWriter, RunEnv

from kelvane_mod_pro.feeder.feeder import Feeder

NAN = float("nan")
METRICS = ("alpha", "beta", "sharpe", "sortino", "information_ratio", "annual_volatility",
           "max_drawdown", "annual_tracking_error", "annual_downside_risk")
TUESDAY = datetime.date(2024, 1, 2)


def day(n):
    """The date n days after Tuesday 2024-01-02."""
    return TUESDAY + datetime.timedelta(days=n)


@pytest.fixture
def env():
    # Every weekday of January 2024 is a trading day; the run starts on Tuesday the 2nd.
    env = Environment(default_config(base={"start_date": TUESDAY,
                                           "end_date": datetime.date(2024, 1, 31)}))
    env.data_proxy = DataProxy(risk_free_rate=0.03)
    env.portfolio = Portfolio(daily_returns=0.01)
    env.calendar_dt = datetime.datetime(2024, 1, 2, 15, 0)
    env.trading_dt = datetime.datetime(2024, 1, 2, 15, 0)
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
    feeder = Feeder(runenv)
    return feeder


@pytest.fixture
def ready(feeder):
    feeder._on_post_system_init(Event(EVENT.POST_SYSTEM_INIT))
    return feeder


@pytest.fixture
def risk_calls(monkeypatch):
    """Replaces the host's risk calculator by one that records its arguments."""
    calls = []

    class RecordingRisk:
        def __init__(self, d, b, r, days):
            calls.append(SimpleNamespace(d=d, b=b, r=r, days=days, d_values=d.tolist(),
                                         b_values=b.tolist()))
            for i, name in enumerate(METRICS):
                setattr(self, name, 0.5 + i)

    monkeypatch.setattr(kelvane.utils.risk, "Risk", RecordingRisk)
    return calls


KEEP = object()


def settle(feeder, env, when, daily_return=0.01, benchmark_return=KEEP):
    env.trading_dt = datetime.datetime.combine(when, datetime.time(15, 0))
    env.calendar_dt = env.trading_dt
    env.portfolio.daily_returns = daily_return
    if benchmark_return is not KEEP:
        env.benchmark_portfolio = Portfolio(daily_returns=benchmark_return)
    feeder._on_pre_settlement(Event(EVENT.PRE_SETTLEMENT))


# --- registration and system initialisation --------------------------------------------------

def test_register_event_adds_the_three_bound_listeners_in_order(feeder, env):
    added = []
    env.event_bus.add_listener = lambda event_type, listener: added.append((event_type, listener))
    feeder.register_event()
    assert [t for t, _ in added] == [EVENT.TRADE, EVENT.PRE_SETTLEMENT, EVENT.POST_SYSTEM_INIT]
    names = ["_on_trade", "_on_pre_settlement", "_on_post_system_init"]
    for (_, listener), name in zip(added, names):
        assert listener.__self__ is feeder and listener.__name__ == name


def test_register_event_with_missing_event_type_registers_nothing(feeder, env, monkeypatch):
    import kelvane.events

    monkeypatch.setattr(kelvane.events, "EVENT", SimpleNamespace(TRADE=1, PRE_SETTLEMENT=2))
    with pytest.raises(AttributeError):
        feeder.register_event()
    assert env.event_bus.listeners(1) == []


def test_system_init_sets_rate_calendar_and_zeroed_arrays(feeder, env, writer):
    asked = []
    env.data_proxy.get_risk_free_rate = (
        lambda *args, **kwargs: asked.append((args, kwargs)) or 0.025)
    feeder._on_post_system_init(Event(EVENT.POST_SYSTEM_INIT))
    assert asked == [((TUESDAY, datetime.date(2024, 1, 31)), {})]
    assert feeder._risk_free_rate == 0.025
    assert feeder._trading_calendar is env.config.base.trading_calendar
    n = len(env.config.base.trading_calendar)
    for arr in (feeder._daily_returns, feeder._benchmark_daily_returns):
        assert isinstance(arr, np.ndarray) and arr.dtype == np.float64 and arr.shape == (n,)
        assert not arr.any()
    assert not np.shares_memory(feeder._daily_returns, feeder._benchmark_daily_returns)
    assert writer.calls == []


def test_failing_risk_free_rate_leaves_the_state_null(feeder, env):
    def fail(start, end):
        raise LookupError("no rate")

    env.data_proxy.get_risk_free_rate = fail
    with pytest.raises(LookupError):
        feeder._on_post_system_init(None)
    assert (feeder._risk_free_rate, feeder._trading_calendar, feeder._daily_returns,
            feeder._benchmark_daily_returns) == (None, None, None, None)


def test_settlement_before_system_init_fails_and_sends_nothing(feeder, env, writer, risk_calls):
    with pytest.raises(RuntimeError, match="system initialisation"):
        settle(feeder, env, TUESDAY)
    assert writer.calls == [] and risk_calls == []
    assert feeder._daily_returns is None


# --- slots, series and days ---------------------------------------------------------------

def test_tuesday_to_monday(ready, env, risk_calls):
    returns = [0.01, -0.02, 0.03, 0.04, -0.05]
    for offset, r in zip([0, 1, 2, 3, 6], returns):
        settle(ready, env, day(offset), r)
    assert [(len(c.d), len(c.b), c.days) for c in risk_calls] == [
        (1, 1, 1), (2, 2, 2), (3, 3, 3), (4, 4, 4), (5, 5, 7)]
    assert risk_calls[-1].d_values == returns
    assert risk_calls[-1].b_values == [0.0] * 5   # no benchmark: zeros
    assert all(c.r == 0.03 for c in risk_calls)
    assert ready._daily_returns[:5].tolist() == returns
    assert not ready._daily_returns[5:].any()


def test_first_settlement_on_a_later_calendar_date_passes_the_earlier_zero_slots(ready, env,
                                                                                  risk_calls):
    settle(ready, env, day(2), 0.07)   # Thursday: slot 2
    assert risk_calls[0].d_values == [0.0, 0.0, 0.07] and risk_calls[0].days == 3


def test_date_between_calendar_dates_takes_the_next_slot(ready, env, risk_calls):
    settle(ready, env, day(4), 0.5)    # Saturday: Monday's slot
    assert ready._daily_returns[3:5].tolist() == [0.0, 0.5]
    assert (len(risk_calls[0].d), risk_calls[0].days) == (5, 5)
    settle(ready, env, day(6), 0.25)   # Monday itself overwrites it
    assert ready._daily_returns[4] == 0.25 and len(risk_calls[1].d) == 5


def test_same_date_twice_overwrites(ready, env, risk_calls):
    settle(ready, env, day(1), 0.1, benchmark_return=0.2)
    settle(ready, env, day(1), 0.3, benchmark_return=0.4)
    assert [len(c.d) for c in risk_calls] == [2, 2]
    assert risk_calls[1].d_values == [0.0, 0.3] and risk_calls[1].b_values == [0.0, 0.4]


@pytest.mark.parametrize("daily_return, stored", [
    (NAN, NAN), (np.float64(0.125), 0.125), (1, 1.0), (np.float32(0.5), 0.5), (None, NAN)])
def test_daily_return_values_are_stored_as_floats(ready, env, risk_calls, daily_return, stored):
    settle(ready, env, TUESDAY, daily_return, benchmark_return=daily_return)
    for arr in (ready._daily_returns, ready._benchmark_daily_returns):
        assert arr.dtype == np.float64
        assert (math.isnan(arr[0]) and math.isnan(stored)) or arr[0] == stored


def test_series_are_views_of_the_arrays(ready, env, risk_calls):
    settle(ready, env, day(2), 0.1, benchmark_return=0.2)
    call = risk_calls[0]
    assert np.shares_memory(call.d, ready._daily_returns)
    assert np.shares_memory(call.b, ready._benchmark_daily_returns)


@pytest.mark.parametrize("calendar", [
    TradingCalendar(weekdays_between(TUESDAY, datetime.date(2024, 1, 31))),
    weekdays_between(TUESDAY, datetime.date(2024, 1, 31)),                    # datetime64[D]
    [d.item() for d in weekdays_between(TUESDAY, datetime.date(2024, 1, 31))],  # plain dates
])
def test_calendar_kinds(feeder, env, risk_calls, calendar):
    env.config.base.trading_calendar = calendar
    feeder._on_post_system_init(None)
    assert len(feeder._daily_returns) == 22
    settle(feeder, env, day(5), 0.5)   # Sunday: Monday's slot, 4
    assert feeder._daily_returns[4] == 0.5 and len(risk_calls[0].d) == 5


def test_past_the_calendar_end_the_arrays_grow(feeder, env, risk_calls):
    env.config.base.trading_calendar = TradingCalendar([day(0), day(1), day(2)])
    feeder._on_post_system_init(None)
    settle(feeder, env, day(1), 0.1, benchmark_return=0.2)
    old = feeder._daily_returns
    settle(feeder, env, day(6), 0.3, benchmark_return=0.4)
    assert feeder._daily_returns.tolist() == [0.0, 0.1, 0.0, 0.3]
    assert feeder._benchmark_daily_returns.tolist() == [0.0, 0.2, 0.0, 0.4]
    assert feeder._daily_returns.dtype == np.float64 and old.tolist() == [0.0, 0.1, 0.0]
    assert [len(c.d) for c in risk_calls] == [2, 4] and risk_calls[1].days == 7
    assert np.shares_memory(risk_calls[1].d, feeder._daily_returns)
    settle(feeder, env, day(7), 0.5)
    assert len(feeder._daily_returns) == 4 and feeder._daily_returns[3] == 0.5


# --- the risk feed ------------------------------------------------------------------------

def test_risk_record_then_snapshot(ready, env, writer, risk_calls):
    settle(ready, env, TUESDAY)
    assert writer.keys() == ["risk_feeds", "portfolio_feeds"]
    [record] = writer.calls[0][1]
    assert record == [11, 22, "2024-01-02 15:00:00"] + [0.5 + i for i in range(9)]


def test_nan_metrics_become_null(ready, env, writer, monkeypatch):
    class SomeNan:
        def __init__(self, d, b, r, days):
            for i, name in enumerate(METRICS):
                setattr(self, name, NAN if name in ("sharpe", "beta") else float(i))

    monkeypatch.setattr(kelvane.utils.risk, "Risk", SomeNan)
    settle(ready, env, TUESDAY)
    [record] = writer.calls[0][1]
    assert record[3:] == [0.0, None, None, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]


def test_metric_that_is_not_a_number_sends_nothing(ready, env, writer, monkeypatch):
    class TextMetric:
        def __init__(self, *args):
            for name in METRICS:
                setattr(self, name, 0.0)
            self.max_drawdown = "big"

    monkeypatch.setattr(kelvane.utils.risk, "Risk", TextMetric)
    with pytest.raises(TypeError):
        settle(ready, env, TUESDAY)
    assert writer.calls == []


def test_failing_risk_calculator_keeps_the_slots(ready, env, writer, monkeypatch):
    def fail(*args):
        raise FloatingPointError("bad series")

    monkeypatch.setattr(kelvane.utils.risk, "Risk", fail)
    with pytest.raises(FloatingPointError):
        settle(ready, env, day(1), 0.1, benchmark_return=0.2)
    assert ready._daily_returns[1] == 0.1 and ready._benchmark_daily_returns[1] == 0.2
    assert writer.calls == []


def test_failing_risk_write_skips_the_snapshot(ready, env, runenv, risk_calls):
    runenv.feeds_writer = failing = RecordingWriter(fail_on="risk_feeds")
    with pytest.raises(ConnectionError):
        settle(ready, env, TUESDAY)
    assert failing.calls == []


def test_missing_daily_returns_stores_nothing(ready, env, writer, risk_calls):
    env.benchmark_portfolio = SimpleNamespace()
    with pytest.raises(AttributeError):
        settle(ready, env, day(1), 0.1)
    assert not ready._daily_returns.any() and writer.calls == [] and risk_calls == []


def test_a_run_through_the_event_bus_with_the_host_risk(feeder, env, writer):
    feeder.register_event()
    bus = env.event_bus
    bus.publish_event(Event(EVENT.POST_SYSTEM_INIT))
    d, b = [0.01, -0.02, 0.015], [0.005, -0.01, 0.02]
    for offset, r, br in zip(range(3), d, b):
        env.trading_dt = env.calendar_dt = datetime.datetime.combine(day(offset),
                                                                     datetime.time(15))
        env.portfolio.daily_returns = r
        env.benchmark_portfolio = Portfolio(daily_returns=br)
        bus.publish_event(Event(EVENT.PRE_SETTLEMENT))
    assert writer.keys() == ["risk_feeds", "portfolio_feeds"] * 3
    expected = Risk(np.array(d), np.array(b), 0.03, 3)
    last = writer.calls[-2][1][0]
    assert last[:3] == [11, 22, "2024-01-04 15:00:00"]
    for value, name in zip(last[3:], METRICS):
        want = getattr(expected, name)
        assert (value is None and math.isnan(want)) or value == pytest.approx(want)
    assert len(writer.calls[-1][1]) == 2   # strategy and benchmark


def test_a_day_reaches_the_feed_service_through_the_real_writer(env, feed_service):
    from kelvane.const import ACCOUNT_TYPE, POSITION_EFFECT, SIDE
    from kelvane.model import FutureAccount, PlotStore, StockPosition, Trade

    from kelvane_mod_pro.feeder.feedpost import FeedWriter

    writer = FeedWriter(feed_service.url)
    feeder = Feeder(RunEnv(env, writer))
    feeder.register_event()
    env.event_bus.publish_event(Event(EVENT.POST_SYSTEM_INIT))
    env.portfolio.positions = {"A": StockPosition("A", quantity=np.float64(3.0), last_price=NAN)}
    env.portfolio.accounts = {ACCOUNT_TYPE.FUTURE: FutureAccount(1.0, 2.0, 3.0, 4.0, 0)}
    env.plot_store = PlotStore()
    env.plot_store.plot("s", -3.5, TUESDAY)
    trade = Trade(order_book_id="A", order_id=1, side=SIDE.BUY,
                  position_effect=POSITION_EFFECT.OPEN, exec_id=2, commission=NAN)
    env.event_bus.publish_event(Event(EVENT.TRADE, trade=trade))
    env.event_bus.publish_event(Event(EVENT.PRE_SETTLEMENT))
    feeder.send_log(datetime.datetime(2024, 1, 2, 15, 0, 0, 250000), "done", 0)
    writer.flush()

    head = (11, 22, "2024-01-02 15:00:00")
    assert feed_service.rows("trade_feeds") == [
        head + ("A", 1, "BUY", "OPEN", 2, 0.0, 0.0, 0.0, None, 0.0)]
    [risk] = feed_service.rows("risk_feeds")
    assert risk[:3] == head and len(risk) == 12
    [position] = feed_service.rows("position_feeds")
    assert position[:6] == head + ("A", "CS", 3.0) and math.isnan(position[6])
    assert position[9:20] == (None,) * 11
    assert feed_service.rows("account_feeds") == [head + ("FUTURE", 1.0, 2.0, 3.0, 4.0, 0)]
    assert feed_service.rows("plot_feeds") == [head + ("s", -3.5)]
    assert [r[3] for r in feed_service.rows("portfolio_feeds")] == [False]
    assert feed_service.rows("log_feeds") == [(11, 22, "2024-01-02 15:00:00.250000", "done", 0)]
