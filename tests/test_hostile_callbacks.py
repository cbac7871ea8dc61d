"""Host objects whose every attribute read and dunder may run hostile code: the feeder, the log
handler, the run environment and the feed writer never crash, refuse what they must with a
Python exception, and lose no feed that a write accepted (it reaches the capture server on
loopback, or is still queued).

Each property runs its hypothesis loop in a child process (the dev build's modules, inherited
through PYTHONPATH), so a crash fails the property instead of ending the suite."""

import collections
import datetime
import gc
import json
import os
import pathlib
import sqlite3
import subprocess
import sys
import tempfile

import numpy as np
from hypothesis import HealthCheck, given, settings, strategies as st

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path[:0] = [str(HERE), str(ROOT / "fuzz")]

import fuzzkit  # noqa: E402
from conftest import run_record_schema  # noqa: E402
from support.capture_server import CaptureServer  # noqa: E402

SETTINGS = settings(max_examples=int(os.environ.get("HOSTILE_EXAMPLES", "150")), deadline=None,
                    database=None, suppress_health_check=list(HealthCheck))

MENU = ("nothing", "replace_writer", "replace_queue", "clear_feed", "empty_queue_list",
        "replace_queue_list",
        "replace_caller_attr", "reenter", "gc_walk", "raise")
plans = st.lists(st.sampled_from(MENU), max_size=40)


class Hostile(Exception):
    pass


class Context:
    """What the hostile actions reach: the objects under test and the bookkeeping of feeds."""

    def __init__(self, url, actions):
        self.url = url
        self.actions = list(actions)
        self.depth = 0
        self.writers = []
        self.accepted = collections.Counter()
        self.uncertain = collections.Counter()  # feeds of writes that hostile code broke off
        self.removed = collections.Counter()  # feeds the hostile code itself took out of a queue
        self.accepted_feeds = []
        self.targets = []  # (object, attribute, value factory) a hostile action may replace
        self.reenter = lambda: None
        self.spool = None  # the writers' spool folder, when they have one

    def hook(self):
        """Runs the next action of the plan (bounded nesting: an action may hit hooks again)."""
        if not self.actions or self.depth > 2:
            return
        action = self.actions.pop(0)
        self.depth += 1
        try:
            getattr(self, "do_" + action)()
        finally:
            self.depth -= 1

    def new_writer(self):
        from kelvane_mod_pro.feeder.feedpost import FeedWriter
        context = self

        class CountingWriter(FeedWriter):
            def write(self, key, arr):
                taken = list(arr) if isinstance(arr, (list, tuple)) else []
                # Only a str names a kind; anything else is logged and its feeds dropped.
                kind = str.__str__(key) if isinstance(key, str) else None
                if kind not in fuzzkit.KINDS:
                    kind = None
                sure = True
                try:
                    super().write(key, arr)
                except ConnectionError:
                    pass  # a failed flush keeps the feeds queued
                except TypeError:
                    kind = None  # refused, with no effect
                    raise
                except BaseException:
                    # Raised by hostile code: before the feeds were queued, or by the write's
                    # own flush after they were.
                    sure = False
                    raise
                finally:
                    if kind is not None:
                        counter = context.accepted if sure else context.uncertain
                        counter[kind] += len(taken)
                        context.accepted_feeds.extend(f for f in taken if isinstance(f, list))

        writer = CountingWriter(self.url)
        if self.spool is not None:
            writer.spool_dir = self.spool
        self.writers.append(writer)
        return writer

    # --- the menu ---------------------------------------------------------------------------
    def do_nothing(self):
        pass

    def do_replace_writer(self):
        for owner in self.owners_of("feeds_writer"):
            owner.feeds_writer = self.new_writer()

    def do_replace_queue(self):
        for writer in self.writers:
            writer.feeds_queue = dict(writer.feeds_queue)  # the same lists in a new dict

    def do_clear_feed(self):
        if self.accepted_feeds:
            self.accepted_feeds[-1].clear()

    def do_empty_queue_list(self):
        for writer in self.writers:
            for kind, queued in writer.feeds_queue.items():
                if queued:
                    self.removed[kind] += len(queued)
                    queued.clear()
                    return

    def do_replace_queue_list(self):
        # The queue's own list is released (freed, when nothing else holds it).
        for writer in self.writers:
            queue = writer.feeds_queue
            for kind, queued in list(queue.items()):
                if queued:
                    self.removed[kind] += len(queued)
                    del queued
                    queue[kind] = []
                    return

    def do_replace_caller_attr(self):
        for owner, name, make in self.targets:
            setattr(owner, name, make())

    def do_reenter(self):
        self.reenter()

    def do_gc_walk(self):
        from kelvane_mod_pro.feeder.feeder import Feeder
        from kelvane_mod_pro.runenv import ProEnv
        for o in gc.get_objects():
            if type(o) in (tuple, list):
                for _ in o:
                    pass
            elif type(o) in (Feeder, ProEnv):
                # Fresh arguments that nothing else holds, and a construction that fails
                # half-way: what it took must never be released under an outer call.
                try:
                    o.__init__(object(), 5) if type(o) is ProEnv else o.__init__(object())
                except (RuntimeError, TypeError, AttributeError):
                    pass

    def do_raise(self):
        raise Hostile("from a host callback")

    def owners_of(self, name):
        return [owner for owner, attr, _ in self.targets if attr == name]

    def check_no_feed_lost(self, capture, seen):
        for writer in self.writers:
            writer.flush()
        arrived = fuzzkit.decode_requests(capture.requests[seen:])
        spooled = collections.Counter()  # feeds set aside: JSON could no longer carry them
        for path in pathlib.Path(self.spool).glob("*.jsonl") if self.spool else ():
            for line in path.read_text(encoding="utf-8").splitlines():
                spooled.update(json.loads(line)["feeds"])
        for kind in fuzzkit.KINDS:
            queued = sum(len(w.feeds_queue.get(kind, [])) for w in self.writers)
            got = len(arrived.get(kind, [])) + queued + spooled[kind]
            # Nothing accepted is lost; nothing appears that no write gave.
            assert got + self.removed[kind] >= self.accepted[kind], kind
            if not self.removed[kind]:
                # (What the hostile code emptied may have been on its way already.)
                assert got <= self.accepted[kind] + self.uncertain[kind], kind


