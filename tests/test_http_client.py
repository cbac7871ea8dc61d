"""The HTTP client against real loopback servers that answer as scripted."""

import dataclasses
import hashlib
import os
import queue
import socket
import threading
import time

import pytest
from hypothesis import given, settings, strategies as st

_HttpClient = pytest.importorskip("kelvane_mod_pro._testhooks").HttpClient

OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


@dataclasses.dataclass
class Request:
    request_line: bytes
    headers: dict  # lower-case names
    body: bytes


class Reader:
    """Reads the client's requests off one server-side connection."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def _more(self):
        data = self.conn.recv(1 << 20)
        self.buffer += data
        return bool(data)

    def head(self):
        while b"\r\n\r\n" not in self.buffer:
            if not self._more():
                return None
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        line, *fields = head.split(b"\r\n")
        headers = {}
        for field in fields:
            name, _, value = field.partition(b":")
            headers[name.strip().lower().decode()] = value.strip().decode()
        return line, headers

    def request(self):
        head = self.head()
        if head is None:
            return None
        length = int(head[1].get("content-length", "0"))
        while len(self.buffer) < length:
            if not self._more():
                return None
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return Request(head[0], head[1], body)


class Server:
    """A loopback listener; each accepted connection is served by `serve(server, conn, index)` in
    a thread of its own."""

    def __init__(self, serve, host="127.0.0.1"):
        self.serve = serve
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.create_server((host, 0), family=family)
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self.authority = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"
        self.url = f"http://{self.authority}/feeds"
        self.accepted = []
        self.requests = []
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            conn.settimeout(None)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.accepted.append(conn)
            t = threading.Thread(target=self._run, args=(conn, len(self.accepted) - 1), daemon=True)
            self.threads.append(t)
            t.start()

    def _run(self, conn, index):
        try:
            self.serve(self, conn, index)
        except OSError:
            pass

    def close(self):
        self.stopping.set()
        for conn in self.accepted:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
        for t in self.threads:
            t.join(5)
        self.listener.close()


@pytest.fixture
def serve():
    servers = []

    def start(handler, **kw):
        servers.append(Server(handler, **kw))
        return servers[-1]

    yield start
    for s in servers:
        s.close()


@pytest.fixture
def client():
    c = _HttpClient()
    yield c
    c.forget_connection()


def answering(*answers, close_after=False):
    """Serves each request with the next of `answers` (the last one repeats); an answer is bytes or
    a list of pieces written one by one."""

    def handler(server, conn, index):
        reader = Reader(conn)
        n = 0
        while (request := reader.request()) is not None:
            server.requests.append(request)
            answer = answers[min(n, len(answers) - 1)]
            n += 1
            for piece in [answer] if isinstance(answer, bytes) else answer:
                conn.sendall(piece)
                if not isinstance(answer, bytes):
                    time.sleep(0.002)
            if close_after:
                conn.close()
                return

    return handler


def never_answering(server, conn, index):
    Reader(conn).request()
    server.stopping.wait()


def post(client, url, body=b"a=1", connect_ms=2000, timeout_ms=5000, **kw):
    return client.post(url, body, connect_ms, timeout_ms, **kw)


def client_socket(server_conn):
    """A duplicate of this process's client socket connected to `server_conn`."""
    peer = server_conn.getpeername()
    for name in os.listdir("/proc/self/fd"):
        try:
            s = socket.socket(fileno=os.dup(int(name)))
        except OSError:
            continue
        try:
            if s.type == socket.SOCK_STREAM and s.getsockname() == peer:
                return s
        except OSError:
            pass
        s.close()
    raise AssertionError("client socket not found")


def test_keeps_one_connection_for_many_posts_with_nodelay(serve, client):
    server = serve(answering(OK))
    for i in range(20):
        assert post(client, server.url, f"n={i}".encode()) == (True, False, 200, "OK", "")
    assert len(server.accepted) == 1
    assert [r.body for r in server.requests] == [f"n={i}".encode() for i in range(20)]
    with client_socket(server.accepted[0]) as s:
        assert s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0


