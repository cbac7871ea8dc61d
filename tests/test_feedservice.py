"""The stand-in feed service, run as the child process that tests and benchmarks use."""

import contextlib
import http.client
import json
import math
import os
import signal
import socket
import sqlite3
import time
import urllib.parse

import pytest

from feedservice.layouts import FIELDS, KINDS
from feedservice.store import FeedStore
from feedservice.testing import ServiceError, start_service

PATH = "/api/v1/feedgroup"
FORM = "application/x-www-form-urlencoded"
NAN, INF = float("nan"), float("inf")
BIG = 10**30


def form(*pairs):
    """Encodes (kind, feeds) pairs the way the mod's writer does: ASCII JSON, percent-encoded."""
    return "&".join(
        f"{kind}={urllib.parse.quote_plus(feeds if isinstance(feeds, str) else json.dumps(feeds))}"
        for kind, feeds in pairs
    ).encode("ascii")


def canon(value):
    # JSON text tells NaN, -0.0, 1 vs 1.0 and True vs 1 apart, which == does not.
    return json.dumps(value)


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    with start_service(tmp_path_factory.mktemp("feeds") / "feeds.sqlite3") as svc:
        yield svc


def snapshot(svc):
    return svc.groups(), svc.counts()


def post(svc, body, content_type=FORM, conn=None):
    own = conn is None
    conn = conn or http.client.HTTPConnection(svc.host, svc.port, timeout=10)
    try:
        headers = {"Content-Type": content_type} if content_type else {}
        conn.request("POST", PATH, body, headers)
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        if own:
            conn.close()


