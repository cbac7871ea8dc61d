"""What the mod adds to a whole backtest: the same run with the mod loaded and without it.

10 years of trading days, 50 instruments, 20 trades and 10 log lines a day, a benchmark and
two plotted series. The mod posts to the stand-in feed service on loopback (which stores every
feed in SQLite before it answers), and once more to a service that stores nothing, which shows
the mod's own cost with the round trips. Prints the times, the ratios and the number of feed
groups posted, and where the time the mod adds goes: a last run against the service that stores
nothing times the host's log calls against the mod's handler in them (logbook's share), the
writes that flush (less the form body, the HTTP wait), and a run with a trivial risk calculator
gives the host's risk; what is left is the mod's own code. Two more runs use background
delivery (feed_delivery: background), against each service.

    scripts/dev.sh python bench/bench_backtest.py [--days 2520] [--instruments 50]
"""

import argparse
import contextlib
import datetime
import importlib.resources
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent

STRATEGY = '''
TRADES_PER_DAY = {trades}
LOGS_PER_DAY = {logs}


def init(context):
    context.day = 0
    context.ids = None


def handle_bar(context, bar_dict):
    if context.ids is None:
        context.ids = [i for i in bar_dict if i.startswith("STK")]
    ids = context.ids
    context.day += 1
    for k in range(TRADES_PER_DAY):
        order_book_id = ids[(context.day * TRADES_PER_DAY + k) % len(ids)]
        order_shares(order_book_id, 100 if (context.day + k) % 2 else -100)
    for k in range(LOGS_PER_DAY):
        logger.info("day %d, line %d" % (context.day, k))
    plot("total value", context.portfolio.total_value)
    plot("cash", context.portfolio.cash)
'''


def build_inputs(folder, days, instruments, trades, logs):
    from kelvane.data.synthetic import generate_bundle

    bundle = folder / "bundle"
    generate_bundle(bundle, n_instruments=instruments, n_days=days,
                    start=datetime.date(2011, 1, 3), n_futures=0)
    strategy = folder / "strategy.py"
    strategy.write_text(STRATEGY.format(trades=trades, logs=logs), encoding="utf-8")
    return bundle, strategy


