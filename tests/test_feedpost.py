"""FeedWriter against a real HTTP server on loopback."""

import datetime
import decimal
import enum
import gc
import json
import math
import sys
import threading
import time
import types
import urllib.parse
import weakref

import logbook
import numpy as np
import pytest

from feedservice import layouts
from support.capture_server import CaptureServer, closed_port_url

from kelvane_mod_pro.feeder.feedpost import FeedWriter

KINDS = list(layouts.KINDS)  # in the order the writer visits them
TRADE = [1, 2, "2024-01-02 15:00:00", "000001.XSHE", 17, "BUY", "OPEN", "e1", 5.0, 100, 10.5,
         None, 0.0]


@pytest.fixture(scope="module")
def system_log():
    """The host's system logger (a plain logbook Logger where the host stand-in is absent)."""
    try:
        from kelvane.utils.logger import user_system_log
    except ImportError:
        pass
    else:
        yield user_system_log
        return
    module = types.ModuleType("kelvane.utils.logger")
    module.user_system_log = logbook.Logger("user_system_log")
    saved = {name: sys.modules.get(name) for name in ("kelvane.utils", "kelvane.utils.logger")}
    utils = sys.modules.get("kelvane.utils") or types.ModuleType("kelvane.utils")
    utils.logger = module
    sys.modules["kelvane.utils"] = utils
    sys.modules["kelvane.utils.logger"] = module
    yield module.user_system_log
    for name, old in saved.items():
        if old is None:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = old


@pytest.fixture
def server():
    with CaptureServer() as s:
        yield s


def quiet_writer(url):
    """A writer whose time condition will not fire by itself during a test."""
    w = FeedWriter(url)
    w.last_flush_time = time.time() + 3600
    return w


@pytest.fixture
def writer(server):
    return quiet_writer(server.url)


def group(request):
    """A captured request body as {kind: feeds}."""
    fields = urllib.parse.parse_qs(request.body.decode("ascii"), keep_blank_values=True,
                                   strict_parsing=bool(request.body))
    assert all(len(v) == 1 for v in fields.values())
    return {k: json.loads(v[0]) for k, v in fields.items()}


def field_names(request):
    return [pair.split("=", 1)[0] for pair in request.body.decode("ascii").split("&") if pair]


# --- construction and attributes -------------------------------------------------------------

def test_new_writer_state(server):
    before = time.time()
    w = FeedWriter(server.url)
    after = time.time()
    assert FeedWriter.keys == KINDS and w.keys == KINDS
    assert FeedWriter.threshold == 100
    assert (w.url, w.cnt, w.portfolio_feed_counter) == (server.url, 0, 0)
    assert before <= w.last_flush_time <= after
    assert type(w.feeds_queue) is dict
    assert w.feeds_queue == {k: [] for k in KINDS} and list(w.feeds_queue) == KINDS
    assert (w.connect_timeout, w.timeout) == (5.0, 60.0)
    assert server.connections == 0  # construction does no I/O


def test_attributes_assignable_and_queue_lists_kept(writer, server):
    writer.url, writer.cnt, writer.portfolio_feed_counter = server.url, 7, 3
    writer.last_flush_time = 12.5
    assert (writer.cnt, writer.portfolio_feed_counter, writer.last_flush_time) == (7, 3, 12.5)
    writer.last_flush_time = time.time() + 3600
    writer.cnt = 0
    lists = {k: writer.feeds_queue[k] for k in KINDS}
    writer.write("trade_feeds", [TRADE])
    assert lists["trade_feeds"] == [TRADE]
    lists["log_feeds"].append([1, 2, "t", "from python", 0])  # the dict is live
    writer.flush()
    assert all(writer.feeds_queue[k] is lists[k] and lists[k] == [] for k in KINDS)
    assert set(group(server.requests[0])) == {"trade_feeds", "log_feeds"}
    with pytest.raises(TypeError):
        writer.feeds_queue = [1]