def exchange(sock, data, reader=None):
    """Sends raw bytes and reads one response: (status, headers, body)."""
    sock.sendall(data)
    reader = reader or sock.makefile("rb")
    status_line = reader.readline()
    if not status_line:
        return None, {}, b""
    status = int(status_line.split()[1])
    headers = {}
    while (line := reader.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    body = reader.read(int(headers.get("content-length", 0)))
    return status, headers, body


def raw_post(body, content_type=FORM, extra=""):
    ctype = f"Content-Type: {content_type}\r\n" if content_type else ""
    return (f"POST {PATH} HTTP/1.1\r\nHost: x\r\n{ctype}Content-Length: {len(body)}\r\n{extra}\r\n"
            .encode("latin-1") + body)


# One feed per kind, by position, with the values that are hard to carry: NaN and infinities,
# non-ASCII and lone surrogates, integers past 64 bits, -0.0, booleans, null.
KIND_CASES = {
    "trade_feeds": [7, 9, "2024-01-02 15:00:00", "000001.XSHE", BIG, "SIDE.BUY",
                    "POSITION_EFFECT.OPEN", "exec-1", NAN, 100, 10.5, None, 0.0],
    "log_feeds": [7, 9, "2024-01-02 15:00:00.250000", "héllo 世界 😀 \ud800 a+b&c=d%20 \"q\"\n", 0],
    "risk_feeds": [7, 9, "2024-01-02 15:00:00", 0.1, None, INF, -INF, 1e-300, 5e-324, -0.0, 1e16,
                   NAN],
    "portfolio_feeds": [7, 9, "2024-01-02 15:00:00", True, NAN, 1.0, 2, 3.5, 4, 5, 6, 7, 8, 9,
                        -(2**70)],
    "plot_feeds": [7, 9, "2024-01-02 15:00:00", "收益 curve", 1.5],
    "position_feeds": [7, 9, "2024-01-02 15:00:00", "IF2401", "POSITION_TYPE.FUTURE", 2, 3.5, NAN,
                       None, None, None, None, None, None, None, None, None, None, None, None,
                       20, 21.25, None, 2**63],
    "account_feeds": ["algo-α", "bt-β", "2024-01-02 15:00:00", "ACCOUNT_TYPE.STOCK", 1e6, 0.5, INF,
                      2.5, 0],
}


# Fields whose position differs between kinds, and each kind's last field.
SPOT_CHECKS = [
    ("trade_feeds", 8, "transaction_cost"), ("trade_feeds", 11, "commission"),
    ("trade_feeds", 12, "tax"),
    ("log_feeds", 2, "datetime"), ("log_feeds", 3, "text"), ("log_feeds", 4, "log_tag"),
    ("risk_feeds", 5, "sharpe"), ("risk_feeds", 11, "annual_downside_risk"),
    ("portfolio_feeds", 3, "is_benchmark"), ("portfolio_feeds", 6, "market_value"),
    ("portfolio_feeds", 14, "starting_cash"),
    ("plot_feeds", 3, "series_name"), ("plot_feeds", 4, "value"),
    ("position_feeds", 4, "type"), ("position_feeds", 8, "market_value"),
    ("position_feeds", 21, "transaction_cost"), ("position_feeds", 23, "sell_transaction_cost"),
    ("account_feeds", 3, "account_type"), ("account_feeds", 5, "transaction_cost"),
    ("account_feeds", 8, "margin"),
]


def test_layouts():
    assert KINDS == ("risk_feeds", "account_feeds", "position_feeds", "plot_feeds", "log_feeds",
                     "trade_feeds", "portfolio_feeds")
    assert {k: len(f) for k, f in FIELDS.items()} == {
        "trade_feeds": 13, "log_feeds": 5, "risk_feeds": 12, "portfolio_feeds": 15,
        "plot_feeds": 5, "position_feeds": 24, "account_feeds": 9}
    for kind, pos, name in SPOT_CHECKS:
        assert FIELDS[kind][pos] == name
    for names in FIELDS.values():
        assert names[:2] == ("algorithm_id", "backtest_id") and len(set(names)) == len(names)
    assert set(KIND_CASES) == set(KINDS)
    for kind, feed in KIND_CASES.items():
        assert len(feed) == len(FIELDS[kind]), kind


@pytest.mark.parametrize("kind", KINDS)
def test_each_kind_is_stored_by_position(service, kind):
    feed = KIND_CASES[kind]
    other = [f"x{i}" if i > 2 else feed[i] for i in range(len(feed))]
    groups, counts = snapshot(service)
    status, text = post(service, form((kind, [feed, other])))
    assert status == 200, text

    assert service.groups() == groups + 1
    after = service.counts()
    assert after[kind] == counts[kind] + 2
    assert ({k: n for k, n in after.items() if k != kind}
            == {k: n for k, n in counts.items() if k != kind})
    rows = service.rows(kind)[-2:]
    assert canon(rows) == canon([tuple(feed), tuple(other)])

    # The typed columns carry the field names at their positions: what SQL queries see.
    names = FIELDS[kind]
    with sqlite3.connect(service.db_path) as db:
        cols = ", ".join(f'"{n}"' for n in names)
        stored = db.execute(f"SELECT {cols} FROM {kind} ORDER BY id DESC LIMIT 1").fetchone()
    for name, sent, got in zip(names, other, stored):
        assert got == sent, name
    with sqlite3.connect(service.db_path) as db:
        stored = db.execute(f"SELECT {cols} FROM {kind} "
                            "ORDER BY id DESC LIMIT 1 OFFSET 1").fetchone()
    for name, sent, got in zip(names, feed, stored):
        if isinstance(sent, float) and math.isnan(sent):
            assert got is None, name
        elif isinstance(sent, int) and not -(2**63) <= sent < 2**63:
            assert got == str(sent), name
        elif isinstance(sent, str) and "\ud800" in sent:
            assert got == sent.replace("\ud800", "\\ud800"), name
        else:
            assert got == sent and type(got) is type(sent) or isinstance(sent, bool), name


def test_a_group_of_several_kinds_keeps_feed_order_and_is_recorded(service):
    trades = [KIND_CASES["trade_feeds"][:4] + [i] + KIND_CASES["trade_feeds"][5:] for i in range(5)]
    logs = [[1, 2, "2024-01-02 09:31:00", f"line {i}", i % 2] for i in range(3)]
    body = form(("trade_feeds", trades), ("log_feeds", logs))
    groups, counts = snapshot(service)
    status, text = post(service, body)
    assert status == 200, text

    gid, _, body_bytes, kinds = service.group_list()[-1]
    assert (gid, body_bytes, kinds) == (groups + 1, len(body), "trade_feeds,log_feeds")
    assert canon(service.rows("trade_feeds", gid)) == canon([tuple(f) for f in trades])
    assert canon(service.rows("log_feeds", gid)) == canon([tuple(f) for f in logs])
    with sqlite3.connect(service.db_path) as db:
        received = db.execute("SELECT received_at FROM feed_groups WHERE id = ?",
                              (gid,)).fetchone()[0]
        assert db.execute("SELECT DISTINCT received_at FROM log_feeds WHERE group_id = ?",
                          (gid,)).fetchall() == [(received,)]


def test_writer_style_json_text_is_accepted_as_sent(service):
    # Bare NaN/Infinity words, \u escapes with a surrogate pair, blanks between tokens, lower-case
    # percent escapes: what a JSON writer other than Python's may send.
    text = (' [ [1 , 2,"2024-01-02 15:00:00","\\u00e9\\ud83d\\ude00", NaN] '
            ',[1,2,"d","s",-Infinity]] ')
    body = b"plot_feeds=" + urllib.parse.quote_plus(text).encode().replace(b"%5B", b"%5b")
    status, reply = post(service, body)
    assert status == 200, reply
    rows = service.rows("plot_feeds")[-2:]
    assert canon(rows) == canon([(1, 2, "2024-01-02 15:00:00", "é😀", NAN), (1, 2, "d", "s", -INF)])


def test_empty_group_is_counted(service):
    groups, counts = snapshot(service)
    status, _ = post(service, b"", content_type=None)
    assert status == 200
    assert snapshot(service) == (groups + 1, counts)
    assert service.group_list()[-1][2:] == (0, "")


def test_keep_alive_serves_two_requests_on_one_connection(service):
    groups, _ = snapshot(service)
    conn = http.client.HTTPConnection(service.host, service.port, timeout=10)
    try:
        assert post(service, b"", conn=conn)[0] == 200
        first = conn.sock
        assert first is not None  # the server kept it open
        assert post(service, form(("log_feeds", [[1, 2, "d", "again", 0]])), conn=conn)[0] == 200
        assert conn.sock is first
    finally:
        conn.close()
    assert service.groups() == groups + 2


def test_expect_continue_and_pipelined_requests(service):
    body = form(("log_feeds", [[1, 2, "d", "continued", 0]]))
    groups, _ = snapshot(service)
    with socket.create_connection((service.host, service.port), timeout=10) as sock:
        reader = sock.makefile("rb")
        sock.sendall(raw_post(body, extra="Expect: 100-continue\r\n")[:-len(body)])
        assert reader.readline().startswith(b"HTTP/1.1 100 ")
        assert reader.readline() == b"\r\n"
        status, _, _ = exchange(sock, body, reader)
        assert status == 200
        # Two requests in one write: both answered, in order, on the same connection.
        statuses = []
        sock.sendall(raw_post(b"") + raw_post(body))
        for _ in range(2):
            statuses.append(exchange(sock, b"", reader)[0])
        assert statuses == [200, 200]
    assert service.groups() == groups + 3
    assert service.rows("log_feeds")[-1][3] == "continued"


@pytest.mark.parametrize("piece", [None, 1, 7], ids=["one write", "bytewise", "7 bytes a write"])
def test_posts_and_a_page_on_one_connection_are_answered_in_order(service, piece):
    # Posts answered by the connection loop, then a page, which moves the connection (with
    # what was read of it) to a handler thread, then a post that thread answers.
    body = form(("log_feeds", [[1, 2, "d", f"in order {piece}", 0]]))
    page = b"GET /api/runs HTTP/1.1\r\nHost: x\r\n\r\n"
    data = raw_post(body) + raw_post(body) + page + raw_post(body)
    groups = service.groups()
    with socket.create_connection((service.host, service.port), timeout=10) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reader = sock.makefile("rb")
        for at in range(0, len(data), piece or len(data)):
            sock.sendall(data[at:at + (piece or len(data))])
        answers = [exchange(sock, b"", reader) for _ in range(4)]
    assert [status for status, _, _ in answers] == [200] * 4
    assert answers[2][1]["content-type"].startswith("application/json")
    assert service.groups() == groups + 3
    assert [row[3] for row in service.rows("log_feeds")[-3:]] == [f"in order {piece}"] * 3


@pytest.mark.parametrize("ends", [b"\n\n", b"\r\n\n", b"\n\r\n"])
def test_a_head_with_bare_line_feeds_sent_bytewise_is_answered(service, ends):
    body = form(("log_feeds", [[1, 2, "d", "bare line feeds", 0]]))
    head = (f"POST {PATH} HTTP/1.1\r\nContent-Type: {FORM}\r\nContent-Length: {len(body)}"
            .encode("ascii") + ends)
    with socket.create_connection((service.host, service.port), timeout=10) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for at in range(len(head)):
            sock.sendall(head[at:at + 1])
        assert exchange(sock, body)[0] == 200


def test_a_post_half_sent_holds_up_no_other_client(service):
    body = form(("log_feeds", [[1, 2, "d", "half sent", 0]]))
    request = raw_post(body)
    with socket.create_connection((service.host, service.port), timeout=10) as slow:
        slow.sendall(request[:len(request) - 10])
        assert post(service, form(("log_feeds", [[1, 2, "d", "meanwhile", 0]])))[0] == 200
        assert exchange(slow, request[len(request) - 10:])[0] == 200
    assert [row[3] for row in service.rows("log_feeds")[-2:]] == ["meanwhile", "half sent"]


GOOD_TRADE = ("trade_feeds", [KIND_CASES["trade_feeds"]])
BAD_BODIES = [
    ("unknown field", form(GOOD_TRADE, ("fill_feeds", [[1]]))),
    ("field twice", form(GOOD_TRADE, GOOD_TRADE)),
    ("not JSON", form(GOOD_TRADE, ("log_feeds", "[[1,2,'d','t',0]]"))),
    ("truncated JSON", form(("log_feeds", '[[1,2,"d","t",0]'))),
    ("extra data after the list", form(("log_feeds", '[[1,2,"d","t",0]] x'))),
    ("not a list", form(("log_feeds", '{"a": 1}'))),
    ("a feed that is not a list", form(("log_feeds", "[1, 2]"))),
    ("empty list", form(GOOD_TRADE, ("log_feeds", []))),
    ("too few fields", form(GOOD_TRADE, ("log_feeds", [[1, 2, "d", "t", 0], [1, 2, "d", "t"]]))),
    ("too many fields", form(("account_feeds", [KIND_CASES["account_feeds"] + [1]]))),
    ("a field holding a list", form(GOOD_TRADE, ("log_feeds", [[1, 2, "d", ["t"], 0]]))),
    ("a field holding an object", form(("plot_feeds", [[1, 2, "d", "s", {"v": 1}]]))),
    ("bad percent escape", b"log_feeds=%5B%5B1%2C2%2C%22d%22%2C%22t%ZZ%22%2C0%5D%5D"),
    ("not UTF-8 once decoded", b"log_feeds=%5B%5B1%2C2%2C%22d%22%2C%22%FF%22%2C0%5D%5D"),
    ("raw non-ASCII byte", form(GOOD_TRADE) + "&log_feeds=é".encode()),
    ("field without =", form(GOOD_TRADE) + b"&log_feeds"),
    ("empty pair", form(GOOD_TRADE) + b"&"),
]


@pytest.mark.parametrize("body", [b for _, b in BAD_BODIES], ids=[n for n, _ in BAD_BODIES])
def test_bad_group_is_refused_and_nothing_stored(service, body):
    before = snapshot(service)
    status, text = post(service, body)
    assert status == 400
    assert text.strip() and len(text) < 300
    assert snapshot(service) == before


BAD_REQUESTS = [
    ("other path", b"POST /api/v1/feeds HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404),
    ("other path, body past the limit",
     f"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: {10**9}\r\n\r\n".encode(), 404),
    ("GET", f"GET {PATH} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), 405),
    ("PUT", raw_post(b"").replace(b"POST", b"PUT", 1), 405),
    ("no Content-Length", f"POST {PATH} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), 411),
    ("chunked", f"POST {PATH} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
     .encode(), 411),
    ("too large", f"POST {PATH} HTTP/1.1\r\nHost: x\r\nContent-Length: {10**9}\r\n\r\n"
     .encode(), 413),
    ("bad Content-Length", f"POST {PATH} HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"
     .encode(), 400),
    ("not a form", raw_post(form(GOOD_TRADE), content_type="application/json"), 415),
    ("form without Content-Type", raw_post(form(GOOD_TRADE), content_type=None), 415),
    ("garbage request line", b"HELLO\r\n\r\n", 400),
    ("HTTP/2", f"POST {PATH} HTTP/2.0\r\nHost: x\r\nContent-Length: 0\r\n\r\n".encode(), 505),
    ("header line without colon", raw_post(b"", extra="Bad line\r\n"), 400),
    ("blank before the colon", raw_post(b"", extra="Content-Length : 0\r\n"), 400),
    ("folded header line", raw_post(b"", extra="X-A: 1\r\n  2\r\n"), 400),
    ("too many header fields", raw_post(b"", extra="X-A: 1\r\n" * 101), 431),
    ("header line too long", raw_post(b"", extra="X-A: " + "a" * 70000 + "\r\n"), 431),
    ("conflicting Content-Length", raw_post(b"", extra="Content-Length: 5\r\n"), 400),
]


@pytest.mark.parametrize("version,connection,stays_open", [
    ("HTTP/1.1", "", True), ("HTTP/1.1", "connection: Close\r\n", False),
    ("HTTP/1.0", "", False), ("HTTP/1.0", "CONNECTION: keep-alive\r\n", True),
])
def test_head_is_read_in_any_case_and_the_connection_kept_as_asked(service, version, connection,
                                                                   stays_open):
    body = form(GOOD_TRADE)
    data = (f"POST {PATH} {version}\r\nhOST: x\r\ncontent-type:{FORM}\r\n"
            f"CONTENT-LENGTH:   {len(body)}  \r\n{connection}\r\n").encode() + body
    with socket.create_connection((service.host, service.port), timeout=10) as sock:
        reader = sock.makefile("rb")
        status, headers, _ = exchange(sock, data, reader)
        assert status == 200
        assert ("connection" not in headers) == stays_open
        if stays_open:
            assert exchange(sock, raw_post(b""), reader)[0] == 200
        else:
            assert reader.read() == b""


@pytest.mark.parametrize("data,expected", [(d, s) for _, d, s in BAD_REQUESTS],
                         ids=[n for n, _, _ in BAD_REQUESTS])
def test_bad_request_is_refused_and_nothing_stored(service, data, expected):
    before = snapshot(service)
    with socket.create_connection((service.host, service.port), timeout=10) as sock:
        status, headers, body = exchange(sock, data)
    assert status == expected
    assert int(headers["content-length"]) == len(body) > 0
    if expected == 405:
        assert headers["allow"] == "POST"
    assert snapshot(service) == before
    assert post(service, b"")[0] == 200  # and the service goes on serving


def test_refused_request_keeps_the_connection_when_its_body_was_framed(service):
    with socket.create_connection((service.host, service.port), timeout=10) as sock:
        reader = sock.makefile("rb")
        wrong = b"POST /elsewhere HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
        assert exchange(sock, wrong, reader)[0] == 404
        assert exchange(sock, raw_post(form(("trade_feeds", "[]"))), reader)[0] == 400
        assert exchange(sock, raw_post(b""), reader)[0] == 200


@pytest.fixture
def own_db(tmp_path):
    return tmp_path / "kept.sqlite3"


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_data_is_kept_across_stop_and_restart(own_db, sig):
    log = [[1, 2, "2024-01-02 15:00:00", "before", 0]]
    with start_service(own_db) as svc:
        risk = [KIND_CASES["risk_feeds"]]
        assert post(svc, form(("log_feeds", log), ("risk_feeds", risk)))[0] == 200
        assert post(svc, b"", content_type=None)[0] == 200
        # An idle keep-alive connection must not hold the stop up.
        idle = http.client.HTTPConnection(svc.host, svc.port, timeout=10)
        post(svc, b"", conn=idle)
        os.kill(svc.pid, sig)
        assert svc.wait(5) == 0
        assert svc.stop() == 0  # idempotent
        idle.close()

    with FeedStore(own_db) as store:
        assert store.groups() == 3
        assert store.counts() == {**dict.fromkeys(KINDS, 0), "log_feeds": 1, "risk_feeds": 1}
        assert canon(store.rows("risk_feeds")) == canon([tuple(KIND_CASES["risk_feeds"])])

    with start_service(own_db) as svc:
        assert post(svc, form(("log_feeds", [[1, 2, "d", "after", 0]])))[0] == 200
        assert svc.groups() == 4
        assert [r[3] for r in svc.rows("log_feeds")] == ["before", "after"]
        assert [g[0] for g in svc.group_list()] == [1, 2, 3, 4]


def test_sigterm_finishes_the_request_under_way(own_db):
    body = form(("log_feeds", [[1, 2, "d", "x" * 5000, 0]]))
    request = raw_post(body)
    with start_service(own_db) as svc:
        with socket.create_connection((svc.host, svc.port), timeout=10) as sock:
            sock.sendall(request[:len(request) // 2])
            time.sleep(0.2)
            os.kill(svc.pid, signal.SIGTERM)
            time.sleep(0.2)
            status, headers, _ = exchange(sock, request[len(request) // 2:])
        assert status == 200
        assert headers.get("connection") == "close"
        assert svc.wait(10) == 0
    with FeedStore(own_db) as store:
        assert store.counts()["log_feeds"] == 1


def test_start_service_reports_a_service_that_cannot_start(tmp_path):
    with pytest.raises(ServiceError, match="database"):
        start_service(tmp_path / "missing-folder" / "feeds.sqlite3", echo_stderr=False)


def test_reading_a_missing_database_does_not_create_one(tmp_path):
    with pytest.raises(FileNotFoundError):
        FeedStore(tmp_path / "nothing.sqlite3")
    assert not (tmp_path / "nothing.sqlite3").exists()


EMPTY_FIELDS = [None] * 11
STORAGE_CASES = {
    # Mostly empty fields: bound as NULL without a value per field.
    "nulls": ("position_feeds", [[1, 2, "d", "IF1", "CS", 0, 1.5, 2.5, 3.0] + EMPTY_FIELDS
                                 + [0.0, -0.0, None, None]]),
    # The word null inside a string as well as a JSON null.
    "null in a string": ("log_feeds", [[1, None, "d", "null and nullable", 0],
                                       [1, 2, "d", "x", None]]),
    # A boolean word inside a string only: the columns keep the feed.
    "true in a string": ("plot_feeds", [[1, 2, "d", "true story", 1.0]]),
    "no words at all": ("trade_feeds",
                        [[1, 2, "d", "S", 3, "B", "O", "e", 1.5, 100, 2.0, 0, 0.25]]),
}


@pytest.mark.parametrize("kind,feeds", list(STORAGE_CASES.values()), ids=list(STORAGE_CASES))
def test_feeds_come_back_as_sent_whichever_way_they_are_stored(service, kind, feeds):
    status, text = post(service, form((kind, feeds)))
    assert status == 200, text
    gid = service.group_list()[-1][0]
    assert canon(service.rows(kind, gid)) == canon([tuple(f) for f in feeds])
    cols = ", ".join(f'"{n}"' for n in FIELDS[kind])
    with sqlite3.connect(service.db_path) as db:
        stored = db.execute(f"SELECT {cols} FROM {kind} WHERE group_id = ? ORDER BY id",
                            (gid,)).fetchall()
    assert canon(stored) == canon([tuple(f) for f in feeds])


def test_sql_reads_a_list_whose_text_is_rewritten_for_it(service):
    # Words inside strings as well as values, a long integer among digits in strings and long
    # fractions, a lone surrogate: SQL gets the columns' values, `raw` each feed as sent.
    feeds = [[1, 2, "d", "NaN and Infinity", NAN], [1, 2, "d", "x", -INF],
             [1, 2, "d", "12345678901234567890", 0.1234567890123456789],
             [1, 2, "d", "\ud800", 2**64]]
    status, text = post(service, form(("plot_feeds", feeds)))
    assert status == 200, text
    gid = service.group_list()[-1][0]
    assert canon(service.rows("plot_feeds", gid)) == canon([tuple(f) for f in feeds])
    with sqlite3.connect(service.db_path) as db:
        got = db.execute("SELECT series_name, value, raw FROM plot_feeds WHERE group_id = ? "
                         "ORDER BY id", (gid,)).fetchall()
    assert [row[:2] for row in got] == [("NaN and Infinity", None), ("x", -INF),
                                        ("12345678901234567890", 0.1234567890123456789),
                                        ("\\ud800", str(2**64))]
    assert canon([json.loads(row[2]) for row in got]) == canon(feeds)


def older_database(path, raw_column):
    """A feed database of the layout before lists: one table per kind, a row per feed, the
    fields in columns and the feed's JSON text in `raw` where the columns do not keep it."""
    with contextlib.closing(sqlite3.connect(path)) as db, db:
        db.execute("CREATE TABLE feed_groups (id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, "
                   "body_bytes INTEGER NOT NULL, kinds TEXT NOT NULL)")
        for kind, names in FIELDS.items():
            cols = ", ".join(f'"{n}"' for n in names)
            db.execute(f"CREATE TABLE {kind} (id INTEGER PRIMARY KEY, group_id INTEGER NOT NULL "
                       "REFERENCES feed_groups(id), received_at TEXT NOT NULL, "
                       f"{cols}, {raw_column})")
        db.execute("INSERT INTO feed_groups VALUES (1, 'then', 10, 'trade_feeds,risk_feeds')")
        trade = STORAGE_CASES["no words at all"][1][0]
        risk = KIND_CASES["risk_feeds"]
        for kind, feed in (("trade_feeds", trade), ("trade_feeds", trade[:1] + [3] + trade[2:])):
            marks = ", ".join("?" * len(feed))
            db.execute(f"INSERT INTO {kind} VALUES (NULL, 1, 'then', {marks}, ?)",
                       (*feed, json.dumps(feed)))
        columns = [None if isinstance(v, float) and math.isnan(v) else v for v in risk]
        db.execute(f"INSERT INTO risk_feeds VALUES (NULL, 1, 'then', {', '.join('?' * 12)}, ?)",
                   (*columns, json.dumps(risk)))
    return [tuple(trade), tuple(trade[:1] + [3] + trade[2:])], [tuple(risk)]


@pytest.mark.parametrize("raw_column", ["raw TEXT NOT NULL", "raw TEXT"])
def test_an_older_database_is_read_as_it_is_and_takes_feeds_after_its_own(own_db, raw_column):
    old_trades, old_risk = older_database(own_db, raw_column)
    with FeedStore(own_db) as store:
        assert canon(store.rows("trade_feeds")) == canon(old_trades)
        assert canon(store.feeds("trade_feeds", 3)) == canon(old_trades[1:])
        assert canon(store.rows("risk_feeds", 1)) == canon(old_risk)
        assert store.counts() == {**dict.fromkeys(KINDS, 0), "trade_feeds": 2, "risk_feeds": 1}
    with sqlite3.connect(own_db) as db:  # reading changed nothing
        assert db.execute("SELECT type FROM sqlite_master WHERE name = 'trade_feeds'").fetchone() \
            == ("table",)

    new_trade = [1, 2, "d", "S", 2**64, "B", "O", "e", NAN, 100, 2.0, 0, 0.25]
    with start_service(own_db) as svc:
        assert post(svc, form(("trade_feeds", [new_trade])))[0] == 200
        assert canon(svc.rows("trade_feeds")) == canon(old_trades + [tuple(new_trade)])
        assert canon(svc.rows("trade_feeds", 2)) == canon([tuple(new_trade)])
        assert canon(svc.rows("risk_feeds")) == canon(old_risk)
        assert svc.counts()["trade_feeds"] == 3 and svc.groups() == 2
    with FeedStore(own_db) as store:
        assert canon(store.feeds("trade_feeds", 2)) == canon([old_trades[0], tuple(new_trade)])
    # SQL sees the older rows and the new feed in the kind's view, numbered on.
    with sqlite3.connect(own_db) as db:
        got = db.execute('SELECT id, group_id, "order_id", "transaction_cost" FROM trade_feeds '
                         "ORDER BY id").fetchall()
    assert got == [(1, 1, 3, 1.5), (2, 1, 3, 1.5), (3, 2, str(2**64), None)]


@pytest.fixture(params=["sqlite3", "apsw"])
def binding(request, monkeypatch):
    """The library the service's writes bind with: each must store the same."""
    import feedservice.store

    if request.param == "sqlite3":
        monkeypatch.setattr(feedservice.store, "apsw", None)
    elif feedservice.store.apsw is None:
        pytest.skip("apsw is not installed")
    return request.param


def test_each_binding_stores_feeds_as_sent_and_refuses_bad_groups(own_db, binding):
    from feedservice.form import FormError, decode_group

    cases = [(k, [f]) for k, f in KIND_CASES.items()] + list(STORAGE_CASES.values())
    bad = form(GOOD_TRADE, ("log_feeds", [[1, 2, "d", ["t"], 0]]))
    with FeedStore(own_db, create=True) as store:
        for kind, feeds in cases:
            body = form((kind, feeds))
            store.store_group(decode_group(body), len(body))
        with pytest.raises(FormError):
            store.store_group(decode_group(bad), len(bad))
    with FeedStore(own_db) as store:
        assert store.groups() == len(cases)
        got = [store.rows(kind, gid) for gid, (kind, _) in enumerate(cases, 1)]
    assert canon(got) == canon([[tuple(f) for f in feeds] for _, feeds in cases])


@pytest.fixture(params=["python", "orjson"])
def json_reader(request, monkeypatch):
    """The JSON reader the form's decoding tries first: each must decode and refuse the same."""
    import feedservice.form

    if request.param == "python":
        monkeypatch.setattr(feedservice.form, "orjson", None)
    elif feedservice.form.orjson is None:
        pytest.skip("orjson is not installed")
    return request.param


# Integers around 64 bits (orjson reads those past 64 bits as floats), a fraction of 20 digits,
# numbers past a double's range: each list on its own, as one value makes a reader give up.
EDGE_NUMBERS = [("plot_feeds", f'[[7,9,"d","s",{number}]]') for number in (
    "18446744073709551615", "18446744073709551616", "-18446744073709551616",
    "9223372036854775808", "123456789012345678901234567890", "0.12345678901234567890123",
    "1e400", "-1e400", "2e-400", "1E+2", "-0")]


def test_each_json_reader_decodes_and_refuses_alike(json_reader):
    from feedservice.form import FormError, decode_group

    bodies = ([form((kind, [feed])) for kind, feed in KIND_CASES.items()]
              + [form(case) for case in [*STORAGE_CASES.values(), *EDGE_NUMBERS]])
    for body in bodies:
        for _kind, feeds, text, constants, _ in decode_group(body):
            expected = json.loads(text)
            assert canon(feeds) == canon(expected)
            assert constants == sum(isinstance(v, float) and not math.isfinite(v)
                                    for v in expected[0]) - text.count("e400")
    for _, body in BAD_BODIES:
        with pytest.raises(FormError):
            decode_group(body)


def test_two_writers_of_one_database_number_each_kind_on_from_the_other(own_db):
    # Groups alternate between two stores; plot feeds come in the first groups and the last
    # only, far behind the lists stored in between: every kind's feeds are numbered 1, 2, ...
    # without a gap or a number given twice.
    from feedservice.form import decode_group

    first, second = FeedStore(own_db, create=True), FeedStore(own_db, create=True)
    try:
        for n in range(40):
            pairs = [("log_feeds", [[7, 9, "d", f"line {n}", "info"]] * (n % 3 + 1))]
            if n < 5 or n == 39:
                pairs.append(("plot_feeds", [[7, 9, "d", "cash", float(n)]]))
            body = form(*pairs)
            (first if n % 2 else second).store_group(decode_group(body), len(body))
        with sqlite3.connect(own_db) as db:
            for kind in ("log_feeds", "plot_feeds"):
                ids = [i for (i,) in db.execute(f"SELECT id FROM {kind} ORDER BY id")]
                assert ids == list(range(1, len(ids) + 1))
    finally:
        first.close()
        second.close()