@pytest.mark.parametrize("size", [0, 20 << 20])
def test_request_carries_the_body_and_form_headers(serve, client, size):
    server = serve(answering(OK))
    body = os.urandom(size // 2).hex().encode()
    url = f"http://127.0.0.1:{server.port}/feeds/group?run=7"
    assert post(client, url, body, timeout_ms=30000)[:3] == (True, False, 200)
    (request,) = server.requests
    assert request.request_line == b"POST /feeds/group?run=7 HTTP/1.1"
    assert request.headers["host"] == f"127.0.0.1:{server.port}"
    assert request.headers["content-type"] == "application/x-www-form-urlencoded"
    assert request.headers["content-length"] == str(size)
    assert "expect" not in request.headers
    assert hashlib.sha256(request.body).digest() == hashlib.sha256(body).digest()


CHUNKED = [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"5;ext=1\r\nhello\r\n",
           b"A\r\n0123456789\r\n", b"0\r\nX-Trailer: t\r\n\r\n"]


@pytest.mark.parametrize("answer, status, reason, reused", [
    (OK, 200, "OK", True),
    (CHUNKED, 200, "OK", True),
    ([bytes([b]) for b in b"".join(CHUNKED)], 200, "OK", True),  # one byte per write
    (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "OK", True),
    (b"HTTP/1.1 204 No Content\r\n\r\n", 204, "No Content", True),
    (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx",
     201, "Created", True),
    (b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "OK", True),  # bare LF line ends
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n" + b"x" * 3000000, 200, "OK", True),
    (b"HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\n\r\nbad", 400, "Bad Request", True),
    (b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
     500, "Internal Server Error", True),
    (b"HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n", 503, "", True),
    (b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", 200, "OK", True),
    (b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "OK", False),
    (b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 200, "OK", False),
    # bytes past the answer
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", 200, "OK", False),
])
def test_answer_framings(serve, client, answer, status, reason, reused):
    server = serve(answering(answer))
    for _ in range(2):
        assert post(client, server.url) == (True, False, status, reason, "")
    assert len(server.accepted) == (1 if reused else 2)


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\n\r\nbody up to the end",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nbody up to the end",
])
def test_answer_without_length_runs_to_the_close(serve, client, answer):
    server = serve(answering(answer, close_after=True))
    for _ in range(2):
        assert post(client, server.url)[:3] == (True, False, 200)
    assert len(server.accepted) == 2


def test_connection_close_answer_makes_the_client_close_its_socket(serve, client):
    closed = threading.Event()

    def handler(server, conn, index):
        reader = Reader(conn)
        reader.request()
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
        if reader.request() is None:  # the client's end of the connection went away
            closed.set()

    server = serve(handler)
    assert post(client, server.url)[0]
    assert closed.wait(5)


def closing_on(when):
    """Answers the first request of a connection, then closes it: at once ("idle"), on the next
    request without answering it ("request"), or by resetting it on the next request ("reset")."""

    def handler(server, conn, index):
        reader = Reader(conn)
        server.requests.append(reader.request())
        conn.sendall(OK)
        if when != "idle":
            reader.request()
            if when == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
        conn.close()

    return handler


@pytest.mark.parametrize("when", ["idle", "request", "reset"])
def test_connection_closed_by_the_server_is_reopened_once(serve, client, when):
    server = serve(closing_on(when))
    assert post(client, server.url)[:3] == (True, False, 200)
    if when == "idle":
        deadline = time.monotonic() + 5
        while server.accepted[0].fileno() != -1 and time.monotonic() < deadline:
            time.sleep(0.01)
    assert post(client, server.url)[:3] == (True, False, 200)
    assert len(server.accepted) == 2
    assert len(server.requests) == 2


def test_new_connection_closed_without_answer_fails_without_retrying(serve, client):
    def handler(server, conn, index):
        Reader(conn).request()
        conn.close()

    server = serve(handler)
    ok, aborted, status, _, error = post(client, server.url)
    assert (ok, aborted, status) == (False, False, 0)
    assert f"the connection to 127.0.0.1:{server.port} was closed before any answer" in error
    assert len(server.accepted) == 1


def failing_first(answer):
    """Sends `answer` to the first request and closes; answers every later connection with OK."""

    def handler(server, conn, index):
        if index == 0:
            server.requests.append(Reader(conn).request())
            conn.sendall(answer)
            conn.close()
        else:
            answering(OK)(server, conn, index)

    return handler


