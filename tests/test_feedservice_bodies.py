"""Bodies of any shape: each group is stored as Python's JSON reader reads it, or refused with
400, in time bounded by its size, while other clients are answered."""

import http.client
import json
import math
import socket
import urllib.parse

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from feedservice.testing import start_service

PATH = "/api/v1/feedgroup"
WIDTH = 5  # a log feed: algorithm id, backtest id, datetime, text, tag
ANSWER_TIMEOUT = 30  # long enough for any sound answer on a loaded machine, short of a hang
BLANKS = st.text(alphabet=" \t\r\n", max_size=40)


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    with start_service(tmp_path_factory.mktemp("bodies") / "feeds.sqlite3") as svc:
        yield svc


def request(method, path, body=b""):
    head = (f"{method} {path} HTTP/1.1\r\nHost: x\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n")
    return head.encode("latin-1") + body


def read_answer(sock):
    """(status, body) of the one answer on a connection the service closes after it."""
    reader = sock.makefile("rb")
    status = int(reader.readline().split()[1])
    length = 0
    while (line := reader.readline()) not in (b"\r\n", b""):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return status, reader.read(length)


def post_while_another_is_answered(svc, body):
    """Posts body; before reading its answer, another client asks for the run list and must be
    answered. Returns (status, answer text) of the post."""
    with socket.create_connection((svc.host, svc.port), timeout=ANSWER_TIMEOUT) as poster:
        poster.sendall(request("POST", PATH, body))
        with socket.create_connection((svc.host, svc.port), timeout=ANSWER_TIMEOUT) as other:
            other.sendall(request("GET", "/api/runs"))
            assert read_answer(other)[0] == 200
        status, text = read_answer(poster)
    return status, text.decode()


def group_id(text):
    return int(text.split()[2].rstrip(":"))


def expected_feeds(text):
    """The feeds as json.loads reads the list, or None where the service must refuse it."""
    try:
        feeds = json.loads(text)
    except (ValueError, RecursionError):
        return None
    if type(feeds) is not list or not feeds:
        return None
    for feed in feeds:
        if type(feed) is not list or len(feed) != WIDTH:
            return None
        if any(isinstance(value, (list, dict)) for value in feed):
            return None
    return feeds


def canon(value):
    return json.dumps(value)  # tells NaN, -0.0, 1 and 1.0, True and 1 apart


def strict(value):
    return [None if type(v) is float and not math.isfinite(v) else v for v in value]


# Generated JSON text: blanks wherever JSON allows them, NaN and infinities, long integers,
# strings escaped in every way, now and then a nested value, a wrong width or a cut.

def _string_text(draw, text):
    out = []
    for char in text:
        how = draw(st.sampled_from(["plain", "plain", "u", "short"]))
        if how == "u" or char in '"\\' or ord(char) < 0x20:
            if how == "short" and char in '"\\/\b\f\n\r\t':
                out.append(json.dumps(char)[1:-1] if char != "/" else "\\/")
            else:
                out.append(f"\\u{ord(char):04{draw(st.sampled_from('xX'))}}"
                           if ord(char) < 0x10000 else json.dumps(char)[1:-1])
        else:
            out.append(char)
    return '"' + "".join(out) + '"'


@st.composite
def scalar_text(draw):
    kind = draw(st.sampled_from(["int", "long", "float", "const", "str", "word"]))
    if kind == "int":
        return str(draw(st.integers(-(2**63), 2**63 - 1)))
    if kind == "long":
        return str(draw(st.integers(2**63, 10**40)) * draw(st.sampled_from([1, -1])))
    if kind == "float":
        return repr(draw(st.floats(allow_nan=False, allow_infinity=False)))
    if kind == "const":
        return draw(st.sampled_from(["NaN", "Infinity", "-Infinity", "1e400", "-0.0", "1E+2",
                                         r'"\ud83d"', r'"\ud83d\ude00"', r'"\u0000 \/"']))
    if kind == "word":
        return draw(st.sampled_from(["true", "false", "null"]))
    return _string_text(draw, draw(st.text(max_size=12)))


