"""The hot paths give back every reference they take: after many calls (and a flush of what they
queued) the objects they touched have the reference counts they had, and tracemalloc sees no
growth."""

import datetime
import gc
import sys
import tracemalloc

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "fuzz"))
import fuzzkit  # noqa: E402
import kelvane.utils.risk  # noqa: E402
from kelvane.environment import Environment  # noqa: E402
from kelvane.events import EVENT, Event  # noqa: E402

from kelvane_mod_pro.feeder.feeder import Feeder  # noqa: E402
from kelvane_mod_pro.feeder.feedpost import FeedWriter  # noqa: E402

CALLS = 1000
# A leak of one small object per call would show as 1000 * (>= 28) bytes.
GROWTH_LIMIT = 8 * 1024


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    from feedservice.testing import start_service

    with start_service(tmp_path_factory.mktemp("feeds") / "feeds.sqlite3") as service:
        yield service


def fresh_text(text):
    """An equal str that is not the interned constant, so its count is the test's own."""
    return "".join(list(text))


def counts(objects):
    return [sys.getrefcount(o) for o in objects]


def traced_growth(call, rounds):
    """Bytes that stayed allocated (per tracemalloc) across `rounds` calls of `call`."""
    gc.collect()
    tracemalloc.start()
    try:
        call(rounds)  # warm caches and freelists under tracing first
        gc.collect()
        before = tracemalloc.take_snapshot()
        call(rounds)
        gc.collect()
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    filters = [tracemalloc.Filter(False, tracemalloc.__file__)]
    stats = after.filter_traces(filters).compare_to(before.filter_traces(filters), "filename")
    return sum(s.size_diff for s in stats), stats


def check_balanced(run, touched):
    """`run(n)` makes n calls and leaves nothing queued; `touched` are the objects it reads."""
    run(20)
    gc.collect()
    before = counts(touched)
    run(CALLS)
    gc.collect()
    assert counts(touched) == before
    growth, stats = traced_growth(run, CALLS)
    assert growth < GROWTH_LIMIT, [str(s) for s in stats[:5]]


@pytest.fixture
def writer(service):
    writer = FeedWriter(service.url)
    yield writer
    writer.flush()


@pytest.fixture
def env():
    env = fuzzkit.host_env()
    yield env
    Environment.set_instance(None)


def test_feed_writer_write_and_flush(writer):
    key = fresh_text("trade_feeds")
    text = fresh_text("non-interned ✓ text")
    big = 10 ** 40
    number = 1234.5678
    feed = [7, 8, text, big, number, None, True, float("nan")]
    feeds = [feed]
    queue = writer.feeds_queue

    def run(n):
        for _ in range(n):
            writer.write(key, feeds)
        writer.flush()
        assert not any(queue.values())

    check_balanced(run, [writer, key, text, big, number, feed, feeds, queue])


def test_refused_write_leaves_no_reference(writer):
    key = fresh_text("log_feeds")
    odd = object()
    feed = [1, 2, odd]
    feeds = [feed]

    def run(n):
        for _ in range(n):
            with pytest.raises(TypeError):
                writer.write(key, feeds)
        assert writer.cnt == 0 and not any(writer.feeds_queue.values())

    check_balanced(run, [writer, key, odd, feed, feeds])


def test_failed_post_keeps_exactly_one_reference_per_queued_feed():
    from support.capture_server import closed_port_url

    writer = FeedWriter(closed_port_url())
    text = fresh_text("held while the service is down")
    feed = [1, 2, text]
    writer.write("log_feeds", [feed])
    queue = writer.feeds_queue

    def run(n):
        for _ in range(n):
            with pytest.raises(ConnectionError):
                writer.flush()
        assert queue["log_feeds"] == [feed]

    check_balanced(run, [writer, text, feed, queue, queue["log_feeds"]])