CONTEXT = None


def hook():
    if CONTEXT is not None:
        CONTEXT.hook()


class HostObject:
    """Every attribute read runs the next hostile action first."""

    def __init__(self, **values):
        object.__setattr__(self, "_values", values)

    def __getattribute__(self, name):
        if not name.startswith("_"):
            hook()
        values = object.__getattribute__(self, "_values")
        if name in values:
            return values[name]
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        object.__getattribute__(self, "_values")[name] = value


class Name(str):
    """A text whose hash, equality and conversions run hostile actions."""

    def __hash__(self):
        hook()
        return str.__hash__(self)

    def __eq__(self, other):
        hook()
        return str.__eq__(self, other)

    def __str__(self):
        hook()
        return str.__str__(self)

    __format__ = lambda self, fmt: (hook(), str.__format__(self, fmt))[1]  # noqa: E731


class Number(np.float64):
    """A NumPy scalar whose conversions run hostile actions."""

    def __float__(self):
        hook()
        return np.float64.__float__(self)

    def __index__(self):
        hook()
        return 3

    def __repr__(self):
        hook()
        return np.float64.__repr__(self)


class Count(np.int64):
    """A NumPy integer whose conversions run hostile actions."""

    def __index__(self):
        hook()
        return int(np.int64(self))

    def __int__(self):
        hook()
        return int(np.int64(self))


class Real(float):
    """A float whose text and conversion run hostile actions."""

    def __repr__(self):
        hook()
        return float.__repr__(self)

    def __float__(self):
        hook()
        return float.__float__(self)


