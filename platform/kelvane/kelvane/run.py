"""The day-by-day backtest loop.

    from kelvane.config import default_config
    from kelvane.run import run_backtest

    result = run_backtest(default_config(base={"benchmark": "KVIDX"}),
                          mods=["kelvane_mod_pro"], strategy_file="examples/strategy.py")
    print(result.summary())

Order of a run: the environment is created; each mod is loaded and started with its node
`config.mod.<name>`; the market data is read from `config.base.data_bundle_path` (after the
start-ups, which may change it) and `config.base.trading_calendar` becomes the bundle's dates
from start to end; POST_SYSTEM_INIT is published; the strategy file is executed and its
`init(context)` called. Then for each trading day, with `calendar_dt` / `trading_dt` at 15:00 of
the day: prices are updated, BAR is published, `handle_bar(context, bar_dict)` runs (market
orders fill at once at the close, one TRADE event per fill), PRE_SETTLEMENT and then
POST_SETTLEMENT are published. At the end ON_LINE_PROFILER_RESULT is published when
`config.extra.enable_profiler` is true, and every mod's `tear_down(code, exception)` is called,
in reverse order of start-up.

A failure ends the run: `tear_down` gets the exception and a non-zero code (1 when it came out
of strategy code, 2 otherwise), and `run_backtest` returns a result carrying both; it does not
raise. The loggers' handler lists are restored after the tear-downs, so handlers that mods add
for a run do not outlive it.
"""

import datetime
import importlib
import math
import os
import time
import traceback
import types
from collections.abc import Mapping

import logbook
import numpy as np

from kelvane import __version__
from kelvane.broker import Broker
from kelvane.calendar import TradingCalendar
from kelvane.config import ConfigTree, default_config
from kelvane.const import ACCOUNT_TYPE, EXIT_CODE
from kelvane.data import DataProxy, load_bundle
from kelvane.environment import Environment
from kelvane.events import EVENT, Event
from kelvane.model import PlotStore, Portfolio, StockAccount, StockPosition
from kelvane.profiler import LineProfiler
from kelvane.utils.logger import ConsoleHandler, user_log, user_system_log
from kelvane.utils.risk import Risk, annualise

SETTLEMENT_TIME = datetime.time(15, 0, 0)
QUIET = ("", "NONE", "QUIET", "OFF")


class StrategyError(Exception):
    """Marks an exception that came out of strategy code (kept as the __cause__)."""


class BacktestResult:
    """What a run produced. `code` 0 and `exception` None for a run that ended normally."""

    def __init__(self, env):
        self.env = env
        self.code = int(EXIT_CODE.EXIT_SUCCESS)
        self.exception = None
        self.teardown_errors = []
        self.dates = []
        self.unit_net_values = np.zeros(0)
        self.benchmark_unit_net_values = None
        self.daily_returns = np.zeros(0)
        self.benchmark_daily_returns = np.zeros(0)
        self.trade_count = 0
        self.elapsed = 0.0
        self.risk = None
        self._profiler = None

    @property
    def ok(self):
        return self.code == 0 and self.exception is None

    @property
    def portfolio(self):
        return self.env.portfolio

    def summary(self):
        pf = self.env.portfolio
        status = "finished" if self.ok else f"FAILED (code {self.code:d})"
        lines = [f"{status}: "
                 f"{len(self.dates)} trading days, {self.trade_count} trades, "
                 f"{self.elapsed:.2f} s"]
        if self.exception is not None:
            lines.append(f"error: {type(self.exception).__name__}: {self.exception}")
        if pf is not None:
            lines.append(f"total value {pf.total_value:.2f}, total returns {pf.total_returns:.2%}, "
                         f"annualized {pf.annualized_returns:.2%}")
        if self.risk is not None:
            r = self.risk
            lines.append(f"sharpe {r.sharpe:.3f}, max drawdown {r.max_drawdown:.2%}, "
                         f"volatility {r.annual_volatility:.2%}, beta {r.beta:.3f}")
        return "\n".join(lines)


class Context:
    """The strategy's `context`: `portfolio` and `now` (the trading date-time) come from the
    run; any other attribute is the strategy's own."""

    def __init__(self, env, broker):
        object.__setattr__(self, "_env", env)
        object.__setattr__(self, "_broker", broker)

    @property
    def portfolio(self):
        return self._env.portfolio

    @property
    def now(self):
        return self._env.trading_dt

    @property
    def stock_account(self):
        return self._broker.stock_account

    @property
    def future_account(self):
        return self._broker.future_account

    @property
    def benchmark_portfolio(self):
        return self._env.benchmark_portfolio