@pytest.mark.parametrize("answer, message", [
    (b"hello world\r\n\r\n", "not an HTTP answer: 'hello world??"),
    (b"\x16\x03\x01\x00\xa5", "not an HTTP answer: '?????'"),
    (b"HTTP/1.1 2x0 OK\r\n\r\n", "malformed status line 'HTTP/1.1 2x0 OK'"),
    (b"HTTP/2 200\r\n\r\n", "malformed status line 'HTTP/2 200'"),
    (b"HTTP/3.0 200 OK\r\n\r\n", "unsupported HTTP version 'HTTP/3.0'"),
    (b"HTTP/1.1 200 OK", "closed in the middle of the answer"),
    (b"HTTP/1.1 100 Continue\r\nX: 1\r\n", "closed in the middle of the answer"),
])
def test_answer_without_a_sound_status_line_is_a_clear_error(serve, client, answer, message):
    server = serve(failing_first(answer))
    ok, aborted, status, reason, error = post(client, server.url)
    assert (ok, aborted, status, reason) == (False, False, 0, "")
    assert error.startswith(f"malformed answer from 127.0.0.1:{server.port}: ")
    assert message in error
    assert post(client, server.url)[:3] == (True, False, 200)


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
    b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",
    b"HTTP/1.1 200 OK\r\nX: " + b"y" * 70000 + b"\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
    b"HTTP/1.1 200 OK\r\nContent-Le",
])
def test_sound_status_line_with_broken_framing_gives_its_status(serve, client, answer):
    # The service answered: its status counts, so the request is not sent again, and the client
    # goes on on a new connection.
    server = serve(failing_first(answer))
    assert post(client, server.url) == (True, False, 200, "OK", "")
    assert post(client, server.url) == (True, False, 200, "OK", "")
    assert len(server.accepted) == 2 and server.requests[0] is not None


@pytest.mark.parametrize("url, message", [
    ("https://127.0.0.1:1/feeds", "unsupported URL scheme 'https'"),
    ("HTTPS://127.0.0.1:1/feeds", "unsupported URL scheme 'HTTPS'"),
    ("ftp://127.0.0.1/feeds", "unsupported URL scheme 'ftp'"),
    ("127.0.0.1:8080/feeds", "is not an http:// URL"),
    ("", "is not an http:// URL"),
    ("http://", "has no host"),
    ("http://:8080/feeds", "has no host"),
    ("http://127.0.0.1:0/", "invalid port '0'"),
    ("http://127.0.0.1:65536/", "invalid port '65536'"),
    ("http://127.0.0.1:80a/", "invalid port '80a'"),
    ("http://[::1/feeds", "malformed IPv6 address"),
    ("http://user:secret@127.0.0.1/feeds", "a user name or password in the URL is not supported"),
    ("http://127.0.0.1/feeds x", "contains a space or a control character"),
    ("http://127.0.0.1/feeds\r\nX-Injected: 1", "contains a space or a control character"),
])
def test_url_other_than_plain_http_is_refused(client, url, message):
    ok, aborted, status, _, error = post(client, url)
    assert (ok, aborted, status) == (False, False, 0)
    assert message in error


def test_refused_connection_names_the_peer(client):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    assert post(client, f"http://127.0.0.1:{port}/")[4] == \
        f"could not connect to 127.0.0.1:{port}: Connection refused"


@pytest.fixture
def full_backlog():
    """A listener that never accepts, its backlog filled: connecting to it hangs."""
    listener = socket.create_server(("127.0.0.1", 0), backlog=0)
    fillers = []
    for _ in range(3):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(listener.getsockname())
        fillers.append(s)
    time.sleep(0.05)
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/feeds"
    for s in fillers:
        s.close()
    listener.close()


@pytest.mark.parametrize("connect_ms, timeout_ms, message", [
    (300, 10000, "connecting to 127.0.0.1:{port} timed out after 300 ms"),
    (10000, 300, "timed out after 300 ms while connecting to 127.0.0.1:{port}"),
])
def test_connect_time_out(client, full_backlog, connect_ms, timeout_ms, message):
    port = full_backlog.split(":")[2].split("/")[0]
    result = post(client, full_backlog, connect_ms=connect_ms, timeout_ms=timeout_ms)
    assert result == (False, False, 0, "", message.format(port=port))


def never_reading(server, conn, index):
    server.stopping.wait()


@pytest.mark.parametrize("handler, body, doing", [
    (never_answering, b"a=1", "waiting for the answer from"),
    (never_reading, b"x" * (20 << 20), "sending the request to"),
])
def test_overall_time_out(serve, client, handler, body, doing):
    server = serve(handler)
    result = post(client, server.url, body, timeout_ms=400)
    assert result == (False, False, 0, "",
                      f"timed out after 400 ms while {doing} 127.0.0.1:{server.port}")