def test_replaced_lists_and_queue_are_used(writer, server):
    writer.write("trade_feeds", [TRADE])
    old = writer.feeds_queue["trade_feeds"]
    new = writer.feeds_queue["trade_feeds"] = []
    writer.write("trade_feeds", [TRADE, TRADE])
    assert (old, new) == ([TRADE], [TRADE, TRADE])
    fresh = {k: [] for k in KINDS}
    writer.feeds_queue = fresh
    writer.write("log_feeds", [[1, 2, "t", "x", 0]])
    assert writer.feeds_queue is fresh and fresh["log_feeds"] == [[1, 2, "t", "x", 0]]
    writer.flush()
    assert group(server.requests[0]) == {"log_feeds": [[1, 2, "t", "x", 0]]}


# --- flush conditions ------------------------------------------------------------------------

@pytest.mark.parametrize("age, cnt, portfolio, counter, due", [
    (2.0, 0, False, 0, False),
    (2.9, 0, False, 0, False),
    (3.05, 0, False, 0, True),
    (-3600, 99, False, 0, False),
    (-3600, 100, False, 0, True),
    (-3600, 250, False, 0, True),
    (-3600, 0, True, 2, True),
    (-3600, 0, True, 1, False),
    (-3600, 0, True, 3, False),
    (-3600, 0, True, 4, False),
    (-3600, 0, False, 2, False),
])
def test_should_flush(writer, age, cnt, portfolio, counter, due):
    writer.last_flush_time = time.time() - age
    writer.cnt, writer.portfolio_feed_counter = cnt, counter
    assert writer.should_flush(portfolio) is due


def test_101st_write_flushes_first_hundred(writer, server):
    feeds = [[1, 2, "t", f"line {i}", 0] for i in range(101)]
    for feed in feeds[:100]:
        writer.write("log_feeds", [feed])
    assert server.requests == [] and writer.cnt == 100
    writer.write("log_feeds", [feeds[100]])
    (request,) = server.requests
    assert group(request) == {"log_feeds": feeds[:100]}
    assert writer.cnt == 1 and writer.feeds_queue["log_feeds"] == [feeds[100]]


def test_second_portfolio_write_only(writer, server):
    p = [[1, 2, "t", False] + [1.0] * 11]
    writer.write("portfolio_feeds", p)
    assert server.requests == []
    writer.write("portfolio_feeds", p)
    (request,) = server.requests
    assert group(request) == {"portfolio_feeds": p}
    for _ in range(5):
        writer.write("portfolio_feeds", p)
    assert len(server.requests) == 1 and writer.portfolio_feed_counter == 7
    assert writer.cnt == 6  # the flushing write counts after the flush


def test_time_condition_first_write_of_stale_writer(server):
    w = FeedWriter(server.url)
    w.last_flush_time = time.time() - 2.9
    w.write("trade_feeds", [TRADE])
    assert server.requests == []
    w.last_flush_time = time.time() - 3.05
    before = time.time()
    w.write("trade_feeds", [TRADE])
    (request,) = server.requests
    assert group(request) == {"trade_feeds": [TRADE]}
    assert w.cnt == 1 and w.last_flush_time >= before
    w2 = FeedWriter(server.url)
    w2.last_flush_time -= 3.5
    w2.write("risk_feeds", [[1, 2, "t"] + [0.5] * 9])
    assert server.wait_for(2)[1].body == b""  # empty group first; the write's feeds stay
    assert len(w2.feeds_queue["risk_feeds"]) == 1


def test_empty_list_counts_and_empty_flush_posts(writer, server):
    writer.write("plot_feeds", [])
    assert writer.cnt == 1 and writer.feeds_queue["plot_feeds"] == []
    writer.cnt = 100
    writer.write("plot_feeds", ())
    (request,) = server.requests
    assert request.body == b"" and request.headers["content-length"] == "0"
    before = time.time()
    writer.flush()
    assert len(server.requests) == 2 and server.requests[1].body == b""
    assert writer.cnt == 0 and writer.last_flush_time >= before