class Bar:
    __slots__ = ("order_book_id", "datetime", "close", "last")

    def __init__(self, order_book_id, dt, close):
        self.order_book_id = order_book_id
        self.datetime = dt
        self.close = self.last = close

    @property
    def is_trading(self):
        return not math.isnan(self.close)

    def __repr__(self):
        return f"Bar({self.order_book_id!r}, {self.datetime}, close={self.close})"


class BarDict(Mapping):
    """The day's bars by instrument id, built on access."""

    def __init__(self, broker, env):
        self._broker = broker
        self._env = env

    def __getitem__(self, order_book_id):
        k = self._broker.index[order_book_id]
        return Bar(order_book_id, self._env.trading_dt, float(self._broker.raw[k]))

    def __iter__(self):
        return iter(self._broker.ids)

    def __len__(self):
        return len(self._broker.ids)

    def __contains__(self, order_book_id):
        return order_book_id in self._broker.index


class _Benchmark:
    """Buy and hold of the benchmark with the run's starting cash, bought at the first close."""

    def __init__(self, broker, order_book_id, starting_cash):
        if order_book_id not in broker.index:
            raise ValueError(f"benchmark {order_book_id!r} is not in the market data bundle")
        self.k = broker.index[order_book_id]
        self.broker = broker
        self.position = StockPosition(order_book_id=order_book_id)
        self.account = StockAccount()
        self.portfolio = Portfolio(
            starting_cash=starting_cash, units=starting_cash, cash=starting_cash,
            total_value=starting_cash, portfolio_value=starting_cash,
            positions={order_book_id: self.position},
            accounts={ACCOUNT_TYPE.STOCK: self.account},
        )
        self.quantity = None

    def update(self, days):
        price = float(self.broker.price[self.k])
        pf = self.portfolio
        if self.quantity is None:
            if not price > 0:
                raise ValueError(f"benchmark {self.position.order_book_id!r} has no price on "
                                 "the first trading day")
            self.quantity = pf.starting_cash / price
            self.position.avg_price = price
        pos = self.position
        pos.quantity = self.quantity
        pos.last_price = price
        pos.market_value = self.quantity * price
        pos.pnl = (price - pos.avg_price) * self.quantity
        self.account.cash = 0.0
        self.account.market_value = self.account.total_value = pos.market_value
        pf.cash = 0.0
        pf.market_value = pf.total_value = pf.portfolio_value = pos.market_value
        pf.unit_net_value = pf.total_value / pf.units if pf.units else math.nan
        pf.daily_returns = (pf.unit_net_value / pf.static_unit_net_value - 1.0
                            if pf.static_unit_net_value else math.nan)
        pf.total_returns = pf.unit_net_value - 1.0
        pf.annualized_returns = annualise(pf.total_returns, days)

    def settle(self):
        self.portfolio.static_unit_net_value = self.portfolio.unit_net_value


def _mod_name(obj):
    name = getattr(obj, "name", None)
    if isinstance(name, str) and name:
        return name
    return type(obj).__module__.split(".")[0]


def _resolve_mods(mods):
    """(name, mod object) pairs from module names, modules, mod objects or (name, any) pairs."""
    out = []
    for item in mods:
        if isinstance(item, tuple) and len(item) == 2 and isinstance(item[0], str):
            name, obj = item
        elif isinstance(item, str):
            name, obj = item, item
        elif isinstance(item, types.ModuleType):
            name, obj = item.__name__, item
        else:
            name, obj = _mod_name(item), item
        if isinstance(obj, str):
            obj = importlib.import_module(obj)
        if isinstance(obj, types.ModuleType):
            if not hasattr(obj, "load_mod"):
                raise AttributeError(f"module {obj.__name__!r} has no load_mod()")
            obj = obj.load_mod()
        out.append((name, obj))
    return out


def _console_handler(level):
    if level is None or str(level).upper() in QUIET:
        return logbook.NullHandler()
    return ConsoleHandler(level=logbook.lookup_level(str(level).upper()))


def _load_strategy(path, api):
    with open(path, "rb") as f:
        source = f.read().decode("utf-8")
    code = compile(source, path, "exec")
    module = types.ModuleType("kelvane_strategy")
    module.__file__ = path
    module.__dict__.update(api)
    exec(code, module.__dict__)
    return module