def test_writes_queued_during_an_outage_are_released_by_the_flush_after_it(service):
    from support.capture_server import closed_port_url

    writer = FeedWriter(closed_port_url())
    writer.last_flush_time = 0.0  # every write is due to flush
    text = fresh_text("queued in the outage")
    feed = [1, 2, text]
    feeds = [feed]
    before = counts([text, feed, feeds])
    with pytest.raises(ConnectionError):
        writer.write("log_feeds", feeds)
    for _ in range(199):  # backing off after the failure: only queued
        writer.write("log_feeds", feeds)
    assert len(writer.feeds_queue["log_feeds"]) == 200
    writer.url = service.url
    writer.flush()
    gc.collect()
    assert counts([text, feed, feeds]) == before


def test_feeder_on_trade(writer, env):
    runenv = fuzzkit.RunEnv(env, writer, algorithm_id=10 ** 20, backtest_id=10 ** 21)
    feeder = Feeder(runenv)
    trade = fuzzkit.trade()
    trade.order_book_id = fresh_text("AAA.XSHE")
    trade.last_price = 10.25
    trade.commission = float("nan")
    event = Event(EVENT.TRADE, trade=trade)
    touched = [feeder, runenv, env, env.calendar_dt, writer, event, trade, trade.order_book_id,
               trade.side, trade.position_effect, trade.last_price, trade.commission,
               trade.tax, runenv.algorithm_id, runenv.backtest_id]

    def run(n):
        for _ in range(n):
            feeder._on_trade(event)
        writer.flush()

    check_balanced(run, touched)


def test_feeder_on_pre_settlement(writer, env, monkeypatch):
    monkeypatch.setattr(kelvane.utils.risk, "Risk", fuzzkit.TrivialRisk)
    runenv = fuzzkit.RunEnv(env, writer)
    feeder = Feeder(runenv)
    feeder._on_post_system_init(Event(EVENT.POST_SYSTEM_INIT))
    event = Event(EVENT.PRE_SETTLEMENT)
    pf = env.portfolio
    touched = [feeder, runenv, env, writer, event, pf, env.benchmark_portfolio, env.plot_store,
               env.trading_dt, env.calendar_dt, fuzzkit.TrivialRisk, fuzzkit.TrivialRisk.alpha,
               feeder._daily_returns, feeder._benchmark_daily_returns, feeder._trading_calendar,
               pf.cash, pf.daily_returns, env.config]
    touched += list(pf.positions) + list(pf.positions.values())
    touched += list(pf.accounts) + list(pf.accounts.values())
    touched += [p.market_value for p in pf.positions.values()]

    def run(n):
        for _ in range(n):
            feeder._on_pre_settlement(event)
        writer.flush()

    check_balanced(run, touched)
    assert feeder._daily_returns[0] == pf.daily_returns


def test_feeder_send_log(writer, env):
    feeder = Feeder(fuzzkit.RunEnv(env, writer))
    when = datetime.datetime(2020, 1, 2, 9, 30, 0, 123456)
    text = fresh_text("2020-01-02 09:30:00 INFO a line ✓")
    tag = 10 ** 19

    def run(n):
        for _ in range(n):
            feeder.send_log(when, text, tag)
        writer.flush()

    check_balanced(run, [feeder, writer, when, text, tag])


def test_log_handler_emit(writer, env):
    logtap = pytest.importorskip("kelvane_mod_pro.feeder.logtap")
    if not hasattr(logtap, "LogHandler"):
        pytest.skip("the log handler has not landed in this checkout")
    import logbook

    feeder = Feeder(fuzzkit.RunEnv(env, writer))
    handler = logtap.LogHandler(feeder.send_log)
    record = logbook.LogRecord("user_log", logbook.INFO, fresh_text("a message ✓"))
    message = record.msg

    def run(n):
        for _ in range(n):
            handler.emit(record)
        writer.flush()

    check_balanced(run, [handler, feeder, writer, record, message, env.calendar_dt])