def test_misspelt_key_logged_and_counted(writer, server, system_log):
    handler = logbook.TestHandler()
    system_log.handlers.append(handler)
    try:
        writer.write("trade_feed", [TRADE])
        writer.write(None, [])
    finally:
        system_log.handlers.remove(handler)
    assert [(r.level, r.channel, r.message) for r in handler.records] == [
        (logbook.ERROR, system_log.name, "trade_feed not exist in queue"),
        (logbook.ERROR, system_log.name, "None not exist in queue"),
    ]
    assert writer.cnt == 2 and all(v == [] for v in writer.feeds_queue.values())
    assert server.requests == []


def test_log_record_coming_back_as_a_write(writer, system_log):
    """A log handler that turns the error into a log feed on the same writer, as the mod's does."""

    class Relay(logbook.Handler):
        def emit(self, record):
            writer.write("log_feeds", [[1, 2, "t", record.message, 0]])

    relay = Relay()
    system_log.handlers.append(relay)
    try:
        writer.write("trades", [TRADE])
    finally:
        system_log.handlers.remove(relay)
    assert writer.feeds_queue["log_feeds"] == [[1, 2, "t", "trades not exist in queue", 0]]
    assert writer.cnt == 2


# --- wire format -----------------------------------------------------------------------------

def test_form_fields_and_encoding(writer, server):
    writer.write("log_feeds", [[1, 2, "a b&c=d+é/", 0]])
    writer.write("trade_feeds", [TRADE, TRADE])
    writer.flush()
    (request,) = server.requests
    assert request.method == "POST" and request.path == "/api/v1/feedgroup"
    assert request.headers["content-type"] == "application/x-www-form-urlencoded"
    assert "expect" not in request.headers
    assert field_names(request) == ["log_feeds", "trade_feeds"]
    assert request.body.split(b"&")[0] == (
        b"log_feeds=%5B%5B1%2C2%2C%22a+b%26c%3Dd%2B%5Cu00e9%2F%22%2C0%5D%5D")
    assert group(request) == {"log_feeds": [[1, 2, "a b&c=d+é/", 0]],
                              "trade_feeds": [TRADE, TRADE]}


def test_values_round_trip(writer, server):
    feed = [None, True, False, 0, -1, 2**63, -(10**40) - 3, 10**4000, 1, 1.0, -0.0, 5e-324,
            1e16, 1.5e-07, 0.1, 1e308, float("nan"), float("inf"), float("-inf"),
            "", "naïve ∑ 😀", "\udc00 lone", "\ud83d\ude00", "\x00\x1f\"\\\n\x7f",
            np.int64(-5), np.uint64(2**64 - 1), np.float64(2.5), np.float32(0.1), np.float16(1.5),
            np.bool_(True), np.bool_(False)]
    writer.write("risk_feeds", (tuple(feed),))
    writer.flush()
    body = server.requests[0].body
    assert body.isascii()
    (back,) = group(server.requests[0])["risk_feeds"]
    expected = [v.item() if isinstance(v, np.generic) else v for v in feed]
    expected[22] = "😀"  # a surrogate pair written as two escapes reads back as one character
    assert len(back) == len(expected)
    for got, want in zip(back, expected):
        assert type(got) is type(want)
        if isinstance(want, float) and math.isnan(want):
            assert math.isnan(got)
        else:
            assert got == want
            if isinstance(want, float):
                assert math.copysign(1.0, got) == math.copysign(1.0, want)


def test_subclasses_written_as_their_base(writer, server):
    class Side(enum.IntEnum):
        BUY = 1

    class Label(str):
        def __str__(self):
            return "changed"

    class Price(float):
        def __repr__(self):
            return "price"

    writer.write("trade_feeds", [[Side.BUY, Label("x"), Price(2.5), True]])
    writer.flush()
    assert group(server.requests[0]) == {"trade_feeds": [[1, "x", 2.5, True]]}


def test_stand_in_feed_service_stores_the_group(feed_service):
    w = quiet_writer(feed_service.url)
    log_feed = [1, 2, "2024-01-02 15:00:00", "naïve ∑ line", 0]
    w.write("trade_feeds", [TRADE, TRADE])
    w.write("log_feeds", [log_feed])
    w.flush()
    counts = feed_service.counts()
    assert (counts["trade_feeds"], counts["log_feeds"], feed_service.groups()) == (2, 1, 1)
    assert [list(r) for r in feed_service.rows("log_feeds")] == [log_feed]


