"""The backtest loop with a recording mod, on a tiny bundle whose figures are worked out by hand."""

import datetime
import subprocess
import sys
import textwrap

import logbook
import pytest

from kelvane.config import default_config
from kelvane.const import ACCOUNT_TYPE, INSTRUMENT_TYPE, POSITION_EFFECT, SIDE
from kelvane.data import load_bundle
from kelvane.environment import Environment
from kelvane.events import EVENT
from kelvane.interface import AbstractMod
from kelvane.run import run_backtest
from kelvane.utils.logger import user_log, user_system_log

DAYS = [datetime.date(2020, 1, d) for d in (6, 7, 8, 9)]
PRICES = """\
date,AAA,BBB,FUT.FUT,IDX
2020-01-03,10,20,100,990
2020-01-06,10,20,100,1000
2020-01-07,11,20,110,1010
2020-01-08,12,,105,1020
2020-01-09,9,22,100,1000
"""
INSTRUMENTS = """\
order_book_id,type,contract_multiplier,margin_rate
AAA,CS,1,1
BBB,CS,1,1
FUT.FUT,FUTURE,10,0.2
IDX,INDX,1,1
"""


@pytest.fixture(autouse=True)
def clean_environment():
    yield
    Environment.set_instance(None)


@pytest.fixture
def bundle(tmp_path):
    folder = tmp_path / "bundle"
    folder.mkdir()
    (folder / "prices.csv").write_text(PRICES)
    (folder / "instruments.csv").write_text(INSTRUMENTS)
    return folder


def write_strategy(tmp_path, orders=None, body="", name="strategy.py"):
    """A strategy placing `orders` {day of month: [(id, amount), ...]} and running `body`."""
    path = tmp_path / name
    path.write_text(textwrap.dedent(f"""\
        ORDERS = {orders or {}!r}

        def handle_bar(context, bar_dict):
            for oid, amount in ORDERS.get(context.now.day, []):
                order_shares(oid, amount)
        """) + textwrap.dedent(body))
    return path


def config_for(bundle, **base):
    settings = {"start_date": "2020-01-06", "end_date": "2020-01-10",
                "data_bundle_path": str(bundle), "accounts": {"STOCK": 10000, "FUTURE": 10000}}
    settings.update(base)
    return default_config(base=settings, mod={"sys_simulation": {"commission_multiplier": 0}})


class Recorder(AbstractMod):
    """Writes down every call and event, with the state that a listener sees."""

    name = "recorder"

    def __init__(self):
        self.calls = []
        self.snapshots = []

    def start_up(self, env, mod_config):
        self.env, self.mod_config = env, mod_config
        self.calls.append(("start_up", env.calendar_dt))
        bus = env.event_bus
        for kind in (EVENT.POST_SYSTEM_INIT, EVENT.TRADE, EVENT.PRE_SETTLEMENT,
                     EVENT.POST_SETTLEMENT, EVENT.ON_LINE_PROFILER_RESULT):
            bus.add_listener(kind, self._on(kind))

    def _on(self, kind):
        def listener(event):
            self.calls.append((kind, event))
            if kind is EVENT.PRE_SETTLEMENT:
                self.snapshots.append(self._snapshot())
        return listener

    def _snapshot(self):
        env = self.env
        pf = env.portfolio
        return {
            "dt": env.trading_dt, "calendar_dt": env.calendar_dt,
            "total": pf.total_value, "cash": pf.cash, "unv": pf.unit_net_value,
            "daily": pf.daily_returns, "static": pf.static_unit_net_value,
            "positions": {k: dict(vars(v), type=v.type) for k, v in pf.positions.items()},
            "accounts": {k: dict(vars(v)) for k, v in pf.accounts.items()},
            "bench_daily": (env.benchmark_portfolio.daily_returns if env.benchmark_portfolio
                            else None),
            "plots": {k: dict(v) for k, v in env.plot_store.get_plots().items()},
        }

    def tear_down(self, code, exception=None):
        self.calls.append(("tear_down", code, exception))

    def kinds(self):
        return [c[0] for c in self.calls]

    def trades(self):
        return [c[1].trade for c in self.calls if c[0] is EVENT.TRADE]