@pytest.mark.parametrize("phase", ["connect", "send", "answer"])
def test_abort_check_abandons_the_post(serve, client, full_backlog, phase):
    # The bounds tell an abandoned post from one that ran into its 30 s time-out.
    body = b"a=1"
    if phase == "connect":
        url, doing = full_backlog, "connecting to"
    elif phase == "send":
        server = serve(never_reading)
        url, doing, body = server.url, "sending the request to", b"x" * (20 << 20)
    else:
        server = serve(never_answering)
        url, doing = server.url, "waiting for the answer from"
    t0 = time.monotonic()
    ok, aborted, status, _, error = post(client, url, body, connect_ms=30000, timeout_ms=30000,
                                         abort_after_ms=300)
    elapsed = time.monotonic() - t0
    assert (ok, aborted, status) == (False, True, 0)
    assert error.startswith(f"aborted while {doing} 127.0.0.1:")
    assert 0.3 <= elapsed < 0.3 + 0.2 + 0.3


def test_abort_closes_the_connection_and_the_next_post_opens_one(serve, client):
    def handler(server, conn, index):
        reader = Reader(conn)
        if index == 0:
            reader.request()
            if reader.request() is None:
                server.requests.append("closed")
        else:
            answering(OK)(server, conn, index)

    server = serve(handler)
    assert post(client, server.url, abort_after_ms=200)[:2] == (False, True)
    assert post(client, server.url)[:3] == (True, False, 200)
    assert len(server.accepted) == 2
    deadline = time.monotonic() + 5
    while "closed" not in server.requests and time.monotonic() < deadline:
        time.sleep(0.01)
    assert "closed" in server.requests