class Kind:
    """Not a str, but hashes and compares equal to one (a kind) and runs hostile actions."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        hook()
        return hash(self.text)

    def __eq__(self, other):
        hook()
        return other == self.text

    def __str__(self):
        hook()
        return self.text


def guarded(call):
    """Runs one driven call: a Python exception is an allowed outcome, a crash is not."""
    try:
        call()
    except (Hostile, RuntimeError, TypeError, ValueError, AttributeError, KeyError, IndexError):
        pass


# --- feeder and log handler -----------------------------------------------------------------

def settlement_env():
    day = datetime.date(2024, 1, 2)
    calendar = [day + datetime.timedelta(days=i) for i in range(5)]
    config = HostObject(base=HostObject(start_date=day, end_date=calendar[-1],
                                        trading_calendar=calendar))
    position = HostObject(type=Name("STOCK"), quantity=1.0, last_price=2.0, pnl=0.5)
    account = HostObject(cash=1.0, transaction_cost=0.0, market_value=2.0, total_value=3.0)
    portfolio = HostObject(**{name: 1.0 for name in portfolio_fields()},
                           positions={"AAA": position}, accounts={Name("STOCK"): account})
    return HostObject(config=config, portfolio=portfolio, benchmark_portfolio=None,
                      plot_store=None, calendar_dt=datetime.datetime(2024, 1, 2, 15),
                      trading_dt=datetime.datetime(2024, 1, 2, 15),
                      data_proxy=fuzzkit.RateProxy())


def portfolio_fields():
    return ("cash", "total_value", "market_value", "unit_net_value", "units",
            "static_unit_net_value", "total_returns", "annualized_returns", "portfolio_value",
            "daily_returns", "starting_cash")


def trade_event():
    trade = HostObject(order_book_id="AAA", order_id=1, side=Name("BUY"),
                       position_effect=Name("OPEN"), exec_id=2, transaction_cost=0.5,
                       last_quantity=100.0, last_price=10.0, commission=0.25, tax=0.0)
    return HostObject(trade=trade)


@SETTINGS
@given(actions=plans, ops=st.lists(st.sampled_from(["trade", "log", "emit", "settle"]),
                                   min_size=1, max_size=8))
def property_feeder_and_log_handler(capture, actions, ops):
    global CONTEXT
    import kelvane.utils.risk
    from kelvane.environment import Environment

    from kelvane_mod_pro.feeder.feeder import Feeder
    from kelvane_mod_pro.feeder.logtap import LogHandler

    kelvane.utils.risk.Risk = fuzzkit.TrivialRisk
    context = Context(capture.url, [])
    env = settlement_env()
    Environment.set_instance(env)
    run = HostObject(env=env, feeds_writer=context.new_writer(), algorithm_id=7, backtest_id=8)
    feeder = Feeder(run)
    feeder._on_post_system_init(None)
    handler = LogHandler(feeder.send_log)
    other_run = HostObject(env=env, feeds_writer=context.new_writer(), algorithm_id=9,
                           backtest_id=10)
    context.targets = [
        (run, "feeds_writer", context.new_writer),
        (run, "algorithm_id", lambda: Name("replaced")),
        (feeder, "runenv", lambda: [run, other_run][len(context.actions) % 2]),
        (feeder, "_daily_returns", lambda: np.zeros(2)),
        (handler, "send_logtap", lambda: feeder.send_log),
    ]
    context.reenter = lambda: guarded(lambda: feeder.send_log(
        datetime.datetime(2024, 1, 2), "again", 0))
    record = HostObject(level_name=Name("INFO"), message=Name("message"))
    driven = {
        "trade": lambda: feeder._on_trade(trade_event()),
        "log": lambda: feeder.send_log(datetime.datetime(2024, 1, 2), Name("line"), 0),
        "emit": lambda: handler.emit(record),
        "settle": lambda: feeder._on_pre_settlement(None),
    }
    seen = len(capture.requests)
    CONTEXT = context
    context.actions = list(actions)
    try:
        for op in ops:
            guarded(driven[op])
    finally:
        CONTEXT = None
    context.check_no_feed_lost(capture, seen)


# --- run environment ------------------------------------------------------------------------

@SETTINGS
@given(actions=plans)
def property_run_environment(capture, tmp, actions):
    global CONTEXT
    import kelvane_mod_pro.conf as conf_module
    import kelvane_mod_pro.runenv as runenv

    db = tmp / "runs.sqlite3"
    conf_module.conf = {"sqlite_path": str(db), "pid_path": str(tmp / "pids")}
    context = Context(capture.url, actions)
    base = HostObject(strategy_file=str(tmp / "strategy.py"), start_date=datetime.date(2024, 1, 2),
                      end_date=datetime.date(2024, 1, 9), accounts={"STOCK": 1000},
                      frequency="1d", benchmark=None, margin_multiplier=1)
    config = HostObject(base=base, extra=HostObject(enable_profiler=False),
                        mod=HostObject(sys_simulation=HostObject(commission_multiplier=1,
                                                                 matching_type="current_bar",
                                                                 slippage=0),
                                       sys_risk=HostObject(validate_position=True)))
    env = HostObject(config=config)
    context.targets = [(base, "strategy_file", lambda: str(tmp / "strategy.py"))]

    class Failure(Exception):
        def __str__(self):
            hook()
            return "failure"

    CONTEXT = context
    try:
        pro = None
        try:
            pro = runenv.ProEnv(env, {})
        except (Hostile, RuntimeError, TypeError, ValueError, AttributeError, KeyError):
            pass
        if pro is not None:
            context.reenter = lambda: guarded(lambda: pro.save_exception(Failure()))
            context.targets.append((pro, "backtest_id", lambda: pro.backtest_id))
            guarded(lambda: pro.save_exception(Failure()))
    finally:
        CONTEXT = None
    with sqlite3.connect(db) as connection:
        algorithms = connection.execute("SELECT count(*) FROM algorithms").fetchone()[0]
        backtests = connection.execute("SELECT count(*) FROM backtests").fetchone()[0]
    assert algorithms == backtests  # a run is recorded whole or not at all


# --- feed writer ----------------------------------------------------------------------------

values = st.one_of(st.integers(-5, 5), st.floats(-1e3, 1e3), st.text(max_size=3),
                   st.floats(-1e3, 1e3).map(Number), st.integers(-5, 5).map(Count),
                   st.floats(-1e3, 1e3).map(Real))
feeds = st.lists(st.lists(values, max_size=4), max_size=3)
kinds = st.one_of(st.sampled_from(fuzzkit.KINDS).map(Name),
                  st.sampled_from(fuzzkit.KINDS).map(Kind))


@SETTINGS
@given(actions=plans, writes=st.lists(st.tuples(kinds, feeds), min_size=1, max_size=12),
       flushes=st.lists(st.booleans(), max_size=12))
def property_feed_writer(capture, actions, writes, flushes):
    global CONTEXT
    context = Context(capture.url, [])
    context.spool = tempfile.mkdtemp(prefix="spool-", dir=".")
    writer = context.new_writer()
    context.targets = [(writer, "feeds_queue", lambda: dict(writer.feeds_queue))]
    context.reenter = lambda: guarded(lambda: writer.write("log_feeds", [[1, "again"]]))
    seen = len(capture.requests)
    CONTEXT = context
    context.actions = list(actions)
    try:
        for i, (kind, arr) in enumerate(writes):
            guarded(lambda: writer.write(kind, arr))
            if i < len(flushes) and flushes[i]:
                guarded(writer.flush)
    finally:
        CONTEXT = None
    context.check_no_feed_lost(capture, seen)


# --- the tests: each property in a child process ----------------------------------------------

def run_property(name, tmp_path):
    script = (f"import pathlib, sys; sys.path.insert(0, {str(HERE)!r})\n"
              "import test_hostile_callbacks as t\n"
              f"t.run_in_child({name!r}, pathlib.Path({str(tmp_path)!r}))\n")
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, (f"exit {done.returncode}\n{done.stdout[-3000:]}\n"
                                  f"{done.stderr[-6000:]}")


def run_in_child(name, tmp):
    import logbook
    (tmp / "strategy.py").write_text("def init(context):\n    pass\n")
    with sqlite3.connect(tmp / "runs.sqlite3") as db:
        db.executescript(run_record_schema())
    with CaptureServer() as capture, logbook.NullHandler():
        if name == "property_run_environment":
            property_run_environment(capture, tmp)
        else:
            globals()[name](capture)


def test_feeder_and_log_handler_survive_hostile_hosts(tmp_path):
    run_property("property_feeder_and_log_handler", tmp_path)


def test_run_environment_survives_hostile_hosts(tmp_path):
    run_property("property_run_environment", tmp_path)


def test_feed_writer_survives_hostile_keys_and_values(tmp_path):
    run_property("property_feed_writer", tmp_path)