def run(bundle, strategy, recorder=None, config=None, **kwargs):
    recorder = recorder or Recorder()
    result = run_backtest(config or config_for(bundle), mods=[recorder], strategy_file=strategy,
                          log_level="NONE", **kwargs)
    return result, recorder


class TestEventOrder:
    def test_a_run_from_start_up_to_tear_down(self, tmp_path, bundle):
        strategy = write_strategy(tmp_path, {6: [("AAA", 100)], 7: [("FUT.FUT", 2), ("AAA", 10)]})
        result, rec = run(bundle, strategy)
        assert result.ok, result.exception
        day = [EVENT.PRE_SETTLEMENT, EVENT.POST_SETTLEMENT]
        assert rec.kinds() == (["start_up", EVENT.POST_SYSTEM_INIT, EVENT.TRADE] + day
                               + [EVENT.TRADE, EVENT.TRADE] + day + day + day + ["tear_down"])
        assert rec.calls[0] == ("start_up", None)  # no calendar time before the run
        assert rec.calls[-1] == ("tear_down", 0, None)
        assert [s["dt"] for s in rec.snapshots] == [
            datetime.datetime.combine(d, datetime.time(15)) for d in DAYS]
        assert all(s["calendar_dt"] == s["dt"] for s in rec.snapshots)

    def test_calendar_is_the_bundles_dates_in_range_when_the_mods_are_initialised(self, tmp_path,
                                                                                  bundle):
        seen = []

        class CalendarMod(Recorder):
            def start_up(self, env, mod_config):
                super().start_up(env, mod_config)
                env.event_bus.add_listener(EVENT.POST_SYSTEM_INIT, lambda e: seen.append(
                    (list(env.config.base.trading_calendar), env.portfolio is not None,
                     env.data_proxy.get_risk_free_rate(env.config.base.start_date,
                                                       env.config.base.end_date))))

        result, _ = run(bundle, write_strategy(tmp_path), CalendarMod(), risk_free_rate=0.03)
        assert result.ok
        assert seen == [(DAYS, True, 0.03)]

    def test_mod_config_is_the_mods_node_and_start_up_may_change_the_bundle_path(self, tmp_path,
                                                                                 bundle):
        class Redirect(Recorder):
            def start_up(self, env, mod_config):
                super().start_up(env, mod_config)
                env.config.base.data_bundle_path = str(bundle)

        config = config_for(tmp_path / "missing")
        config.mod.recorder = {"algorithm_id": 3}
        result, rec = run(bundle, write_strategy(tmp_path), Redirect(), config=config)
        assert result.ok, result.exception
        assert rec.mod_config is config.mod.recorder and rec.mod_config["algorithm_id"] == 3

    def test_mods_load_by_module_name_and_tear_down_in_reverse(self, tmp_path, bundle, monkeypatch):
        (tmp_path / "kv_test_mod.py").write_text(textwrap.dedent("""\
            from kelvane.interface import AbstractMod
            LOG = []
            class M(AbstractMod):
                def start_up(self, env, mod_config):
                    LOG.append(("start_up", dict(mod_config)))
                def tear_down(self, code, exception=None):
                    LOG.append(("tear_down", code))
            def load_mod():
                return M()
            """))
        monkeypatch.syspath_prepend(str(tmp_path))
        import importlib
        module = importlib.import_module("kv_test_mod")
        config = config_for(bundle)
        config.mod.kv_test_mod = {"comment": "hi"}
        rec = Recorder()
        result = run_backtest(config, mods=["kv_test_mod", rec],
                              strategy_file=write_strategy(tmp_path), log_level="NONE")
        assert result.ok
        assert module.LOG == [("start_up", {"comment": "hi"}), ("tear_down", 0)]
        assert rec.calls[-1][0] == "tear_down"

    def test_failing_strategy_stops_the_run_and_reaches_tear_down(self, tmp_path, bundle):
        strategy = write_strategy(tmp_path, {6: [("AAA", 100)]}, body="""
            _handle = handle_bar
            def handle_bar(context, bar_dict):
                _handle(context, bar_dict)
                if context.now.day == 8:
                    raise ZeroDivisionError("day three")
            """)
        result, rec = run(bundle, strategy)
        assert result.code == 1 and isinstance(result.exception, ZeroDivisionError)
        code, exception = rec.calls[-1][1:]
        assert code == 1 and exception is result.exception
        assert rec.kinds().count(EVENT.PRE_SETTLEMENT) == 2
        assert rec.kinds()[-2] is EVENT.POST_SETTLEMENT  # nothing of the failed day is settled

    def test_interrupt_tears_down_then_propagates(self, tmp_path, bundle):
        strategy = write_strategy(tmp_path, body="""
            def handle_bar(context, bar_dict):
                raise KeyboardInterrupt
            """)
        rec = Recorder()
        with pytest.raises(KeyboardInterrupt):
            run(bundle, strategy, rec)
        code, exception = rec.calls[-1][1:]
        assert code != 0 and isinstance(exception, KeyboardInterrupt)

    @pytest.mark.parametrize("source, kind", [
        ("def init(context):\n    raise KeyError('init')\n", KeyError),
        ("def broken(:\n    pass\n", SyntaxError),
    ])
    def test_strategy_failing_before_the_first_day(self, tmp_path, bundle, source, kind):
        path = tmp_path / "s.py"
        path.write_text(source)
        result, rec = run(bundle, path)
        assert result.code == 1 and isinstance(result.exception, kind)
        assert EVENT.PRE_SETTLEMENT not in rec.kinds()
        assert rec.calls[-1][1:] == (1, result.exception)

    def test_missing_bundle_is_a_failed_run_with_an_os_error(self, tmp_path):
        result, rec = run(tmp_path / "nowhere", write_strategy(tmp_path))
        assert result.code == 2 and isinstance(result.exception, FileNotFoundError)
        assert rec.kinds() == ["start_up", ("tear_down")] and rec.calls[-1][1] == 2

    def test_profiler_result_is_published_once_when_enabled(self, tmp_path, bundle):
        strategy = write_strategy(tmp_path, {7: [("AAA", 1)]})
        config = config_for(bundle)
        config.extra.enable_profiler = True
        result, rec = run(bundle, strategy, config=config)
        events = [c[1] for c in rec.calls if c[0] is EVENT.ON_LINE_PROFILER_RESULT]
        assert result.ok and len(events) == 1
        text = events[0].result
        assert (isinstance(text, str) and "handle_bar" in text
                and "order_shares(oid, amount)" in text)
        assert rec.kinds()[-2] is EVENT.ON_LINE_PROFILER_RESULT
        _, plain = run(bundle, strategy)
        assert EVENT.ON_LINE_PROFILER_RESULT not in plain.kinds()


