"""The mod's own cost on its hot paths, against floors: what the host makes it do anyway.

    scripts/dev.sh python bench/bench_feeder.py

Prints, each measured in this one run (the best of seven rounds that alternate the mod's path
and its floor):
  1. a trade event turned into a written record, against reading its values with
     operator.attrgetter and the texts of its two enumeration members;
  2. a log line through the mod's log handler, against the same logbook call with a handler
     that only reads what the line needs (the record's level name and message, the host's
     environment and calendar time, the run's ids);
  3. a settlement (50 positions, 2 accounts, 3 plot series, a benchmark; the risk calculator
     replaced by a trivial one) against reading the values of the same records with
     operator.attrgetter, plus getattr(position, name, None) for each of the 13 fields a stock
     position lacks (25 stock positions: 325 reads that miss), with the host's calendar and with
     a ten-year NumPy datetime64[D] calendar;
  4. the settlement's cost on day 10 and on day 2,500 of a long run.
The feed writer is a double that discards what it is given, so the figures are the mod's own.
"""

import datetime
import importlib.metadata
import operator
import sys
import timeit

import logbook
import numpy as np

import kelvane.utils.risk
from kelvane.calendar import TradingCalendar, weekdays_between
from kelvane.config import default_config
from kelvane.const import ACCOUNT_TYPE, POSITION_EFFECT, SIDE
from kelvane.data import DataProxy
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

from kelvane_mod_pro.feeder.feeder import Feeder
from kelvane_mod_pro.feeder.logtap import LogHandler

METRICS = ("alpha", "beta", "sharpe", "sortino", "information_ratio", "annual_volatility",
           "max_drawdown", "annual_tracking_error", "annual_downside_risk")
PORTFOLIO = ("cash", "total_value", "market_value", "unit_net_value", "units",
             "static_unit_net_value", "total_returns", "annualized_returns", "portfolio_value",
             "daily_returns", "starting_cash")
FUTURE = ("type", "quantity", "last_price", "avg_price", "market_value", "margin", "buy_pnl",
          "buy_margin", "buy_quantity", "buy_avg_open_price", "sell_pnl", "sell_margin",
          "sell_quantity", "sell_avg_open_price", "buy_market_value", "sell_market_value", "pnl",
          "transaction_cost", "buy_transaction_cost", "sell_transaction_cost")
STOCK = ("type", "quantity", "last_price", "avg_price", "market_value", "pnl", "transaction_cost")
# A stock position lacks these; the mod must still try each one (its record has a slot for it).
STOCK_MISSES = tuple(name for name in FUTURE if name not in STOCK)


class Discard:
    def write(self, key, arr):
        pass


class RunEnv:
    def __init__(self, env):
        self.env = env
        self.feeds_writer = Discard()
        self.algorithm_id = 1
        self.backtest_id = 2


class TrivialRisk:
    def __init__(self, d, b, r, days):
        pass


for _name in METRICS:
    setattr(TrivialRisk, _name, 0.1)


def per_call_ns(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=7)) / number * 1e9


def paired_ns(cost, floor, number, rounds=7):
    """Per-call times of `cost` and of its `floor`, the best of rounds that alternate the two, so
    that a busy spell of a shared machine falls on both."""
    best_cost = best_floor = float("inf")
    for _ in range(rounds):
        best_cost = min(best_cost, timeit.timeit(cost, number=number))
        best_floor = min(best_floor, timeit.timeit(floor, number=number))
    return best_cost / number * 1e9, best_floor / number * 1e9


def make_env(start, end):
    env = Environment(default_config(base={"start_date": start, "end_date": end}))
    env.data_proxy = DataProxy(risk_free_rate=0.03)
    env.calendar_dt = env.trading_dt = datetime.datetime.combine(start, datetime.time(15))
    return env


