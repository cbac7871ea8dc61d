"""Odd inputs for the feed writer, the feeder and the log handler: every call either works as it
should or raises a Python exception, the process never crashes, and the writer's queue stays
consistent (a refused write changes nothing; accepted feeds come back from the wire as written)."""

import contextlib
import datetime
import io
import math
import sys

import logbook
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from conftest import ROOT

sys.path.insert(0, str(ROOT / "fuzz"))
import fuzzkit  # noqa: E402
from kelvane.environment import Environment  # noqa: E402
from kelvane.events import EVENT, Event  # noqa: E402
from support.capture_server import CaptureServer  # noqa: E402

from kelvane_mod_pro.feeder.feeder import Feeder  # noqa: E402
from kelvane_mod_pro.feeder.feedpost import FeedWriter  # noqa: E402

SETTINGS = settings(max_examples=300, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


# Odd values ---------------------------------------------------------------------------------

class Text(str):
    """A str subclass whose own conversions lie or fail: the writer must use the characters."""

    def __str__(self):
        raise ValueError("Text.__str__")

    def __repr__(self):  # misleading on purpose; hypothesis shows examples by repr
        return f"Text(<{len(self)} chars>)"


class Whole(int):
    def __repr__(self):
        return f"Whole(<{self.bit_length()} bits>)"

    def __str__(self):
        raise ValueError("Whole.__str__")


class Real(float):
    def __repr__(self):
        return "Real(...)"

    def __str__(self):
        raise ValueError("Real.__str__")


class Unprintable:
    def __str__(self):
        raise ValueError("Unprintable.__str__")

    def __format__(self, format_spec):
        raise ValueError("Unprintable.__format__")

    def __repr__(self):  # hypothesis shows its examples by repr
        return "Unprintable()"


class BadRepr:
    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        raise self.exc("BadRepr.__repr__")


class Interrupting:
    def __str__(self):
        raise KeyboardInterrupt

    def __float__(self):
        raise KeyboardInterrupt


class Huge(int):
    """An int too long for Python to write in decimal; shown safely in hypothesis reports."""

    def __repr__(self):
        return f"Huge(<{self.bit_length()} bits>)"


HUGE = Huge(10 ** 5000)
NUMPY_INTS = (np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64)
NUMPY_FLOATS = (np.float16, np.float32, np.float64)

def long_int(digits, negative):
    """An int of `digits` nines: up to the longest that Python still writes in decimal."""
    return (-1 if negative else 1) * (10 ** digits - 1)


texts = st.text(st.characters(codec=None, categories=None), max_size=20)  # lone surrogates too
numpy_ints = st.sampled_from(NUMPY_INTS).flatmap(
    lambda t: st.integers(int(np.iinfo(t).min), int(np.iinfo(t).max)).map(t))
numpy_floats = st.sampled_from(NUMPY_FLOATS).flatmap(
    lambda t: st.floats(width=np.finfo(t).bits, allow_nan=True).map(t))
good_values = st.one_of(
    st.none(), st.booleans(), st.integers(),
    st.floats(), st.builds(long_int, st.integers(0, 4299), st.booleans()), texts, numpy_ints,
    numpy_floats, st.booleans().map(np.bool_),
    st.builds(Text, texts), st.integers().map(Whole), st.floats().map(Real))
bad_values = st.one_of(
    st.just(HUGE), st.just(Huge(-HUGE)), st.just(Huge(10 ** 4300)), st.builds(object),
    st.binary(max_size=4),
    st.just(np.datetime64("2020-01-02")), st.just(np.timedelta64(3, "D")), st.just(np.array(1.5)),
    st.just(1j), st.builds(Unprintable), st.lists(st.integers(), max_size=2),
    st.dictionaries(st.text(max_size=2), st.integers(), max_size=2), st.just(datetime.date.today()))


feed_value_ok, arr_ok = fuzzkit.feed_value_ok, fuzzkit.arr_ok


feeds = st.lists(st.one_of(good_values, bad_values), max_size=6) | st.lists(good_values, max_size=6)
one_feed = st.one_of(feeds, feeds.map(tuple), st.just("not a feed"), st.builds(object))
arrs = st.one_of(
    st.lists(st.lists(good_values, max_size=6), max_size=4),  # mostly accepted
    st.lists(one_feed, max_size=4), st.lists(one_feed, max_size=3).map(tuple),
    st.just("trade"), st.builds(object), st.none(), st.dictionaries(st.text(max_size=3), feeds))


class KindText(str):
    pass


keys = st.one_of(st.sampled_from(fuzzkit.KINDS), st.sampled_from(fuzzkit.KINDS).map(KindText),
                 st.sampled_from(["trade_feed", "", "Trade_feeds", "log_feeds\0"]),
                 st.just(5), st.none(), st.builds(Unprintable))


@pytest.fixture(scope="module")
def capture():
    with CaptureServer() as server:
        yield server


@pytest.fixture(scope="module")
def trivial_risk():
    import kelvane.utils.risk

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(kelvane.utils.risk, "Risk", fuzzkit.TrivialRisk)
        yield


@pytest.fixture(autouse=True)
def quiet_logs():
    with logbook.TestHandler() as handler:
        yield handler


# The feed writer ---------------------------------------------------------------------------

@SETTINGS
@given(ops=st.lists(st.tuples(keys, arrs), max_size=12), flush_early=st.booleans())
def test_writer_refuses_without_effect_and_posts_exactly_what_it_accepted(capture, ops,
                                                                         flush_early):
    writer = FeedWriter(capture.url)
    if flush_early:
        writer.last_flush_time = 0.0  # the first write flushes an empty group first
    seen = len(capture.requests)
    expected = {k: [] for k in fuzzkit.KINDS}
    for key, arr in ops:
        before = (writer.cnt, writer.portfolio_feed_counter,
                  {k: list(v) for k, v in writer.feeds_queue.items()})
        posts = len(capture.requests)
        if not arr_ok(arr):
            # UnicodeDecodeError: the refusal's message cut inside a character, a known fault
            # shown on its own in test_reliability_regressions.py.
            with pytest.raises((TypeError, UnicodeDecodeError)):
                writer.write(key, arr)
            after = (writer.cnt, writer.portfolio_feed_counter,
                     {k: list(v) for k, v in writer.feeds_queue.items()})
            assert after == before and len(capture.requests) == posts
            continue
        if isinstance(key, Unprintable):
            # The key's own text fails in the log message: that error comes through, counted
            # like any write for a key that is no kind.
            with pytest.raises(ValueError, match="Unprintable"):
                writer.write(key, arr)
        else:
            writer.write(key, arr)
        flushed = len(capture.requests) > posts
        assert writer.cnt == (1 if flushed else before[0] + 1)
        kind = key if isinstance(key, str) and str.__str__(key) in fuzzkit.KINDS else None
        if kind is not None:
            kind = str.__str__(kind)
            tail = writer.feeds_queue[kind][len(writer.feeds_queue[kind]) - len(arr):]
            assert len(tail) == len(arr) and all(a is b for a, b in zip(tail, arr))
            expected[kind].extend(arr)
        assert writer.portfolio_feed_counter == before[1] + (kind == "portfolio_feeds")
        assert sorted(writer.feeds_queue) == sorted(fuzzkit.KINDS)
    writer.flush()
    assert writer.cnt == 0 and not any(writer.feeds_queue.values())
    got = fuzzkit.decode_requests(capture.requests[seen:])
    for kind in fuzzkit.KINDS:
        assert fuzzkit.same_feeds(expected[kind], got.get(kind, [])), kind


@pytest.mark.parametrize("exc", [ValueError, MemoryError])
def test_refusal_of_a_value_whose_repr_fails_names_its_type(capture, exc):
    writer = FeedWriter(capture.url)
    with pytest.raises(TypeError, match="trade_feeds.*BadRepr"):
        writer.write("trade_feeds", [[1, BadRepr(exc)]])
    assert writer.cnt == 0 and not any(writer.feeds_queue.values())


@pytest.mark.parametrize("value", [10 ** 5000, -10 ** 4300, Whole(10 ** 4300)],
                         ids=["10**5000", "-10**4300", "int subclass"])
def test_ints_too_long_to_write_are_refused(capture, value):
    writer = FeedWriter(capture.url)
    with pytest.raises(TypeError, match="portfolio_feeds"):
        writer.write("portfolio_feeds", [[1, value]])
    assert (writer.cnt, writer.portfolio_feed_counter) == (0, 0)
    writer.write("portfolio_feeds", [[10 ** 4299]])  # the longest that Python still writes
    writer.flush()
    assert fuzzkit.decode_body(capture.requests[-1].body)["portfolio_feeds"] == [[10 ** 4299]]


def test_misspelt_kind_is_logged_and_counted(capture, quiet_logs):
    writer = FeedWriter(capture.url)
    writer.write(KindText("trade_feed"), [[1]])
    writer.write(5, [])
    assert writer.cnt == 2 and not any(writer.feeds_queue.values())
    assert [r.message for r in quiet_logs.records] == ["trade_feed not exist in queue",
                                                       "5 not exist in queue"]


# The feeder: trades ------------------------------------------------------------------------

TRADE_FIELDS = ("order_book_id", "order_id", "side", "position_effect", "exec_id",
                "transaction_cost", "last_quantity", "last_price", "commission", "tax")


class Raises:
    def __init__(self, exc):
        self.exc = exc


attribute_specs = st.one_of(
    good_values, good_values, bad_values, st.just(float("nan")), st.just(np.float64("nan")),
    st.just(float("-inf")), st.builds(Interrupting), st.just(None),
    st.sampled_from([Raises(ValueError), Raises(KeyboardInterrupt), Raises(AttributeError),
                     Raises(ZeroDivisionError), "missing"]))


def host_object(plan):
    """An object whose attributes follow `plan`: a value, missing, or a property raising."""
    namespace = {}
    values = {}
    for name, choice in plan.items():
        if isinstance(choice, Raises):
            def prop(self, exc=choice.exc, name=name):
                raise exc(name)
            namespace[name] = property(prop)
        elif not (isinstance(choice, str) and choice == "missing" and type(choice) is str):
            values[name] = choice
    obj = type("HostObject", (), namespace)()
    obj.__dict__.update(values)
    return obj


def datetime_text(dt):
    if isinstance(dt, datetime.datetime):
        text = f"{dt.year:04d}-{dt.month:02d}-{dt.day:02d} {dt.hour:02d}:{dt.minute:02d}:" \
               f"{dt.second:02d}"
        return text + (f".{dt.microsecond:06d}" if dt.microsecond else "")
    return str(dt)


def none_if_nan(v):
    if isinstance(v, int):
        return v
    return None if math.isnan(v) else v


def reference_trade(event, runenv):
    """The trade feed as the feeder should build it, reading attributes in the same order."""
    t = event.trade
    head = [runenv.algorithm_id, runenv.backtest_id, datetime_text(runenv.env.calendar_dt)]
    return head + [t.order_book_id, t.order_id, str(t.side), str(t.position_effect), t.exec_id,
                   t.transaction_cost, t.last_quantity, t.last_price, none_if_nan(t.commission),
                   none_if_nan(t.tax)]


def outcome(call):
    try:
        return "ok", call()
    except (Exception, KeyboardInterrupt) as exc:  # KeyboardInterrupt must come through too
        return type(exc), None


@SETTINGS
@given(plan=st.fixed_dictionaries({name: attribute_specs for name in TRADE_FIELDS}),
       calendar_dt=st.one_of(st.datetimes(), st.dates(), st.none(), texts))
def test_on_trade_with_odd_trades(capture, plan, calendar_dt):
    writer = FeedWriter(capture.url)
    writer.last_flush_time = 1e300  # no flush by time: the queue shows what was written
    env = type("Env", (), {})()
    env.calendar_dt = calendar_dt
    runenv = fuzzkit.RunEnv(env, writer)
    event = Event(EVENT.TRADE, trade=host_object(plan))
    expected_kind, record = outcome(lambda: reference_trade(event, runenv))
    if expected_kind == "ok" and not all(feed_value_ok(v) for v in record):
        expected_kind = TypeError  # refused by the writer
    got_kind, _ = outcome(lambda: Feeder(runenv)._on_trade(event))
    assert got_kind == expected_kind
    queued = writer.feeds_queue["trade_feeds"]
    if got_kind == "ok":
        assert writer.cnt == 1 and len(queued) == 1
        assert fuzzkit.same_feeds([record], [queued[0]])
        posts = len(capture.requests)
        writer.flush()
        (request,) = capture.requests[posts:]
        assert fuzzkit.same_feeds([record], fuzzkit.decode_body(request.body)["trade_feeds"])
    else:
        assert writer.cnt == 0 and not any(writer.feeds_queue.values())


@SETTINGS
@given(when=st.one_of(st.datetimes(), st.builds(Unprintable), st.builds(Interrupting), texts),
       text=st.one_of(st.none(), good_values, bad_values),
       tag=st.one_of(st.integers(), bad_values))
def test_send_log_with_odd_arguments(capture, when, text, tag):
    writer = FeedWriter(capture.url)
    writer.last_flush_time = 1e300
    feeder = Feeder(fuzzkit.RunEnv(type("Env", (), {})(), writer))
    got_kind, _ = outcome(lambda: feeder.send_log(when, text, tag))
    if text is None:
        expected_kind = "ok"
    else:
        expected_kind, line = outcome(lambda: [7, 8, datetime_text(when), text, tag])
        if expected_kind == "ok" and not all(feed_value_ok(v) for v in line):
            expected_kind = TypeError
    assert got_kind == expected_kind
    queued = writer.feeds_queue["log_feeds"]
    if got_kind == "ok" and text is not None:
        assert fuzzkit.same_feeds([line], queued)
    else:
        assert queued == [] and writer.cnt == 0


# The feeder: settlements with odd portfolios -----------------------------------------------

POSITION_FIELDS = ("quantity", "last_price", "avg_price", "market_value", "margin", "pnl")


@SETTINGS
@given(cash=attribute_specs, position=st.fixed_dictionaries({n: attribute_specs
                                                             for n in POSITION_FIELDS}),
       plot_value=st.one_of(good_values, bad_values, st.just(0), st.just(-0.0)),
       account_key=st.one_of(texts, st.builds(Unprintable), st.integers()),
       benchmark=st.booleans())
def test_settlement_with_odd_portfolio(capture, trivial_risk, cash, position, plot_value,
                                       account_key, benchmark):
    env = fuzzkit.host_env(days=20, with_benchmark=benchmark)
    try:
        writer = FeedWriter(capture.url)
        writer.last_flush_time = 1e300
        feeder = Feeder(fuzzkit.RunEnv(env, writer))
        feeder._on_post_system_init(Event(EVENT.POST_SYSTEM_INIT))
        pf = env.portfolio
        if not (isinstance(cash, str) and cash == "missing") and not isinstance(cash, Raises):
            pf.cash = cash
        pf.positions["ODD"] = host_object(dict(position, type="CS"))
        pf.accounts[account_key] = fuzzkit.StockAccount(cash=1.0)
        env.plot_store._plots["odd"] = {env.trading_dt.date(): plot_value}
        got_kind, _ = outcome(lambda: feeder._on_pre_settlement(Event(EVENT.PRE_SETTLEMENT)))
        assert got_kind in ("ok", TypeError, ValueError, AttributeError, KeyboardInterrupt,
                            ZeroDivisionError)
        if got_kind == "ok":
            queue = writer.feeds_queue
            assert len(queue["risk_feeds"]) == 1
            assert len(queue["portfolio_feeds"]) == 1 + benchmark
            assert len(queue["position_feeds"]) == len(pf.positions)
            assert len(queue["account_feeds"]) == len(pf.accounts)
        sent = {k: list(v) for k, v in writer.feeds_queue.items()}
        posts = len(capture.requests)
        writer.flush()
        got = fuzzkit.decode_requests(capture.requests[posts:])
        for kind, feeds_sent in sent.items():
            assert fuzzkit.same_feeds(feeds_sent, got.get(kind, [])), kind
    finally:
        Environment.set_instance(None)


# The log handler ---------------------------------------------------------------------------

class OddRecord:
    """Stands for a log record: level_name and message as the test wants them."""

    def __init__(self, level_name, message):
        self._level_name, self._message = level_name, message

    level_name = property(lambda self: self._take(self._level_name))
    message = property(lambda self: self._take(self._message))

    @staticmethod
    def _take(choice):
        if isinstance(choice, Raises):
            raise choice.exc("record")
        return choice


def reference_line(env_dt, record):
    try:
        date = env_dt.strftime("%Y-%m-%d %H:%M:%S")
        date = f"{date}"
    except Exception:
        date = "0000-00-00"
    return f"{date} {record.level_name} {record.message}"


@SETTINGS
@given(calendar_dt=st.one_of(st.datetimes(), st.none(), st.builds(Unprintable)),
       level_name=st.one_of(texts, st.integers(), st.builds(Unprintable),
                            st.just(Raises(ValueError))),
       message=st.one_of(texts, st.builds(Text, texts), good_values, bad_values,
                         st.just(Raises(KeyboardInterrupt)), st.just(Raises(ValueError))),
       send_fails=st.sampled_from([None, ValueError, KeyboardInterrupt]))
def test_log_handler_emit_with_odd_records(capture, calendar_dt, level_name, message, send_fails):
    from kelvane_mod_pro.feeder.logtap import LogHandler

    env = Environment(fuzzkit.default_config())
    env.calendar_dt = calendar_dt
    try:
        writer = FeedWriter(capture.url)
        writer.last_flush_time = 1e300
        feeder = Feeder(fuzzkit.RunEnv(env, writer))

        def send(dt, line, tag):
            assert dt is calendar_dt and tag == 0
            if send_fails is not None:
                raise send_fails("send failed")
            feeder.send_log(dt, line, tag)

        handler = LogHandler(send, bubble=True)
        record = OddRecord(level_name, message)
        expected_kind, line = outcome(lambda: reference_line(calendar_dt, record))
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            got_kind, _ = outcome(lambda: handler.emit(record))
        if expected_kind != "ok":  # the record itself cannot be formatted: not caught
            assert got_kind == expected_kind and out.getvalue() == ""
        elif send_fails is KeyboardInterrupt:
            assert got_kind is KeyboardInterrupt and out.getvalue() == ""
        elif send_fails is ValueError:
            assert got_kind == "ok"
            assert out.getvalue() == f"{('LogHandler', ValueError('send failed'))}\n"
        else:
            send_kind, feed = outcome(lambda: [7, 8, datetime_text(calendar_dt), line, 0])
            assert got_kind == "ok"
            if send_kind == "ok":
                assert out.getvalue() == ""
                assert fuzzkit.same_feeds([feed], writer.feeds_queue["log_feeds"])
            else:  # the feeder's own failure, caught and printed
                assert out.getvalue().startswith(f"('LogHandler', {send_kind.__name__}(")
                assert out.getvalue().count("\n") == 1
                assert writer.feeds_queue["log_feeds"] == []
        # the lock was released whatever happened
        assert handler.lock.acquire(blocking=False)
        handler.lock.release()
    finally:
        Environment.set_instance(None)