class TestAccounting:
    """Commission-free figures on the tiny bundle (stock and future accounts 10000 each); stock
    sales still pay the 0.1% tax: 0.6 on day three, 0.45 on day four."""

    ORDERS = {6: [("AAA", 100), ("FUT.FUT", 2)],
              7: [("FUT.FUT", -3)],          # closes the long 2, opens a short 1
              8: [("AAA", -50), ("BBB", 10)],  # BBB has no price that day
              9: [("AAA", -50)]}

    @pytest.fixture
    def recorded(self, tmp_path, bundle):
        config = config_for(bundle, benchmark="IDX")
        result, rec = run(bundle, write_strategy(tmp_path, self.ORDERS), config=config)
        assert result.ok, result.exception
        return result, rec

    def test_trades(self, recorded):
        _, rec = recorded
        got = [(t.order_book_id, t.side, t.position_effect, t.last_quantity, t.last_price)
               for t in rec.trades()]
        assert got == [
            ("AAA", SIDE.BUY, POSITION_EFFECT.OPEN, 100, 10.0),
            ("FUT.FUT", SIDE.BUY, POSITION_EFFECT.OPEN, 2, 100.0),
            ("FUT.FUT", SIDE.SELL, POSITION_EFFECT.CLOSE, 2, 110.0),
            ("FUT.FUT", SIDE.SELL, POSITION_EFFECT.OPEN, 1, 110.0),
            ("AAA", SIDE.SELL, POSITION_EFFECT.CLOSE, 50, 12.0),
            ("AAA", SIDE.SELL, POSITION_EFFECT.CLOSE, 50, 9.0),
        ]
        trades = rec.trades()
        assert trades[2].order_id == trades[3].order_id  # one order, two fills
        assert len({t.exec_id for t in trades}) == len(trades)

    def test_portfolio_figures(self, recorded):
        _, rec = recorded
        s = rec.snapshots
        totals = [20000, 20300, 20450 - 0.6, 20350 - 1.05]
        assert [x["total"] for x in s] == pytest.approx(totals)
        assert [x["unv"] for x in s] == pytest.approx([t / 20000 for t in totals])
        assert [x["daily"] for x in s] == pytest.approx(
            [0.0, 0.015, totals[2] / totals[1] - 1, totals[3] / totals[2] - 1])
        assert [x["static"] for x in s] == pytest.approx([1.0] + [t / 20000 for t in totals[:3]])
        assert [x["bench_daily"] for x in s] == pytest.approx(
            [0.0, 0.01, 1020 / 1010 - 1, 1000 / 1020 - 1])

    def test_stock_position_and_account(self, recorded):
        _, rec = recorded
        day1, _, day3, day4 = rec.snapshots
        aaa = day1["positions"]["AAA"]
        assert aaa["type"] is INSTRUMENT_TYPE.CS and "margin" not in aaa
        assert (aaa["quantity"], aaa["avg_price"], aaa["market_value"]) == (100, 10.0, 1000.0)
        aaa = day3["positions"]["AAA"]
        assert ((aaa["quantity"], aaa["last_price"], aaa["market_value"], aaa["pnl"])
                == (50, 12.0, 600.0, 100.0))
        stock = day3["accounts"][ACCOUNT_TYPE.STOCK]
        assert (stock["cash"], stock["market_value"], stock["total_value"]) == pytest.approx(
            (9600 - 0.6, 600, 10200 - 0.6))
        assert stock["transaction_cost"] == pytest.approx(0.6)
        assert "margin" not in stock
        # sold out on the last day: still shown that day with quantity 0
        assert day4["positions"]["AAA"]["quantity"] == 0
        assert day4["accounts"][ACCOUNT_TYPE.STOCK]["cash"] == pytest.approx(10050 - 1.05)

    def test_future_position_and_account(self, recorded):
        _, rec = recorded
        day1, day2, day3, day4 = rec.snapshots
        fut = day1["positions"]["FUT.FUT"]
        assert fut["type"] is INSTRUMENT_TYPE.FUTURE
        assert (fut["buy_quantity"], fut["buy_avg_open_price"], fut["buy_market_value"],
                fut["buy_margin"]) == pytest.approx((2, 100, 2000, 400))
        fut = day2["positions"]["FUT.FUT"]
        assert (fut["quantity"], fut["buy_quantity"], fut["sell_quantity"]) == (-1, 0, 1)
        assert (fut["sell_avg_open_price"], fut["sell_margin"], fut["margin"],
                fut["market_value"]) == pytest.approx((110, 220, 220, -1100))
        acc = day2["accounts"][ACCOUNT_TYPE.FUTURE]
        # realised (110 - 100) x 2 x 10 = 200 on the closed long
        assert (acc["total_value"], acc["margin"], acc["cash"]) == pytest.approx((10200, 220, 9980))
        fut = day3["positions"]["FUT.FUT"]
        assert (fut["sell_pnl"], fut["pnl"], fut["sell_margin"]) == pytest.approx((50, 50, 210))
        acc = day3["accounts"][ACCOUNT_TYPE.FUTURE]
        assert (acc["total_value"], acc["cash"]) == pytest.approx((10250, 10040))
        assert day4["accounts"][ACCOUNT_TYPE.FUTURE]["total_value"] == pytest.approx(10300)

    def test_closed_positions_leave_after_settlement(self, recorded):
        result, _ = recorded
        assert list(result.portfolio.positions) == ["FUT.FUT"]

    def test_rejected_order_makes_no_trade(self, recorded):
        _, rec = recorded
        assert "BBB" not in {t.order_book_id for t in rec.trades()}


