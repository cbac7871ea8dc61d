"""What the mod adds to a whole backtest: the same run with the mod loaded and without it.

10 years of trading days, 50 instruments, 20 trades and 10 log lines a day, a benchmark and
two plotted series. The mod posts to the stand-in feed service on loopback (which stores every
feed in SQLite before it answers), and once more to a service that stores nothing, which shows
the mod's own cost with the round trips. Two more runs use background delivery (feed_delivery:
background), against each service. Every run is also set against the floor: the bare run with
what any mod that records a run this way must pay (the host's daily risk calculation over the
run so far, and a logbook handler that does nothing).

Where the time the mod adds goes is measured in one more run against the service that stores
nothing, each part timed apart from the parts nested in it (so they add up): the mod's
listeners, its log handler, logbook's dispatch of the log calls, the host's risk calculation, the
form bodies and the HTTP wait of the flushing writes; what no timer saw (the host's own code
running slower, the timers themselves) is printed as the rest, measured against the bare run.

    scripts/dev.sh python bench/bench_backtest.py [--days 2520] [--instruments 50]
"""

import argparse
import collections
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


class Clock:
    """Exclusive times of nested parts: time spent in a part that is nested inside another
    counts for the inner part only, so that the parts of one run add up."""

    def __init__(self):
        self.seconds = collections.defaultdict(float)
        self.calls = collections.defaultdict(int)
        self._stack = []  # [part, started, time of parts nested in it]

    def timed(self, fn, part):
        def timed(*args, **kwargs):
            frame = [part, time.perf_counter(), 0.0]
            self._stack.append(frame)
            try:
                return fn(*args, **kwargs)
            finally:
                self._stack.pop()
                spent = time.perf_counter() - frame[1]
                self.seconds[part] += spent - frame[2]
                self.calls[part] += 1
                if self._stack:
                    self._stack[-1][2] += spent
        return timed


class WhereTimeGoes:
    """A mod listed after kelvane_mod_pro that times, in one run, each part of what the mod
    adds, each apart from the others: the mod's listeners, its log handler, logbook's dispatch
    of the log calls (the call less the handler in it), the host's risk calculation that the mod
    has made each day, and the writes that flush (the form body and the HTTP wait)."""

    name = "where_time_goes"

    def __init__(self, pro_mod):
        self.pro_mod = pro_mod
        self.clock = Clock()
        self._risk = None

    def start_up(self, env, mod_config):
        import kelvane.utils.risk
        from kelvane.utils.logger import user_log, user_system_log

        clock = self.clock
        if self.pro_mod is not None:  # else a bare run's log calls only, the reference
            runenv = self.pro_mod.runenv
            runenv.feeds_writer = _TimedWriter(runenv.feeds_writer, clock)
        for logger in (user_log, user_system_log):
            for handler in logger.handlers:
                if _is_mods(handler):
                    handler.emit = clock.timed(handler.emit, "the mod's log handler")
            for level in ("debug", "info", "warning", "error", "critical"):
                setattr(logger, level, clock.timed(getattr(logger, level), "logbook"))
        if self.pro_mod is None:
            return
        listeners = env.event_bus._listeners
        for event_type, found in listeners.items():
            listeners[event_type] = [clock.timed(listener, "the mod's listeners")
                                     if _is_mods(listener) else listener for listener in found]
        self._risk = kelvane.utils.risk.Risk
        host_risk = self._risk

        class TimedRisk(host_risk):
            __init__ = clock.timed(host_risk.__init__, "host risk")

        kelvane.utils.risk.Risk = TimedRisk

    def tear_down(self, code, exception=None):
        import kelvane.utils.risk

        if self._risk is not None:
            kelvane.utils.risk.Risk = self._risk
        from kelvane.utils.logger import user_log, user_system_log

        for logger in (user_log, user_system_log):
            for level in ("debug", "info", "warning", "error", "critical"):
                logger.__dict__.pop(level, None)