# --- failed posts ----------------------------------------------------------------------------

def test_http_error_status_is_no_failure(writer, server):
    server.mode = "error"
    writer.write("trade_feeds", [TRADE])
    writer.cnt = 5
    writer.flush()
    assert writer.cnt == 0 and writer.feeds_queue["trade_feeds"] == []


@pytest.mark.parametrize("failure", ["refused", "reset", "stall"])
def test_failed_post_keeps_feeds_at_front(server, failure):
    url = closed_port_url() if failure == "refused" else server.url
    server.mode = {"refused": "ok", "reset": "reset", "stall": "stall"}[failure]
    w = quiet_writer(url)
    w.timeout = 0.5
    first = [[1, 2, "t", f"a{i}", 0] for i in range(3)]
    w.write("log_feeds", first)
    w.write("trade_feeds", [TRADE])
    w.cnt, stamp = 42, w.last_flush_time
    started = time.monotonic()
    with pytest.raises(ConnectionError) as info:
        w.flush()
    assert time.monotonic() - started < 10
    assert isinstance(info.value, OSError) and url in str(info.value)
    assert (w.cnt, w.last_flush_time) == (42, stamp)
    assert w.feeds_queue["log_feeds"] == first and w.feeds_queue["trade_feeds"] == [TRADE]

    later = [[1, 2, "t", "later", 0]]
    w.write("log_feeds", later)
    with CaptureServer() as good:
        w.url = good.url
        w.flush()
        # The failed group first, under the key of its failed attempts; what came later after it,
        # under a key of its own.
        retry, rest = good.requests
        assert group(retry) == {"log_feeds": first, "trade_feeds": [TRADE]}
        assert group(rest) == {"log_feeds": later}
        key = retry.headers["idempotency-key"]
        assert {r.headers["idempotency-key"] for r in server.requests} <= {key}
        assert rest.headers["idempotency-key"] != key
    assert w.cnt == 0


def test_write_whose_flush_fails_still_queues(system_log):
    w = FeedWriter(closed_port_url())
    w.write("portfolio_feeds", [[1, "p1"]])
    w.last_flush_time = time.time() + 3600
    with pytest.raises(ConnectionError):
        w.write("portfolio_feeds", [[1, "p2"]])  # the second portfolio write flushes
    assert w.feeds_queue["portfolio_feeds"] == [[1, "p1"], [1, "p2"]]
    assert (w.cnt, w.portfolio_feed_counter) == (2, 2)
    w = FeedWriter(closed_port_url())  # the first one now backs off before it tries again
    w.cnt = 100
    handler = logbook.TestHandler()
    system_log.handlers.append(handler)
    try:
        with pytest.raises(ConnectionError):
            w.write("no_such_kind", [[1]])
    finally:
        system_log.handlers.remove(handler)
    assert [r.message for r in handler.records] == ["no_such_kind not exist in queue"]
    assert w.cnt == 101


def test_flush_waits_for_another_threads_flush(server):
    """The POST runs without the GIL: other threads go on, their writes only queue, and a flush
    waits for the one under way, then sends what is left."""
    server.mode = "stall"
    w = quiet_writer(server.url)
    w.timeout = 1.0
    w.write("log_feeds", [[1, "first"]])
    outcome = []

    def run():
        try:
            w.flush()
        except BaseException as exc:  # noqa: BLE001 - reported to the test thread
            outcome.append(exc)

    t = threading.Thread(target=run)
    t.start()
    server.wait_for(1)
    server.mode = "ok"
    w.cnt = 100  # a flush would be due, but one is already under way
    w.write("log_feeds", [[1, "second"]])
    assert w.feeds_queue["log_feeds"] == [[1, "second"]]
    w.flush()
    t.join(10)
    assert len(outcome) == 1 and isinstance(outcome[0], ConnectionError)
    assert w.feeds_queue["log_feeds"] == [] and w.cnt == 0
    stalled, retry, rest = server.requests
    assert group(retry) == {"log_feeds": [[1, "first"]]} and group(rest) == {
        "log_feeds": [[1, "second"]]}
    assert retry.headers["idempotency-key"] == stalled.headers["idempotency-key"]