@pytest.mark.parametrize("orders, reason", [
    ({6: [("AAA", 2000)]}, "not enough cash"),
    ({6: [("AAA", -1)]}, "not enough position"),
    ({6: [("FUT.FUT", 60)]}, "not enough margin"),
    ({6: [("IDX", 1)]}, "not tradable"),
])
def test_orders_that_are_rejected(tmp_path, bundle, orders, reason):
    lines = []

    class Catch(logbook.Handler):
        def emit(self, record):
            lines.append(record.message)

    class Watch(Recorder):
        def start_up(self, env, mod_config):
            super().start_up(env, mod_config)
            user_system_log.handlers.append(Catch(bubble=True))

    result, rec = run(bundle, write_strategy(tmp_path, orders), Watch())
    assert result.ok and rec.trades() == []
    assert any(reason in line for line in lines), lines


def test_costs_and_slippage(tmp_path, bundle):
    config = config_for(bundle)
    config.mod.sys_simulation.commission_multiplier = 1
    config.mod.sys_simulation.slippage = 0.01
    result, rec = run(bundle, write_strategy(tmp_path, {6: [("AAA", 100)], 7: [("AAA", -100)],
                                                         8: [("FUT.FUT", 1)]}), config=config)
    buy, sell, fut = rec.trades()
    assert buy.last_price == pytest.approx(10.1) and sell.last_price == pytest.approx(10.89)
    assert (buy.commission, buy.tax) == pytest.approx((1010 * 0.0008, 0.0))
    assert (sell.commission, sell.tax) == pytest.approx((1089 * 0.0008, 1089 * 0.001))
    assert sell.transaction_cost == pytest.approx(sell.commission + sell.tax)
    assert (fut.commission, fut.tax) == pytest.approx((106.05 * 10 * 0.0001, 0.0))
    day2 = rec.snapshots[1]
    assert day2["accounts"][ACCOUNT_TYPE.STOCK]["transaction_cost"] == pytest.approx(
        sell.transaction_cost)
    assert day2["accounts"][ACCOUNT_TYPE.STOCK]["cash"] == pytest.approx(
        10000 - 1010 - buy.commission + 1089 - sell.transaction_cost)