@st.composite
def value_text(draw, depth=0):
    if depth < 2 and draw(st.integers(0, 15)) == 0:
        items = draw(st.lists(value_text(depth + 1), max_size=3))
        if draw(st.booleans()):
            return "[" + ",".join(items) + "]"
        return "{" + ",".join(f'"k{i}":{v}' for i, v in enumerate(items)) + "}"
    return draw(scalar_text())


def spaced(draw, open_, items, close):
    """A JSON container with blanks drawn around every token."""
    sep = [draw(BLANKS) + "," + draw(BLANKS) for _ in items[1:]]
    body = items[0] if items else ""
    for s, item in zip(sep, items[1:]):
        body += s + item
    return open_ + draw(BLANKS) + body + draw(BLANKS) + close


@st.composite
def group_text(draw, backtest_id):
    feeds = []
    for _ in range(draw(st.integers(1, 4))):
        values = ['"algo"', str(backtest_id)] + [
            draw(value_text()) for _ in range(draw(st.sampled_from([WIDTH - 2] * 8 + [1, 4])))]
        feeds.append(spaced(draw, "[", values, "]"))
    text = draw(BLANKS) + spaced(draw, "[", feeds, "]") + draw(BLANKS)
    if draw(st.integers(0, 9)) == 0:
        text = text[:draw(st.integers(0, len(text) - 1))]
    return text


_backtest_ids = iter(range(1000, 10**9))


@settings(max_examples=150, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(data=st.data())
def test_a_generated_group_is_stored_as_json_reads_it_or_refused(service, data):
    backtest_id = next(_backtest_ids)
    text = data.draw(group_text(backtest_id))
    body = b"log_feeds=" + urllib.parse.quote(text, safe="").encode("ascii")
    expected = expected_feeds(text)
    status, answer = post_while_another_is_answered(service, body)
    if expected is None:
        assert status == 400, (text, answer)
        return
    assert status == 200, (text, answer)
    stored = service.rows("log_feeds", group_id(answer))
    assert [canon(list(f)) for f in stored] == [canon(f) for f in expected]
    # Served by the run's API as strict JSON (NaN and infinities as null), for this run alone.
    conn = http.client.HTTPConnection(service.host, service.port, timeout=ANSWER_TIMEOUT)
    try:
        conn.request("GET", f"/api/runs/{backtest_id}/logs?limit=100")
        served = conn.getresponse()
        assert served.status == 200
        rows = json.loads(served.read())["rows"]
    finally:
        conn.close()
    assert [canon(strict(r)) for r in rows] == [canon(strict(f)) for f in expected]


FEED = '["algo", 7, "2024-01-02 15:00:00", "a line", "info"]'


@pytest.mark.parametrize("text", [
    "[" + " " * 40 + FEED + "]",  # blanks that a nested repetition tried in every split
    "[" + " " * 40 + FEED.replace('"info"', "NaN") + "]",  # ... where the list is rewritten
    "[" + " " * 40 + "[" + " ," * 20000 + "]",  # and with the list never closed
    "[" * 200000 + "]" * 200000,  # nested far past any decoder's depth
    "[" + FEED[:-1] + ', "' + '\\"' * 100000 + "]",  # a string that never ends
    "[" + '"]' * 100000,
    "[" + ",".join([FEED] * 20000) + ",",  # a long list cut at its end
], ids=["blanks", "blanks-nan", "unclosed", "deep", "unended-string", "quotes", "cut"])
def test_a_hostile_body_is_answered_while_others_are(service, text):
    body = b"log_feeds=" + urllib.parse.quote(text, safe="").encode("ascii")
    status, answer = post_while_another_is_answered(service, body)
    expected = expected_feeds(text)
    assert status == (400 if expected is None else 200), answer
    if expected is not None:
        stored = service.rows("log_feeds", group_id(answer))
        assert [canon(list(f)) for f in stored] == [canon(f) for f in expected]
        conn = http.client.HTTPConnection(service.host, service.port, timeout=ANSWER_TIMEOUT)
        try:
            conn.request("GET", "/api/runs/7/logs?limit=5")
            assert conn.getresponse().status == 200
        finally:
            conn.close()
