"""Feeder cost against the cost of reading the same values from the same host objects.

    scripts/dev.sh python bench/bench_feeder.py

Prints three figures, each measured in this one run:
  1. a trade event turned into a written record, against reading its thirteen values with
     operator.attrgetter;
  2. a settlement (50 positions, 2 accounts, 3 plot series, a benchmark; the risk calculator
     replaced by a trivial one) against reading the values of the same records;
  3. the settlement's cost on day 10 and on day 2,500 of a long run.
The feed writer is a double that discards what it is given, so the figures are the feeder's own.
"""

import datetime
import operator
import sys
import timeit

import kelvane.utils.risk
from kelvane.calendar import TradingCalendar, weekdays_between
from kelvane.config import default_config
from kelvane.const import ACCOUNT_TYPE, POSITION_EFFECT, SIDE
from kelvane.data import DataProxy
from kelvane.environment import Environment
from kelvane.events import EVENT, Event
from kelvane.model import (FutureAccount, FuturePosition, Portfolio, PlotStore, StockAccount,
                           StockPosition, Trade)

from kelvane_mod_pro.feeder.feeder import Feeder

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

    def floor():
        head(runenv)
        fields(event)

    on_trade = feeder._on_trade
    n = 100_000
    return per_call_ns(lambda: on_trade(event), n), per_call_ns(floor, n)


def settlement_env(n_days):
    start = datetime.date(2014, 1, 1)
    dates = weekdays_between(start, start + datetime.timedelta(days=n_days * 7 // 5 + 10))
    env = make_env(start, dates[-1].item())
    env.config.base.trading_calendar = TradingCalendar(dates)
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


def bench_settlement():
    env, runenv, feeder, dates = settlement_env(30)
    at_day(env, dates, 10)
    head = operator.attrgetter("algorithm_id", "backtest_id", "env.calendar_dt")
    day_values = operator.attrgetter("portfolio", "trading_dt", "portfolio.daily_returns",
                                     "benchmark_portfolio", "benchmark_portfolio.daily_returns")
    risk_values = operator.attrgetter(*METRICS)
    portfolio_values = operator.attrgetter(*PORTFOLIO)
    readers = {FuturePosition: operator.attrgetter(*FUTURE),
               StockPosition: operator.attrgetter(*STOCK)}
    account_values = {StockAccount: operator.attrgetter("cash", "transaction_cost",
                                                        "market_value", "total_value"),
                      FutureAccount: operator.attrgetter("cash", "transaction_cost",
                                                         "market_value", "total_value",
                                                         "margin")}
    risk = TrivialRisk(None, None, None, None)

    def floor():
        # The attribute reads of the day's records: the risk record, two portfolio records, three
        # plot points, fifty positions (only the attributes each kind has) and two accounts.
        head(runenv)
        day_values(env)
        risk_values(risk)
        head(runenv)
        p = env.portfolio
        portfolio_values(p)
        portfolio_values(env.benchmark_portfolio)
        today = env.trading_dt.date()
        for name, points in env.plot_store.get_plots().items():
            points.get(today)
        for obid, position in p.positions.items():
            readers[type(position)](position)
        for kind, account in p.accounts.items():
            account_values[type(account)](account)

    settle = feeder._on_pre_settlement
    n = 5_000
    return per_call_ns(lambda: settle(None), n), per_call_ns(floor, n)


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
        settlement, settlement_floor = bench_settlement()
        early, late = bench_growth()
    finally:
        kelvane.utils.risk.Risk = saved
        Environment.set_instance(None)
    print(f"python {sys.version.split()[0]}")
    print(f"trade record:  {trade / 1000:8.2f} us   attribute reads {trade_floor / 1000:8.2f} us"
          f"   ratio {trade / trade_floor:5.2f}")
    print(f"settlement:    {settlement / 1000:8.2f} us   attribute reads "
          f"{settlement_floor / 1000:8.2f} us   ratio {settlement / settlement_floor:5.2f}")
    print(f"settlement on day 10: {early / 1000:8.2f} us   on day 2,500: {late / 1000:8.2f} us"
          f"   ratio {late / early:5.2f}")


if __name__ == "__main__":
    main()