def test_short_stock_when_positions_are_not_validated(tmp_path, bundle):
    config = config_for(bundle)
    config.mod.sys_risk.validate_position = False
    result, rec = run(bundle, write_strategy(tmp_path, {6: [("AAA", -10)]}), config=config)
    assert rec.snapshots[1]["positions"]["AAA"]["quantity"] == -10
    assert rec.snapshots[1]["positions"]["AAA"]["pnl"] == pytest.approx(-10)


def test_strategy_api_plot_history_logger_and_target_percent(tmp_path, bundle):
    strategy = write_strategy(tmp_path, body="""
        def init(context):
            context.seen = []
            logger.info("init at " + str(context.now))

        _handle = handle_bar
        def handle_bar(context, bar_dict):
            context.seen.append(list(history_bars("AAA", 2)))
            plot("close", bar_dict["AAA"].close)
            plot("zero", 0.0)
            if context.now.day == 6:
                order_target_percent("AAA", 0.01)
            logger.info("bar " + str(context.now.date()))
        """)
    messages = []

    class Catch(logbook.Handler):
        def emit(self, record):
            messages.append((record.channel, record.message))

    class Watch(Recorder):
        def start_up(self, env, mod_config):
            super().start_up(env, mod_config)
            user_log.handlers.append(Catch(bubble=True))
            user_system_log.handlers.append(Catch(bubble=True))

    watch = Watch()
    result, rec = run(bundle, strategy, watch)
    assert result.ok, result.exception
    assert rec.snapshots[-1]["plots"]["close"] == {
        d: p for d, p in zip(DAYS, [10.0, 11.0, 12.0, 9.0])}
    # 1% of 20000 at 10 is 20 shares
    assert [(t.order_book_id, t.last_quantity) for t in rec.trades()] == [("AAA", 20)]
    user_lines = [m for c, m in messages if c == "user_log"]
    assert user_lines[0] == "init at 2020-01-06 15:00:00"
    assert user_lines[1:] == [f"bar {d}" for d in DAYS]
    assert any(c == "user_system_log" for c, _ in messages)
    # the handlers a mod adds for a run are gone after it
    assert Catch not in {type(h) for h in user_log.handlers + user_system_log.handlers}
    assert result.env.mod_dict == {"recorder": watch}