def test_forget_connection_closes_only_the_descriptor(serve, client):
    server = serve(answering(OK))
    assert post(client, server.url)[0]
    # What a forked child would share with its parent: the same connection under another fd.
    with client_socket(server.accepted[0]) as parent_copy:
        client.forget_connection()
        parent_copy.sendall(b"POST /feeds HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
        parent_copy.settimeout(5)
        assert parent_copy.recv(100) == OK
    assert post(client, server.url)[0]
    assert len(server.accepted) == 2


def sockets_connecting_to(port):
    """How many of this process's descriptors are sockets still connecting to `port` on loopback."""
    with open("/proc/self/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    syn_sent = {row[9] for row in rows if row[3] == "02" and int(row[2].split(":")[1], 16) == port}
    links = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            links.append(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass
    return sum(link.startswith("socket:[") and link[8:-1] in syn_sent for link in links)


def test_child_forked_while_another_thread_connects_can_close_that_socket(client, full_backlog):
    port = int(full_backlog.split(":")[2].split("/")[0])
    poster = threading.Thread(target=post, args=(client, full_backlog),
                              kwargs=dict(connect_ms=2000, timeout_ms=2000))
    poster.start()
    time.sleep(0.2)
    pid = os.fork()
    if pid == 0:  # the child: only this thread, and the connecting socket inherited
        code = 99
        try:
            before = sockets_connecting_to(port)
            client.forget_connection()
            code = before - sockets_connecting_to(port)
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    poster.join()
    # (The listener's fillers connect too.) The socket of the post is the one that went.
    assert os.waitstatus_to_exitcode(status) == 1


def test_server_answering_before_reading_the_body(serve, client):
    def handler(server, conn, index):
        reader = Reader(conn)
        if index == 0:
            reader.head()
            conn.sendall(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n")
            server.stopping.wait()  # reads no more
        else:
            answering(OK)(server, conn, index)

    server = serve(handler)
    assert (post(client, server.url, b"x" * (20 << 20))
            == (True, False, 413, "Payload Too Large", ""))
    assert post(client, server.url)[:3] == (True, False, 200)
    assert len(server.accepted) == 2  # the connection with a body cut short was not reused


def test_ipv6_literal_host(serve, client):
    try:
        server = serve(answering(OK), host="::1")
    except OSError:
        pytest.skip("no IPv6 loopback")
    assert post(client, server.url)[:3] == (True, False, 200)
    assert server.requests[0].headers["host"] == server.authority


def test_changing_url_changes_connection(serve, client):
    a, b = serve(answering(OK)), serve(answering(OK))
    for url in [a.url, a.url, b.url, b.url + "/other", a.url]:
        assert post(client, url)[:3] == (True, False, 200)
    assert (len(a.accepted), len(b.accepted)) == (2, 1)


def scripted(script, close_after):
    """Answers each request with the next bytes (or list of pieces) taken from the queue
    `script`."""

    def handler(server, conn, index):
        reader = Reader(conn)
        while reader.request() is not None:
            answer = script.get()
            for piece in [answer] if isinstance(answer, bytes) else answer:
                conn.sendall(piece)
            if close_after:
                conn.close()
                return

    return handler


FRAGMENTS = [b"HTTP/1.1 ", b"HTTP/1.0 ", b"200", b"204", b"100", b"1x0", b" OK", b"\r\n", b"\n",
             b"\r\n\r\n", b"Content-Length: ", b"Transfer-Encoding: chunked", b"Connection: close",
             b"0", b"5", b"ff", b";x=y", b":", b" ", b"hello", b"\x00\xff"]


def test_any_answer_gives_a_status_or_a_clear_error():
    script = queue.Queue()
    server = Server(scripted(script, close_after=True))
    client = _HttpClient()

    @settings(max_examples=300, deadline=None)
    @given(st.lists(st.sampled_from(FRAGMENTS) | st.binary(max_size=8), max_size=24).map(b"".join))
    def check(answer):
        script.put(answer)
        ok, aborted, status, reason, error = post(client, server.url)
        assert not aborted
        if ok:
            assert 100 <= status <= 999 and error == ""
        else:
            assert status == 0 and reason == ""
            assert error.startswith((f"malformed answer from {server.authority}: ",
                                     f"the connection to {server.authority} was closed "
                                     "before any answer"))

    try:
        check()
    finally:
        client.forget_connection()
        server.close()


@st.composite
def framed_answers(draw):
    """A well-formed keep-alive answer with its status and reason, cut into pieces."""
    status = draw(st.integers(200, 599).filter(lambda s: s not in (204, 304)))
    reason = draw(st.text(st.characters(min_codepoint=32, max_codepoint=126), max_size=20))
    body = draw(st.binary(max_size=3000))
    if draw(st.booleans()):
        sizes = draw(st.lists(st.integers(1, 700), max_size=6))
        chunks, rest = [], body
        for n in sizes:
            if not rest:
                break
            chunks.append(b"%x\r\n%s\r\n" % (len(rest[:n]), rest[:n]))
            rest = rest[n:]
        if rest:
            chunks.append(b"%X\r\n%s\r\n" % (len(rest), rest))
        framed = b"Transfer-Encoding: chunked\r\n\r\n" + b"".join(chunks) + b"0\r\n\r\n"
    else:
        framed = b"Content-Length: %d\r\n\r\n" % len(body) + body
    raw = b"HTTP/1.1 %d %s\r\n" % (status, reason.encode()) + framed
    cuts = sorted(draw(st.lists(st.integers(0, len(raw)), max_size=8)))
    pieces = [raw[a:b] for a, b in zip([0] + cuts, cuts + [len(raw)]) if raw[a:b]]
    return pieces, status, reason.strip(" ")


def test_well_formed_answers_cut_anywhere_keep_the_connection():
    script = queue.Queue()
    server = Server(scripted(script, close_after=False))
    client = _HttpClient()

    @settings(max_examples=200, deadline=None)
    @given(framed_answers())
    def check(case):
        pieces, status, reason = case
        script.put(pieces)
        assert post(client, server.url) == (True, False, status, reason, "")

    try:
        check()
        assert len(server.accepted) == 1
    finally:
        client.forget_connection()
        server.close()


# ---- Framing as a strict parser that nobody here wrote reads it ---------------------------------

h11 = pytest.importorskip("h11")
_parse_answer = pytest.importorskip("kelvane_mod_pro._testhooks").parse_answer


def h11_read(answer):
    """h11's reading of `answer`, then the end of the connection, as the answer to a POST: status,
    reason, body and keep-alive, or an error."""
    conn = h11.Connection(h11.CLIENT)
    conn.send(h11.Request(method="POST", target="/",
                          headers=[("Host", "x"), ("Content-Length", "0")]))
    conn.send(h11.EndOfMessage())
    response, body, ended = None, b"", False
    try:
        conn.receive_data(answer)
        while True:
            event = conn.next_event()
            if event is h11.NEED_DATA:
                if ended:
                    return {"error": "incomplete"}
                conn.receive_data(b"")
                ended = True
            elif isinstance(event, h11.Response):
                response = event
            elif isinstance(event, h11.Data):
                body += event.data
            elif isinstance(event, h11.EndOfMessage):
                return {"status": response.status_code, "reason": bytes(response.reason),
                        "body": body, "keep_alive": conn.their_state is h11.DONE and not ended}
            elif not isinstance(event, h11.InformationalResponse):
                return {"error": repr(event)}
    except h11.RemoteProtocolError as e:
        return {"error": str(e)}


OTHER_FIELDS = [b"Server: test", b"X-Empty:", b"Date: Sat, 19 Dec 2026 17:00:00 GMT",
                b"X-Text: caf\xc3\xa9 au\tlait", b"Connection: close", b"Connection: keep-alive",
                b"Content-Type: text/plain; charset=utf-8"]
INTERIM = [b"HTTP/1.1 100 Continue\r\n\r\n", b"HTTP/1.1 102 Processing\n\n",
           b"HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"]
# Faults, each on the head's field lines (a list of bytes).
CTL = bytes([*range(1, 9), *range(11, 13), *range(14, 32), 127])


def _space_before_colon(fields, draw):
    i = draw(st.integers(0, len(fields) - 1))
    fields[i] = fields[i].replace(b":", b" :", 1)


def _fold(fields, draw):
    i = draw(st.integers(0, len(fields) - 1))
    name, _, value = fields[i].partition(b":")
    fields[i] = name + b":" + draw(st.sampled_from([b"\r\n ", b"\r\n\t", b"\n  "])) + value.strip()


def _two_numbers(fields, draw):
    fields.append(b"Content-Length: %d %d" % (draw(st.integers(0, 9)), draw(st.integers(0, 9))))


def _conflicting_length(fields, draw):
    fields.append(b"Content-Length: %d" % draw(st.integers(0, 99)))


def _control_byte(fields, draw):
    i = draw(st.integers(0, len(fields) - 1))
    at = draw(st.integers(fields[i].index(b":") + 1, len(fields[i])))
    fields[i] = fields[i][:at] + bytes([draw(st.sampled_from(CTL))]) + fields[i][at:]


def _leading_fold(fields, draw):
    fields.insert(0, b" X-Folded: 1")


def _bad_name(fields, draw):
    fields.append(draw(st.sampled_from([b"X Y: 1", b": 1", b"X(Y): 1", b"no colon"])))


def _coding_and_length(fields, draw):
    fields.append(b"Content-Length: 7")


FAULTS = [_space_before_colon, _fold, _two_numbers, _conflicting_length, _control_byte,
          _leading_fold, _bad_name, _coding_and_length]


@st.composite
def chunked_body(draw, body):
    out, rest = b"", body
    while rest:
        n = draw(st.integers(1, max(1, len(rest))))
        width = draw(st.integers(1, 20))
        ext = draw(st.sampled_from([b"", b";a=1", b";a", b';q="x y"']))
        out += b"%0*x%s\r\n%s\r\n" % (width, n, ext, rest[:n])
        rest = rest[n:]
    trailer = draw(st.sampled_from([b"", b"X-Trailer: t\r\n"]))
    return out + b"0" * draw(st.integers(1, 20)) + b"\r\n" + trailer + b"\r\n"


@st.composite
def answers(draw):
    """An answer to a POST, sometimes with a fault in its framing; and which of this client's
    known departures from h11 (each RFC 9112's reading) may show on it."""
    version = draw(st.sampled_from([b"1.1", b"1.1", b"1.0"]))
    status = draw(st.sampled_from([200, 201, 204, 304, 400, 500, 101]) | st.integers(200, 599))
    reason = draw(st.sampled_from([b" OK", b"", b" ", b" Not Found", b" a\tb c "]))
    framing = draw(st.sampled_from(["length", "chunked", "close"]))
    body = draw(st.binary(max_size=40)) if status not in (204, 304, 101) else b""
    fields = draw(st.lists(st.sampled_from(OTHER_FIELDS), max_size=3))
    if framing == "length":
        fields.insert(draw(st.integers(0, len(fields))),
                      b"Content-Length: %0*d" % (draw(st.integers(1, 20)), len(body)))
    elif framing == "chunked":
        coding = draw(st.sampled_from([b"chunked", b"Chunked", b" chunked "]))
        fields.insert(draw(st.integers(0, len(fields))), b"Transfer-Encoding:" + coding)
    if not fields:
        fields.append(b"Server: test")
    fault = draw(st.sampled_from([None, None, None] + FAULTS))
    if fault:
        fault(fields, draw)
    end = draw(st.sampled_from([b"\r\n", b"\n"]))
    head = b"HTTP/%s %d%s" % (version, status, reason) + end + b"".join(f + end for f in fields)
    payload = body
    if framing == "chunked" and status not in (204, 304, 101):
        payload = draw(chunked_body(body))
    answer = b"".join(draw(st.lists(st.sampled_from(INTERIM), max_size=2))) + head + end + payload
    if draw(st.integers(0, 5)) == 0:  # the connection ends in the middle
        answer = answer[:draw(st.integers(0, len(answer)))]
    cuts = sorted(draw(st.lists(st.integers(0, len(answer)), max_size=5)))
    departures = set()
    if fault is _control_byte:
        departures.add("control byte")  # h11 takes most control bytes; RFC 9110 calls them invalid
    has_length = any(f.lower().startswith(b"content-length") for f in fields)
    if framing == "chunked" and status not in (204, 304, 101) and (has_length or version == b"1.0"):
        # RFC 9112 6.1 and 6.3: such an answer is read once, and the connection closed
        departures.add("coding and length" if version == b"1.1" else "HTTP/1.0 coding")
    if version == b"1.0" and any(b"keep-alive" in f for f in fields):
        departures.add("HTTP/1.0 keep-alive")  # RFC 9112 C.2.2 keeps it; h11 never does
    return answer, cuts, departures


@settings(max_examples=1500, deadline=None)
@given(answers())
def test_answers_read_as_h11_reads_them(case):
    answer, cuts, departures = case
    ours = _parse_answer(answer, cuts)
    assert ours == _parse_answer(answer), "the pieces it came in changed the reading"
    theirs = h11_read(answer)
    clean = not ours["error"] and not ours["framing_error"]
    if "error" in theirs:
        # What h11 calls malformed is never taken as well-framed: no status, or the status with
        # the connection closed.
        assert not clean, (theirs, ours)
        return
    if not clean:
        assert ours["status"] == theirs["status"] and not ours["keep_alive"]
        assert departures & {"control byte", "HTTP/1.0 coding"}, (theirs, ours)
        return
    keep_alive = theirs["keep_alive"]
    if "coding and length" in departures:
        keep_alive = False
    if "HTTP/1.0 keep-alive" in departures:
        keep_alive = ours["keep_alive"]
    assert (ours["status"], ours["reason"], ours["body"], ours["keep_alive"]) == \
        (theirs["status"], theirs["reason"], theirs["body"], keep_alive)


# ---- Framing faults through the client, on a connection the server keeps open -------------------

@pytest.mark.parametrize("answer, reused", [
    # Read as RFC 9112 reads them, and the connection kept.
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000002\r\nok\r\n0\r\n\r\n",
     True),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 00000000000000000002\r\n\r\nok", True),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", True),
    # Framing not well-formed: the status at once, and the connection closed.
    (b"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", False),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2 3\r\n\r\nok", False),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\x00\r\n\r\nok", False),
    (b"HTTP/1.1 200 OK\r\nX-Id: \x1b[2J\r\nContent-Length: 2\r\n\r\nok", False),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, x\r\n\r\n2\r\nok\r\n0\r\n\r\n", False),
])
def test_framing_is_read_strictly_and_at_once(serve, client, answer, reused):
    server = serve(answering(answer))
    for _ in range(2):
        t0 = time.monotonic()
        assert post(client, server.url, timeout_ms=10000) == (True, False, 200, "OK", "")
        assert time.monotonic() - t0 < 5  # not waiting for an end that the server never makes
    assert len(server.accepted) == (1 if reused else 2)


# ---- Interim answers while the body is still being sent -----------------------------------------

def continuing(interim_after, final=OK):
    """Sends `interim` answers once `interim_after` bytes of the body have arrived (and more after
    it all arrived), then the final answer."""

    def handler(server, conn, index):
        reader = Reader(conn)
        line, headers = reader.head()
        length = int(headers["content-length"])
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        while len(reader.buffer) < min(interim_after, length):
            reader._more()
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n")
        while len(reader.buffer) < length:
            if not reader._more():
                return
        server.requests.append(Request(line, headers, reader.buffer[:length]))
        reader.buffer = reader.buffer[length:]
        conn.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + final)
        answering(OK)(server, conn, index)

    return handler