def bench_trade():
    env = make_env(datetime.date(2024, 1, 2), datetime.date(2024, 1, 31))
    runenv = RunEnv(env)
    feeder = Feeder(runenv)
    trade = Trade(order_book_id="000001.XSHE", order_id=17, side=SIDE.BUY,
                  position_effect=POSITION_EFFECT.OPEN, exec_id=33, transaction_cost=5.1,
                  last_quantity=100.0, last_price=10.5, commission=5.0, tax=0.1)
    event = Event(EVENT.TRADE, trade=trade)
    head = operator.attrgetter("algorithm_id", "backtest_id", "env.calendar_dt")
    fields = operator.attrgetter(
        *("trade." + n for n in ("order_book_id", "order_id", "side", "position_effect", "exec_id",
                                 "transaction_cost", "last_quantity", "last_price", "commission",
                                 "tax")))

    texts = operator.attrgetter("trade.side", "trade.position_effect")

    def floor():
        head(runenv)
        fields(event)
        for member in texts(event):
            str(member)

    on_trade = feeder._on_trade
    n = 100_000
    return paired_ns(lambda: on_trade(event), floor, n)


class ReadsOnly(logbook.Handler):
    """What any handler of the mod's line needs: the record's parts, the host's time, the ids."""

    def __init__(self, runenv):
        super().__init__(bubble=False)
        self.runenv = runenv

    def emit(self, record):
        record.level_name
        record.message
        Environment.get_instance().calendar_dt
        self.runenv.algorithm_id
        self.runenv.backtest_id


def bench_log_line():
    env = make_env(datetime.date(2024, 1, 2), datetime.date(2024, 1, 31))
    Environment.set_instance(env)
    runenv = RunEnv(env)
    feeder = Feeder(runenv)
    logger = logbook.Logger("bench")

    mod_handler = LogHandler(feeder.send_log, bubble=False)
    floor_handler = ReadsOnly(runenv)

    def through(handler):
        def log():
            logger.handlers[:] = [handler]
            for _ in range(100):
                logger.info("day 12, line 3")
        return log

    # A hundred lines per call, so that switching the handler costs nothing measurable.
    mod, floor = paired_ns(through(mod_handler), through(floor_handler), 500)
    return mod / 100, floor / 100


