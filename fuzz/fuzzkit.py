"""Pieces shared by the fuzz harnesses, the reliability tests and the soak run: host objects
for the feeder, a run environment around a real FeedWriter, and the decoding of posted feed
groups back into Python values."""

import datetime
import json
import math
import urllib.parse

from feedservice.layouts import KINDS  # noqa: F401  (the harnesses take the kinds from here)
from kelvane.calendar import TradingCalendar, weekdays_between
from kelvane.config import default_config
from kelvane.const import ACCOUNT_TYPE, POSITION_EFFECT, SIDE
from kelvane.environment import Environment
from kelvane.model import (
    FutureAccount,
    FuturePosition,
    PlotStore,
    Portfolio,
    StockAccount,
    StockPosition,
    Trade,
)

START = datetime.date(2020, 1, 2)


class RunEnv:
    """What the feeder reads from a run environment, and nothing else."""

    def __init__(self, env, writer, algorithm_id=7, backtest_id=8):
        self.env = env
        self.feeds_writer = writer
        self.algorithm_id = algorithm_id
        self.backtest_id = backtest_id


class RateProxy:
    def __init__(self, rate=0.02):
        self.rate = rate

    def get_risk_free_rate(self, start, end):
        return self.rate


class TrivialRisk:
    """Stands in for the host's risk calculator: fixed metrics, one of them NaN."""

    alpha = 0.25
    beta = 1.5
    sharpe = float("nan")
    sortino = 2.0
    information_ratio = 0.5
    annual_volatility = 0.125
    max_drawdown = -0.0625
    annual_tracking_error = 0.03125
    annual_downside_risk = 0.015625

    def __init__(self, daily_returns, benchmark_daily_returns, risk_free_rate, days):
        pass


def host_env(days=4000, with_benchmark=True):
    """A host environment for settlements: a calendar of `days` weekdays from START, a portfolio
    with a stock and a future position, two accounts, a benchmark and a plot store."""
    end = START + datetime.timedelta(days=days * 7 // 5 + 7)
    calendar = TradingCalendar(weekdays_between(START, end)[:days])
    env = Environment(default_config(base={"start_date": START, "end_date": calendar[-1],
                                           "trading_calendar": calendar}))
    env.data_proxy = RateProxy()
    positions = {
        "AAA.XSHE": StockPosition(order_book_id="AAA.XSHE", quantity=100.0, last_price=10.5,
                                  avg_price=10.0, market_value=1050.0, pnl=50.0),
        "FUT.FUT": FuturePosition(order_book_id="FUT.FUT", quantity=2.0, margin=300.0,
                                  buy_quantity=2.0, buy_margin=300.0),
    }
    accounts = {ACCOUNT_TYPE.STOCK: StockAccount(cash=9000.0, market_value=1050.0,
                                                 total_value=10050.0),
                ACCOUNT_TYPE.FUTURE: FutureAccount(cash=5000.0, total_value=5000.0, margin=300.0)}
    env.portfolio = Portfolio(cash=14000.0, total_value=15050.0, market_value=1050.0,
                              unit_net_value=1.003, units=15000.0, daily_returns=0.001,
                              starting_cash=15000.0, positions=positions, accounts=accounts)
    env.benchmark_portfolio = Portfolio(daily_returns=-0.002, unit_net_value=0.998) \
        if with_benchmark else None
    env.plot_store = PlotStore()
    set_day(env, calendar[0])
    return env


def set_day(env, date):
    env.calendar_dt = env.trading_dt = datetime.datetime.combine(date, datetime.time(15, 0))
    env.plot_store.plot("nav", 1.0 + date.toordinal() % 97 / 1000.0, date)


def trade(i=1):
    return Trade(order_book_id="AAA.XSHE", order_id=i, side=SIDE.BUY,
                 position_effect=POSITION_EFFECT.OPEN, exec_id=i, transaction_cost=1.25,
                 last_quantity=100.0, last_price=10.5, commission=1.0, tax=0.25)


def feed_value_ok(v):
    """Whether the writer must accept `v` as a feed value."""
    import numpy as np

    if isinstance(v, (np.datetime64, np.timedelta64)):
        return False
    if v is None or isinstance(v, (bool, float, str, np.bool_, np.integer, np.floating)):
        return True
    if isinstance(v, int):
        try:
            int.__repr__(v)
        except ValueError:  # more digits than Python will write
            return False
        return True
    return False


def arr_ok(arr):
    return isinstance(arr, (list, tuple)) and all(
        isinstance(f, (list, tuple)) and all(feed_value_ok(v) for v in f) for f in arr)


def decode_body(body):
    """{kind: [feed, ...]} of one posted form body (parse_qs + json.loads, NaN allowed)."""
    text = body.decode("ascii")  # the writer sends plain ASCII
    fields = urllib.parse.parse_qs(text, keep_blank_values=True, strict_parsing=bool(text),
                                   encoding="ascii", errors="strict")
    out = {}
    for name, values in fields.items():
        assert len(values) == 1, f"field {name} posted {len(values)} times"
        out[name] = json.loads(values[0])
    return out


def decode_requests(requests):
    """All feeds of a list of capture-server requests, per kind, in the order posted."""
    out = {}
    for request in requests:
        for kind, feeds in decode_body(request.body).items():
            out.setdefault(kind, []).extend(feeds)
    return out


def _plain(value):
    if type(value).__module__ == "numpy" and hasattr(value, "item"):
        return value.item()
    return value


def same_value(sent, got):
    """Whether a value came back as it was written: NaN as NaN, numbers keeping their type,
    NumPy scalars as the Python number they hold."""
    if sent is got:
        return True
    sent, got = _plain(sent), _plain(got)
    if isinstance(sent, bool) or isinstance(got, bool):
        return type(got) is bool and bool(sent) == got
    if isinstance(sent, float):
        if math.isnan(sent):
            return isinstance(got, float) and math.isnan(got)
        return (type(got) is float and got == sent
                and math.copysign(1, got) == math.copysign(1, sent))
    if isinstance(sent, int):
        return type(got) is int and got == sent
    if isinstance(sent, str):
        return type(got) is str and got == str.__str__(sent)
    return sent is None and got is None


def same_feeds(sent, got):
    if len(sent) != len(got):
        return False
    return all(len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
               for a, b in zip(sent, got))