def config_for(bundle, days):
    from kelvane.config import default_config

    start = datetime.date(2011, 1, 3)
    end = start + datetime.timedelta(days=days * 7 // 5 + 7)
    return default_config(base={"start_date": start, "end_date": end, "benchmark": "KVIDX",
                                "accounts": {"STOCK": 10_000_000},
                                "data_bundle_path": str(bundle)})


def write_settings(folder, bundle, delivery="inline"):
    schema = (importlib.resources.files("kelvane_mod_pro") / "run_records.sql").read_text(
        encoding="utf-8")
    db_path = folder / "runs.sqlite3"
    if not db_path.exists():
        with contextlib.closing(sqlite3.connect(db_path)) as db:
            db.executescript(schema)
    home = folder / "home"
    (home / ".zentor").mkdir(parents=True, exist_ok=True)
    (home / ".zentor" / "zentor.yml").write_text(
        f'mivora_username: u\nmivora_password: p\nmivora_host: h\nmivora_port: 1\n'
        f'bundle_path: "{bundle}"\nsqlite_path: "{db_path}"\npid_path: "{folder / "pids"}"\n'
        f'feed_delivery: {delivery}\n', encoding="utf-8")
    os.environ["HOME"] = str(home)
    import kelvane_mod_pro.conf

    kelvane_mod_pro.conf.conf = None  # read afresh by the next run


class TrivialRisk:
    alpha = beta = sharpe = sortino = information_ratio = annual_volatility = 0.0
    max_drawdown = annual_tracking_error = annual_downside_risk = 0.0

    def __init__(self, daily_returns, benchmark_daily_returns, risk_free_rate, days):
        pass


class WhereTimeGoes:
    """A mod listed after kelvane_mod_pro that times, in one run, the parts of what it adds:
    logbook's handling of each log call (the call less the mod's handler in it) and the HTTP
    wait of each flush (the flushing write less its form body and an ordinary write)."""

    name = "where_time_goes"

    def __init__(self, pro_mod):
        self.pro_mod = pro_mod
        self.log_calls = self.handler = 0.0
        self.flushing = self.bodies = self.plain = 0.0
        self.flushes = self.writes = 0

    def start_up(self, env, mod_config):
        from kelvane.utils.logger import user_log, user_system_log

        runenv = self.pro_mod.runenv
        runenv.feeds_writer = _TimedWriter(runenv.feeds_writer, self)
        for logger in (user_log, user_system_log):
            for handler in logger.handlers:
                if type(handler).__module__.startswith("kelvane_mod_pro"):
                    handler.emit = _timed(handler.emit, self, "handler")
            for level in ("debug", "info", "warning", "error", "critical"):
                setattr(logger, level, _timed(getattr(logger, level), self, "log_calls"))

    def tear_down(self, code, exception=None):
        pass

    @property
    def http_wait(self):
        plain = self.plain / max(1, self.writes - self.flushes)
        return self.flushing - self.bodies - plain * self.flushes

    @property
    def logbook(self):
        return self.log_calls - self.handler


def _timed(fn, stats, field):
    def timed(*args, **kwargs):
        started = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            setattr(stats, field, getattr(stats, field) + time.perf_counter() - started)
    return timed


class _TimedWriter:
    def __init__(self, writer, stats):
        self._writer = writer
        self._stats = stats

    def write(self, key, arr):
        writer, stats = self._writer, self._stats
        stats.writes += 1
        if writer.should_flush(key == "portfolio_feeds"):
            started = time.perf_counter()
            writer._form_body()
            stats.bodies += time.perf_counter() - started
            started = time.perf_counter()
            writer.write(key, arr)
            stats.flushing += time.perf_counter() - started
            stats.flushes += 1
        else:
            started = time.perf_counter()
            writer.write(key, arr)
            stats.plain += time.perf_counter() - started

    def __getattr__(self, name):
        return getattr(self._writer, name)


def timed_run(config, strategy, mods):
    from kelvane.run import run_backtest

    started = time.perf_counter()
    result = run_backtest(config, mods=mods, strategy_file=strategy, log_level="NONE")
    elapsed = time.perf_counter() - started
    if not result.ok:
        sys.exit(f"the run failed: {result.exception!r}")
    return elapsed, result


@contextlib.contextmanager
def null_feed_service():
    """bench/null_feed_service.py in a process of its own; yields its URL."""
    from feedservice.testing import ends_with_parent

    proc = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).with_name(
        "null_feed_service.py"))], stdout=subprocess.PIPE, text=True,
        preexec_fn=ends_with_parent(signal.SIGKILL))
    try:
        port = int(proc.stdout.readline().split()[1])
        yield f"http://127.0.0.1:{port}/api/v1/feedgroup"
    finally:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--days", type=int, default=2520)
    parser.add_argument("--instruments", type=int, default=50)
    parser.add_argument("--trades", type=int, default=20)
    parser.add_argument("--logs", type=int, default=10)
    args = parser.parse_args()

    import kelvane.utils.risk
    from feedservice.testing import start_service

    import kelvane_mod_pro
    import kelvane_mod_pro.runenv as runenv

    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        bundle, strategy = build_inputs(folder, args.days, args.instruments, args.trades,
                                        args.logs)
        write_settings(folder, bundle)
        config = config_for(bundle, args.days)
        timed_run(config_for(bundle, 20), strategy, [])  # warm-up: imports, first allocations
        bare, result = timed_run(config, strategy, [])
        with start_service(folder / "feeds.sqlite3") as service:
            runenv.FEED_SERVICE_URL = service.url
            stored, _ = timed_run(config_for(bundle, args.days), strategy,
                                  [("kelvane_mod_pro", kelvane_mod_pro.load_mod())])
            posts = service.groups()
            counts = service.counts()
        with null_feed_service() as url:
            runenv.FEED_SERVICE_URL = url
            unstored, _ = timed_run(config_for(bundle, args.days), strategy,
                                    [("kelvane_mod_pro", kelvane_mod_pro.load_mod())])
            # The risk metrics the mod has the host compute each day, over the run so far.
            host_risk = kelvane.utils.risk.Risk
            kelvane.utils.risk.Risk = TrivialRisk
            try:
                no_risk, _ = timed_run(config_for(bundle, args.days), strategy,
                                       [("kelvane_mod_pro", kelvane_mod_pro.load_mod())])
            finally:
                kelvane.utils.risk.Risk = host_risk
            pro_mod = kelvane_mod_pro.load_mod()
            parts = WhereTimeGoes(pro_mod)
            profiled, _ = timed_run(config_for(bundle, args.days), strategy,
                                    [("kelvane_mod_pro", pro_mod), parts])
            write_settings(folder, bundle, delivery="background")
            background_unstored, _ = timed_run(config_for(bundle, args.days), strategy,
                                               [("kelvane_mod_pro", kelvane_mod_pro.load_mod())])
        with start_service(folder / "feeds-background.sqlite3") as service:
            runenv.FEED_SERVICE_URL = service.url
            background_stored, _ = timed_run(config_for(bundle, args.days), strategy,
                                             [("kelvane_mod_pro", kelvane_mod_pro.load_mod())])
            background_counts = service.counts()

    days = len(result.dates)
    print(f"backtest: {days} trading days, {args.instruments} instruments, "
          f"{result.trade_count} trades, {args.logs} log lines a day")
    rows = [("without the mod", bare),
            ("with the mod, stand-in feed service", stored),
            ("with the mod, service that stores nothing", unstored),
            ("  ... and a risk calculator that does nothing", no_risk),
            ("background delivery, stand-in feed service", background_stored),
            ("background delivery, service that stores nothing", background_unstored)]
    for label, seconds in rows:
        print(f"  {label:46s} {seconds:8.2f} s   ratio {seconds / bare:6.2f}")
    print(f"  feed groups posted: {posts}; feeds received: {sum(counts.values())} "
          f"({', '.join(f'{k} {v}' for k, v in counts.items())})")
    print(f"  stand-in feed service against the service that stores nothing: ratio "
          f"{stored / unstored:5.2f}")
    print(f"  background delivery: stand-in feed service against the service that stores "
          f"nothing: ratio {background_stored / background_unstored:5.2f}; the mod's share of "
          f"the run {100 * (background_stored - bare) / background_stored:4.1f} %; feeds "
          f"received {sum(background_counts.values())}")
    added = unstored - bare
    shares = [("host risk (the mod has it computed each day)", unstored - no_risk),
              (f"HTTP wait ({parts.flushes} flushes, service storing nothing)", parts.http_wait),
              ("logbook (records for the mod's handlers)", parts.logbook)]
    shares.append(("mod code (feeder, log handler, feed writer)",
                   added - sum(v for _, v in shares)))
    print(f"where the {added:.2f} s the mod adds go (service storing nothing; the HTTP wait and "
          f"logbook timed in a run of their own, {profiled:.2f} s with the timers):")
    for label, seconds in shares:
        print(f"  {label:58s} {seconds:6.2f} s  {100 * seconds / added:5.1f} %")
    print(f"  and with the stand-in service, its storing: {stored - unstored:6.2f} s "
          "more HTTP wait")


if __name__ == "__main__":
    main()