class Floor:
    """What every mod that records a run as the mod does must pay, and nothing more: the host's
    risk calculation over the run so far at each settlement, and a logbook handler (on the
    host's two loggers, as the mod's) that does nothing with the records it is handed."""

    name = "floor"

    def __init__(self):
        from bench_sweep import DailyRisk

        self.risk = DailyRisk()
        self.handler = None

    def start_up(self, env, mod_config):
        import logbook

        from kelvane.utils.logger import user_log, user_system_log

        class NothingHandler(logbook.Handler):
            def emit(self, record):
                pass

        self.risk.start_up(env, mod_config)
        self.handler = NothingHandler(bubble=True)
        self.loggers = (user_log, user_system_log)
        for logger in self.loggers:
            logger.handlers.append(self.handler)

    def tear_down(self, code, exception=None):
        for logger in self.loggers:
            logger.handlers.remove(self.handler)


def _is_mods(obj):
    owner = getattr(obj, "__self__", obj)
    return any(getattr(x, "__module__", "").startswith("kelvane_mod_pro")
               for x in (obj, owner, type(owner)))


class _TimedWriter:
    """The feed writer, its flushing writes timed: the form body apart from the rest (the HTTP
    wait for the service's answer)."""

    def __init__(self, writer, clock):
        self._writer = writer
        self._write = clock.timed(writer.write, "HTTP wait (flushes)")
        self._body = clock.timed(writer._form_body, "form bodies (flushes)")

    def write(self, key, arr):
        if self._writer.should_flush(key == "portfolio_feeds"):
            self._body()  # the same body the flush then builds: timed, and taken off the wait
            self._write(key, arr)
            return
        self._writer.write(key, arr)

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
        floor, _ = timed_run(config_for(bundle, args.days), strategy, [("floor", Floor())])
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
            pro_mod = kelvane_mod_pro.load_mod()
            parts = WhereTimeGoes(pro_mod)
            profiled, _ = timed_run(config_for(bundle, args.days), strategy,
                                    [("kelvane_mod_pro", pro_mod), parts])
            reference = WhereTimeGoes(None)
            bare_timed, _ = timed_run(config_for(bundle, args.days), strategy,
                                      [("where_time_goes", reference)])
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
            ("the floor: daily risk and a handler doing nothing", floor),
            ("with the mod, stand-in feed service", stored),
            ("with the mod, service that stores nothing", unstored),
            ("background delivery, stand-in feed service", background_stored),
            ("background delivery, service that stores nothing", background_unstored)]
    for label, seconds in rows:
        print(f"  {label:50s} {seconds:8.2f} s   ratio {seconds / bare:6.2f}   "
              f"to the floor {seconds / floor:5.2f}")
    print(f"  feed groups posted: {posts}; feeds received: {sum(counts.values())} "
          f"({', '.join(f'{k} {v}' for k, v in counts.items())})")
    print(f"  inline: stand-in feed service against the service that stores nothing: ratio "
          f"{stored / unstored:5.2f}; against the floor {stored / floor:5.2f}")
    print(f"  background: stand-in feed service against the service that stores nothing: ratio "
          f"{background_stored / background_unstored:5.2f}; against the floor "
          f"{background_stored / floor:5.2f}; feeds received {sum(background_counts.values())}")
    clock = parts.clock
    seconds = dict(clock.seconds)
    bodies = seconds.pop("form bodies (flushes)", 0.0)
    flushes = clock.calls["HTTP wait (flushes)"]
    # The flush builds its body again: that second build is taken off its wait.
    seconds["HTTP wait (flushes)"] = seconds.get("HTTP wait (flushes)", 0.0) - bodies
    seconds["form bodies (flushes)"] = bodies
    # Against a bare run whose log calls are timed too: logbook's share is what the calls cost
    # beyond what they cost there, and the log timers cost both runs alike.
    seconds["logbook"] = seconds.get("logbook", 0.0) - reference.clock.seconds["logbook"]
    whole = profiled - bare_timed
    shares = sorted(seconds.items(), key=lambda item: -item[1])
    shares.append(("the rest: the host's own code in this run, the timers, the extra body",
                   whole - sum(seconds.values())))
    print(f"where the {whole:.2f} s the mod adds go in one timed run ({profiled:.2f} s against "
          f"{bare_timed:.2f} s of a bare run with its log calls timed; service storing "
          f"nothing; {flushes} flushes), each part timed apart from the parts nested in it:")
    for label, spent in shares:
        print(f"  {label:70s} {spent:6.2f} s  {100 * spent / whole:5.1f} %")
    print(f"  and with the stand-in service, its storing: {stored - unstored:6.2f} s "
          "more HTTP wait")


if __name__ == "__main__":
    main()