def test_interim_answers_during_a_large_body_do_not_stop_it(serve, client):
    server = serve(continuing(interim_after=1 << 20))
    body = os.urandom(4 << 20).hex().encode()  # 8 MB: far more than the socket buffers hold
    assert post(client, server.url, body, timeout_ms=20000) == (True, False, 200, "OK", "")
    assert hashlib.sha256(server.requests[0].body).digest() == hashlib.sha256(body).digest()
    assert post(client, server.url)[:3] == (True, False, 200)
    assert len(server.accepted) == 1


def test_final_answer_during_the_body_is_the_answer(serve, client):
    def handler(server, conn, index):
        reader = Reader(conn)
        if index == 0:
            reader.head()
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            time.sleep(0.1)
            conn.sendall(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n")
            server.stopping.wait()
        else:
            answering(OK)(server, conn, index)

    server = serve(handler)
    assert (post(client, server.url, b"x" * (20 << 20), timeout_ms=20000)
            == (True, False, 413, "Payload Too Large", ""))
    assert post(client, server.url)[:3] == (True, False, 200)
    assert len(server.accepted) == 2


# ---- The same request again on a fresh connection -----------------------------------------------

def test_post_again_on_a_fresh_connection_keeps_the_idempotency_key(serve, client):
    def handler(server, conn, index):  # answers one request, then closes on the next one
        reader = Reader(conn)
        server.requests.append(reader.request())
        conn.sendall(OK)
        server.requests.append(reader.request())
        conn.close()

    server = serve(handler)
    key = "0123456789abcdef0123456789abcdef"
    assert post(client, server.url, b"a=1", idempotency_key="first")[:3] == (True, False, 200)
    assert post(client, server.url, b"a=2", idempotency_key=key)[:3] == (True, False, 200)
    first, again = server.requests[1], server.requests[2]
    assert (first.headers["idempotency-key"], again.headers["idempotency-key"]) == (key, key)
    assert first.request_line == again.request_line and first.body == again.body == b"a=2"


# ---- Name lookup inside the post's limits -------------------------------------------------------

_hooks = pytest.importorskip("kelvane_mod_pro._testhooks")


def localhost_url(server):
    return f"http://localhost:{server.port}/feeds"


def test_host_name_is_looked_up(serve, client):
    server = serve(answering(OK))
    assert post(client, localhost_url(server)) == (True, False, 200, "OK", "")
    assert server.requests[0].headers["host"] == f"localhost:{server.port}"


def test_numeric_address_never_waits_for_the_resolver(serve):
    server = serve(answering(OK))
    slow = _HttpClient(resolve_delay_ms=5000)
    before = _hooks.resolver_calls()
    t0 = time.monotonic()
    assert post(slow, server.url, connect_ms=1000, timeout_ms=2000)[:3] == (True, False, 200)
    assert time.monotonic() - t0 < 1
    assert _hooks.resolver_calls() == before


@pytest.mark.parametrize("connect_ms, timeout_ms, message", [
    (1000, 2000, "looking up the host name 'localhost' timed out after 1000 ms"),
    (3000, 1000, "timed out after 1000 ms while looking up the host name 'localhost'"),
])
def test_slow_lookup_is_held_to_the_time_limits(serve, connect_ms, timeout_ms, message):
    server = serve(answering(OK))
    slow = _HttpClient(resolve_delay_ms=8000)
    t0 = time.monotonic()
    result = post(slow, localhost_url(server), connect_ms=connect_ms, timeout_ms=timeout_ms)
    elapsed = time.monotonic() - t0
    assert result == (False, False, 0, "", message)
    # (The resolver would take 8 s.)
    assert min(connect_ms, timeout_ms) / 1000 <= elapsed < min(connect_ms, timeout_ms) / 1000 + 0.7


def test_abort_during_the_lookup(serve):
    server = serve(answering(OK))
    slow = _HttpClient(resolve_delay_ms=8000)
    t0 = time.monotonic()
    ok, aborted, _, _, error = post(slow, localhost_url(server), connect_ms=30000,
                                    timeout_ms=30000, abort_after_ms=200)
    assert (ok, aborted) == (False, True)
    assert error == "aborted while looking up the host name 'localhost'"
    assert time.monotonic() - t0 < 0.2 + 0.1 + 0.4  # the abort check is asked every 100 ms


def test_post_after_a_given_up_lookup_waits_for_that_one(serve):
    server = serve(answering(OK))
    slow = _HttpClient(resolve_delay_ms=700)
    before = _hooks.resolver_calls()
    assert post(slow, localhost_url(server), connect_ms=200)[4].startswith("looking up")
    assert post(slow, localhost_url(server), connect_ms=2000)[:3] == (True, False, 200)
    assert _hooks.resolver_calls() == before + 1


def test_child_forked_during_a_lookup_looks_up_on_its_own(serve):
    server = serve(answering(OK))
    slow = _HttpClient(resolve_delay_ms=1500)
    poster = threading.Thread(target=post, args=(slow, localhost_url(server)),
                              kwargs=dict(connect_ms=5000, timeout_ms=5000))
    poster.start()
    time.sleep(0.3)
    pid = os.fork()
    if pid == 0:  # the lookup's helper thread is not in this process: it would never finish
        code = 99
        try:
            slow.forget_connection()
            ok = post(slow, localhost_url(server), connect_ms=3000, timeout_ms=4000)[0]
            code = 0 if ok else 1
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    poster.join()
    assert os.waitstatus_to_exitcode(status) == 0