def test_history_bars_sees_earlier_bundle_dates(tmp_path, bundle):
    strategy = write_strategy(tmp_path, body="""
        def handle_bar(context, bar_dict):
            if context.now.day == 6:
                plot("n", len(history_bars("IDX", 5)))
                plot("first", history_bars("IDX", 5)[0])
        """)
    result, rec = run(bundle, strategy)
    plots = rec.snapshots[0]["plots"]
    assert plots["n"][DAYS[0]] == 2 and plots["first"][DAYS[0]] == 990


def test_no_benchmark_means_no_benchmark_portfolio(tmp_path, bundle):
    result, rec = run(bundle, write_strategy(tmp_path))
    assert result.env.benchmark_portfolio is None
    assert all(s["bench_daily"] is None for s in rec.snapshots)


def test_unknown_benchmark_fails_the_run(tmp_path, bundle):
    result, _ = run(bundle, write_strategy(tmp_path), config=config_for(bundle, benchmark="NOPE"))
    assert result.code == 2 and "NOPE" in str(result.exception)


def test_command_line(tmp_path, bundle):
    ok = write_strategy(tmp_path, {6: [("AAA", 1)]})
    bad = write_strategy(tmp_path, body="def init(context):\n    raise ValueError('no')\n",
                         name="bad.py")
    common = [sys.executable, "-m", "kelvane", "run", "-s", "2020-01-06", "-e", "2020-01-09",
              "-d", str(bundle), "--log-level", "NONE"]
    done = subprocess.run(common + ["-f", str(ok), "-b", "IDX"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert "finished: 4 trading days, 1 trades" in done.stdout
    failed = subprocess.run(common + ["-f", str(bad)], capture_output=True, text=True, timeout=60)
    assert failed.returncode == 1 and "ValueError: no" in failed.stdout


def test_shipped_examples_run(tmp_path):
    import pathlib
    root = pathlib.Path(__file__).resolve().parent.parent / "examples"
    config = default_config(base={"data_bundle_path": str(root / "bundle"), "benchmark": "KVIDX",
                                  "accounts": {"STOCK": 100000, "FUTURE": 200000},
                                  "start_date": "2019-01-02", "end_date": "2019-12-31"})
    result = run_backtest(config, strategy_file=root / "strategy.py", log_level="NONE")
    assert result.ok, result.exception
    assert result.trade_count > 0 and len(result.dates) == 260
    plots = result.env.plot_store.get_plots()
    assert set(plots) == {"total value", "cash"}
    failed = run_backtest(default_config(base={"data_bundle_path": str(root / "bundle")}),
                          strategy_file=root / "failing_strategy.py", log_level="NONE")
    assert failed.code == 1 and isinstance(failed.exception, RuntimeError)
    assert load_bundle(root / "bundle").instruments["FUT01.FUT"].type is INSTRUMENT_TYPE.FUTURE