def run_backtest(config=None, mods=(), strategy_file=None, *, log_level=None,
                 risk_free_rate=0.0):
    """Runs one backtest and returns a BacktestResult.

    config: a ConfigTree (default_config() when None; a plain mapping is merged into it).
    mods: module names (each module's load_mod() makes the mod; its config node is
      config.mod.<module name>), mod objects (node: their `name` attribute, else their top-level
      package), or (name, module name or mod object) pairs.
    strategy_file: replaces config.base.strategy_file when given.
    log_level: console level for both loggers ("DEBUG", "INFO", ...; "NONE" for silence);
      config.extra.log_level when None.
    risk_free_rate: the annual rate that the data proxy reports.
    """
    if config is None:
        config = default_config()
    elif not isinstance(config, ConfigTree):
        config = default_config(**config)
    if strategy_file is not None:
        config.base.strategy_file = os.path.abspath(os.fspath(strategy_file))
    if log_level is None:
        log_level = config.get("extra", {}).get("log_level", "INFO")

    saved_handlers = (list(user_log.handlers), list(user_system_log.handlers))
    console = _console_handler(log_level)
    console.push_application()
    started = time.perf_counter()
    env = Environment(config)
    result = BacktestResult(env)
    loaded = []
    interrupted = None
    try:
        try:
            for name, mod in _resolve_mods(mods):
                if name not in config.mod:
                    config.mod[name] = ConfigTree()
                loaded.append((name, mod))
                mod.start_up(env, config.mod[name])
            env.mod_dict = dict(loaded)
            _run(env, result, risk_free_rate)
        except StrategyError as exc:
            result.code = int(EXIT_CODE.EXIT_USER_ERROR)
            result.exception = exc.__cause__
            user_system_log.error("strategy failed: " + _strategy_traceback(exc.__cause__))
        except BaseException as exc:
            # An interrupt still tears the mods down (so they can record it), then goes on.
            result.code = int(EXIT_CODE.EXIT_INTERNAL_ERROR)
            result.exception = exc
            if isinstance(exc, Exception):
                user_system_log.error(
                    "run failed: " + "".join(traceback.format_exception(exc)).rstrip()
                )
            else:
                interrupted = exc
        result.elapsed = time.perf_counter() - started
        if result.ok:
            user_system_log.info(f"backtest finished in {result.elapsed:.2f} s, "
                                 f"{result.trade_count} trades")
        if interrupted is None:
            _publish_profile(env, result)
        for name, mod in reversed(loaded):
            try:
                mod.tear_down(result.code, result.exception)
            except Exception as exc:
                result.teardown_errors.append((name, exc))
                user_system_log.error(f"tear_down of mod {name} failed: {exc!r}")
        if result.teardown_errors and result.code == 0:
            result.code = int(EXIT_CODE.EXIT_INTERNAL_ERROR)
        if interrupted is not None:
            raise interrupted
    finally:
        user_log.handlers[:] = saved_handlers[0]
        user_system_log.handlers[:] = saved_handlers[1]
        console.pop_application()
    result.elapsed = time.perf_counter() - started
    return result


def _strategy_traceback(exc):
    """The traceback text without the loop's own frames in front of the strategy's."""
    tb = exc.__traceback__
    host_files = {os.path.abspath(__file__),
                  os.path.abspath(LineProfiler.call.__code__.co_filename)}
    while tb is not None and os.path.abspath(tb.tb_frame.f_code.co_filename) in host_files:
        tb = tb.tb_next
    return "".join(traceback.format_exception(type(exc), exc, tb)).rstrip()


def _publish_profile(env, result):
    profiler = result._profiler
    if profiler is None:
        return
    try:
        env.event_bus.publish_event(Event(EVENT.ON_LINE_PROFILER_RESULT, result=profiler.report()))
    except Exception as exc:
        if result.exception is None:
            result.code = int(EXIT_CODE.EXIT_INTERNAL_ERROR)
            result.exception = exc
        user_system_log.error(f"profiler result listener failed: {exc!r}")