# --- checking feeds before anything happens --------------------------------------------------

class Thing:
    pass


@pytest.mark.parametrize("arr", [
    None, {"a": 1}, "feeds", [[1]].__iter__(), 5,
    [[1], {"a": 1}], [[1], "abc"], [[1], 7], [None],
    [[{1}]], [[b"x"]], [[[1, 2]]], [[{"k": 1}]], [[Thing()]], [[decimal.Decimal("1.5")]],
    [[1j]], [[datetime.datetime(2024, 1, 2)]], [[np.datetime64("2024-01-02")]],
    [[np.timedelta64(3, "s")]], [[np.array([1.0])]], [[1, 2, 10**5000]],
])
def test_refused_feeds_have_no_effect(server, arr):
    w = FeedWriter(server.url)
    w.last_flush_time = time.time() - 10  # a flush would be due
    w.portfolio_feed_counter = 1
    with pytest.raises(TypeError, match="portfolio_feeds"):
        w.write("portfolio_feeds", arr)
    assert (w.cnt, w.portfolio_feed_counter) == (0, 1)
    assert all(v == [] for v in w.feeds_queue.values())
    assert server.requests == []


def test_refusal_names_the_value():
    w = quiet_writer(closed_port_url())
    with pytest.raises(TypeError) as info:
        w.write("trade_feeds", [[1, 2, {3, 4}]])
    assert "trade_feeds" in str(info.value) and "{3, 4}" in str(info.value)
    assert "set" in str(info.value)


def test_int_digit_limit_read_at_write():
    w = quiet_writer(closed_port_url())
    limit = sys.get_int_max_str_digits()
    try:
        sys.set_int_max_str_digits(640)
        w.write("trade_feeds", [[10**639]])
        with pytest.raises(TypeError, match="trade_feeds"):
            w.write("trade_feeds", [[10**640]])
    finally:
        sys.set_int_max_str_digits(limit)
    assert w.feeds_queue["trade_feeds"] == [[10**639]]


# --- connection, memory ----------------------------------------------------------------------

def test_connection_kept_alive(writer, server):
    for i in range(5):
        writer.write("trade_feeds", [TRADE] * (i * 40))  # bodies above and below 1 KiB
        writer.flush()
    requests = server.requests
    assert len(requests) == 5 and server.connections == 1
    assert {r.connection for r in requests} == {1}


def test_queued_feeds_released_after_flush(writer, server):
    feed = [1, 2, "t", "x", 0]
    base = sys.getrefcount(feed)
    for _ in range(10):
        writer.write("log_feeds", [feed])
    assert sys.getrefcount(feed) == base + 10
    writer.url = closed_port_url()
    with pytest.raises(ConnectionError):
        writer.flush()
    assert sys.getrefcount(feed) == base + 10
    writer.url = server.url
    writer.flush()
    assert sys.getrefcount(feed) == base


def test_writer_in_a_reference_cycle_is_collected(server):
    class Marker:
        pass

    w = FeedWriter(server.url)
    marker = Marker()
    gone = weakref.ref(marker)
    w.feeds_queue["self"] = w
    w.feeds_queue["marker"] = marker
    del w, marker
    gc.collect()
    assert gone() is None


def test_feeds_queue_mended_after_python_tampering(writer, server):
    del writer.feeds_queue["plot_feeds"]
    writer.write("plot_feeds", [[1, 2, "t", "s", 1.5]])
    assert writer.feeds_queue["plot_feeds"] == [[1, 2, "t", "s", 1.5]]
    writer.feeds_queue["risk_feeds"] = ("not", "a", "list")
    with pytest.raises(TypeError, match="risk_feeds"):
        writer.write("risk_feeds", [[1]])
    with pytest.raises(TypeError, match="risk_feeds"):
        writer.flush()
    assert writer.feeds_queue["plot_feeds"] == [[1, 2, "t", "s", 1.5]]  # nothing lost
    assert server.requests == []