def settlement_env(n_days, numpy_calendar=False):
    start = datetime.date(2014, 1, 1)
    dates = weekdays_between(start, start + datetime.timedelta(days=n_days * 7 // 5 + 10))
    env = make_env(start, dates[-1].item())
    env.config.base.trading_calendar = (np.asarray(dates, dtype="datetime64[D]")
                                        if numpy_calendar else TradingCalendar(dates))
    positions = {}
    for i in range(25):
        positions[f"{i:06d}.XSHE"] = StockPosition(f"{i:06d}.XSHE", 100.0 + i, 10.0, 9.5, 1000.0,
                                                   5.0, 1.0)
        positions[f"IF{i:04d}"] = FuturePosition(f"IF{i:04d}", *[float(k) for k in range(19)])
    accounts = {ACCOUNT_TYPE.STOCK: StockAccount(1.0, 2.0, 3.0, 4.0),
                ACCOUNT_TYPE.FUTURE: FutureAccount(1.0, 2.0, 3.0, 4.0, 5.0)}
    env.portfolio = Portfolio(*[float(k) for k in range(11)], positions=positions,
                              accounts=accounts)
    env.benchmark_portfolio = Portfolio(*[float(k) for k in range(11)])
    env.plot_store = PlotStore()
    runenv = RunEnv(env)
    feeder = Feeder(runenv)
    feeder._on_post_system_init(None)
    return env, runenv, feeder, dates


def at_day(env, dates, index):
    when = datetime.datetime.combine(dates[index].item(), datetime.time(15))
    env.trading_dt = env.calendar_dt = when
    for name in ("close", "signal", "hedge"):
        env.plot_store.plot(name, 1.5, when.date())


def bench_settlement(numpy_calendar=False):
    # A ten-year calendar: NumPy's cost of a search with a date key grows with its length.
    env, runenv, feeder, dates = settlement_env(2_600 if numpy_calendar else 30, numpy_calendar)
    at_day(env, dates, 10)
    head = operator.attrgetter("algorithm_id", "backtest_id", "env.calendar_dt")
    day_values = operator.attrgetter("portfolio", "trading_dt", "portfolio.daily_returns",
                                     "benchmark_portfolio", "benchmark_portfolio.daily_returns")
    risk_values = operator.attrgetter(*METRICS)
    portfolio_values = operator.attrgetter(*PORTFOLIO)
    readers = {FuturePosition: operator.attrgetter(*FUTURE),
               StockPosition: operator.attrgetter(*STOCK)}
    misses = {FuturePosition: (), StockPosition: STOCK_MISSES}
    account_values = {StockAccount: operator.attrgetter("cash", "transaction_cost",
                                                        "market_value", "total_value"),
                      FutureAccount: operator.attrgetter("cash", "transaction_cost",
                                                         "market_value", "total_value",
                                                         "margin")}
    risk = TrivialRisk(None, None, None, None)

    def floor():
        # The attribute reads of the day's records: the risk record, two portfolio records, three
        # plot points, fifty positions and two accounts. A position's attributes are read with
        # attrgetter; each field a stock position lacks is tried as cheaply as Python code can
        # try a read that may miss, getattr(position, name, None).
        head(runenv)
        day_values(env)
        risk_values(risk)
        head(runenv)
        p = env.portfolio
        portfolio_values(p)
        portfolio_values(env.benchmark_portfolio)
        today = env.trading_dt.date()
        for _name, points in env.plot_store.get_plots().items():
            points.get(today)
        for _obid, position in p.positions.items():
            kind = type(position)
            readers[kind](position)
            for name in misses[kind]:
                getattr(position, name, None)
        for _kind, account in p.accounts.items():
            account_values[type(account)](account)
            if type(account) is StockAccount:
                getattr(account, "margin", None)

    settle = feeder._on_pre_settlement
    n = 5_000
    return paired_ns(lambda: settle(None), floor, n)


def bench_growth():
    env, runenv, feeder, dates = settlement_env(2_600)
    settle = feeder._on_pre_settlement
    figures = []
    for index in (10, 2_500):
        at_day(env, dates, index)
        figures.append(per_call_ns(lambda: settle(None), 5_000))
    return figures


def main():
    saved = kelvane.utils.risk.Risk
    kelvane.utils.risk.Risk = TrivialRisk
    try:
        trade, trade_floor = bench_trade()
        log_line, log_floor = bench_log_line()
        settlement, settlement_floor = bench_settlement()
        numpy_settlement, numpy_floor = bench_settlement(numpy_calendar=True)
        early, late = bench_growth()
    finally:
        kelvane.utils.risk.Risk = saved
        Environment.set_instance(None)
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, "
          f"logbook {importlib.metadata.version('logbook')}")
    rows = [("trade record", trade, trade_floor, "attribute reads and enum texts"),
            ("log line", log_line, log_floor, "logbook's handling and the reads"),
            ("settlement", settlement, settlement_floor, "attribute reads, misses tried"),
            ("settlement, datetime64[D] calendar", numpy_settlement, numpy_floor,
             "attribute reads, misses tried")]
    for label, cost, floor, what in rows:
        print(f"{label:35s} {cost / 1000:8.2f} us   {what:32s} {floor / 1000:8.2f} us"
              f"   ratio {cost / floor:5.2f}")
    print("floors: trade = attrgetter reads of the run's ids, calendar time and 10 trade fields,"
          " str() of 2 enum members;\n"
          "        log line = logger.info through logbook to a handler whose emit reads level_name,"
          " message,\n"
          "        Environment.get_instance().calendar_dt, algorithm_id and backtest_id;\n"
          "        settlement = attrgetter reads of the ids and calendar time (twice), the day's"
          " values, 9 risk\n"
          "        metrics, 2 x 11 portfolio fields, 3 plot points, 50 positions and 2 accounts,"
          " plus one\n"
          "        getattr(obj, name, None) for each of the 326 fields the mod tries and finds"
          " missing\n"
          "        (13 on each of 25 stock positions, margin on the stock account)")
    print(f"settlement on day 10: {early / 1000:8.2f} us   on day 2,500: {late / 1000:8.2f} us"
          f"   ratio {late / early:5.2f}")


if __name__ == "__main__":
    main()