def _run(env, result, risk_free_rate):
    config = env.config
    base = config.base
    start, end = base.start_date, base.end_date
    if end < start:
        raise ValueError(f"end date {end} is before start date {start}")
    sim = config.mod.sys_simulation
    if sim.matching_type != "current_bar":
        raise ValueError(f"matching_type {sim.matching_type!r} is not supported "
                         "(this host fills at the current bar's close)")

    bundle = load_bundle(base.data_bundle_path)
    in_range = ((bundle.dates >= np.datetime64(start, "D"))
                & (bundle.dates <= np.datetime64(end, "D")))
    rows = np.flatnonzero(in_range)
    if rows.size == 0:
        raise ValueError(f"the market data bundle has no trading dates from {start} to {end}")
    calendar = TradingCalendar(bundle.dates[rows])
    base.trading_calendar = calendar

    broker = Broker(
        env, bundle, base.accounts,
        commission_multiplier=sim.commission_multiplier, slippage=sim.slippage,
        validate_position=config.mod.sys_risk.validate_position,
        margin_multiplier=base.margin_multiplier,
    )
    portfolio = Portfolio(
        starting_cash=broker.starting_cash, units=broker.starting_cash,
        cash=broker.starting_cash, total_value=broker.starting_cash,
        portfolio_value=broker.starting_cash,
        positions=broker.positions, accounts=broker.accounts,
    )
    broker.portfolio = portfolio
    env.portfolio = portfolio
    benchmark = None
    if base.benchmark:
        benchmark = _Benchmark(broker, base.benchmark, broker.starting_cash)
        env.benchmark_portfolio = benchmark.portfolio
    else:
        env.benchmark_portfolio = None
    env.plot_store = PlotStore()
    env.data_proxy = DataProxy(bundle, risk_free_rate=risk_free_rate)
    env.broker = broker

    days = list(calendar)
    user_system_log.info(
        f"kelvane {__version__}: backtest from {days[0]} to {days[-1]}, {len(days)} trading days, "
        f"{len(bundle.order_book_ids)} instruments, accounts "
        f"{', '.join(f'{k} {v}' for k, v in base.accounts.items())}, "
        f"benchmark {base.benchmark or 'none'}"
    )
    env.event_bus.publish_event(Event(EVENT.POST_SYSTEM_INIT))

    strategy_path = os.fspath(base.strategy_file)
    profiler = LineProfiler(strategy_path) if config.extra.get("enable_profiler") else None
    result._profiler = profiler
    context = Context(env, broker)

    def plot(series_name, value):
        env.plot_store.plot(series_name, value, env.trading_dt)

    def history_bars(order_book_id, bar_count, frequency="1d", fields="close"):
        if frequency != "1d" or fields not in ("close", "last"):
            raise ValueError("only daily close prices are available")
        k = broker.index[order_book_id]
        stop = current_row[0] + 1
        return broker.valuation_close[max(0, stop - int(bar_count)):stop, k].copy()

    api = {
        "order_shares": broker.order_shares,
        "order_target_percent": broker.order_target_percent,
        "plot": plot,
        "history_bars": history_bars,
        "logger": user_log,
        "context": context,
    }
    current_row = [int(rows[0])]
    first_dt = datetime.datetime.combine(days[0], SETTLEMENT_TIME)

    def user_call(function, *args):
        try:
            if profiler is not None:
                return profiler.call(function, *args)
            return function(*args)
        except Exception as exc:
            raise StrategyError() from exc

    env.calendar_dt = env.trading_dt = first_dt
    try:
        strategy = _load_strategy(strategy_path, api)
    except Exception as exc:
        raise StrategyError() from exc
    init = getattr(strategy, "init", None)
    handle_bar = getattr(strategy, "handle_bar", None)
    if init is not None:
        user_call(init, context)

    n = len(days)
    unv = np.empty(n)
    bench_unv = np.empty(n) if benchmark is not None else None
    returns = np.empty(n)
    bench_returns = np.zeros(n)
    bar_dict = BarDict(broker, env)
    bus = env.event_bus
    start_ordinal = start.toordinal()
    for i, (day, row) in enumerate(zip(days, rows.tolist())):
        dt = datetime.datetime.combine(day, SETTLEMENT_TIME)
        env.calendar_dt = env.trading_dt = dt
        current_row[0] = row
        broker.days = day.toordinal() - start_ordinal + 1
        broker.set_day(row)
        if benchmark is not None:
            benchmark.update(broker.days)
        bus.publish_event(Event(EVENT.BAR, bar_dict=bar_dict))
        if handle_bar is not None:
            user_call(handle_bar, context, bar_dict)
        bus.publish_event(Event(EVENT.PRE_SETTLEMENT))
        unv[i] = portfolio.unit_net_value
        returns[i] = portfolio.daily_returns
        if benchmark is not None:
            bench_unv[i] = benchmark.portfolio.unit_net_value
            bench_returns[i] = benchmark.portfolio.daily_returns
            benchmark.settle()
        portfolio.static_unit_net_value = portfolio.unit_net_value
        broker.settle()
        bus.publish_event(Event(EVENT.POST_SETTLEMENT))
        result.dates.append(day)
        result.unit_net_values = unv[: i + 1]
        result.daily_returns = returns[: i + 1]
        result.benchmark_daily_returns = bench_returns[: i + 1]
        if bench_unv is not None:
            result.benchmark_unit_net_values = bench_unv[: i + 1]
        result.trade_count = broker.trade_count

    result.risk = Risk(returns, bench_returns, env.data_proxy.get_risk_free_rate(start, end),
                       days[-1].toordinal() - start_ordinal + 1)
    pf = portfolio
    user_system_log.info(
        f"total value {pf.total_value:.2f}, total returns {pf.total_returns:.2%}, annualized "
        f"{pf.annualized_returns:.2%}, sharpe {result.risk.sharpe:.3f}, max drawdown "
        f"{result.risk.max_drawdown:.2%}"
    )
