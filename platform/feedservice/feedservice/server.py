"""HTTP/1.1 feed service: accepts feed groups at /api/v1/feedgroup and stores them in SQLite;
the read-only pages of the runs and their JSON API answer on the same port (web.py).

One thread serves the connections' feed posts from a selector (non-blocking sockets, each
request parsed from what the connection sent, each answer in one write), so that many clients
posting at once cost no hand-offs of the interpreter lock. Any other request (the pages, and any
request that is malformed, expects 100-continue or carries a refused key) moves its connection,
with what was read of it, to a thread of the standard library's threading HTTP server, which
answers it and the connection's later requests. Connections are kept alive between requests; feed
groups are stored one at a time, each in one transaction, and answered once committed. A stop
signal lets the requests under way finish before the database is closed.

What an answer promises: a group answered 200 is committed. A crash of the service (or its
SIGKILL) loses nothing that was answered. The database is in WAL mode with synchronous=NORMAL:
commits are not synced one by one, the WAL is synced when it is checkpointed (tried every half
second), so a power loss or a crash of the machine may lose the groups answered in the moments
before it, and leaves the database sound. A body is decoded and checked in time and memory
bounded by its size (no regular expression that backtracks over it), so no body holds up the
other clients.

A service started with `--owner-fd` (as feedservice.testing.start_service, the sweep and the
benches start it) stops as a stop signal stops it once the other end of that pipe is closed:
it ends with the process that started it, however that process ends.

With `--workers N` (N > 1) the service is N processes that accept connections on one listening
socket, which this process opens and hands down: decoding and answering run side by side, and
the workers store one at a time, taking turns by a lock file beside the database (a group's key
is looked up in the transaction that stores the group, so a key posted to two workers at once is
stored once). This process only
waits, and stops the workers when it is stopped or when one of them ends.
"""

import argparse
import contextlib
import fcntl
import http.server
import io
import os
import re
import selectors
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import traceback

from . import run_ends, settings
from .form import FormError, decode_group
from .store import DATABASE_ERRORS, FeedStore, list_rows
from .web import LIVE_SECONDS, Web, claims

PATH = "/api/v1/feedgroup"
DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 10300
DEFAULT_MAX_BODY = 64 * 1024 * 1024
STOP_GRACE = 10.0
_READY = "feed service listening on "  # the first line out, then the URL
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

_FORM_TYPE = "application/x-www-form-urlencoded"
_KEY_FIELD = "Idempotency-Key"
_MAX_KEY = 255
_MAX_LINE = 65536
_MAX_FIELDS = 100
_VERSION = re.compile(r"HTTP/([0-9]{1,10})\.([0-9]{1,10})")
_HEAD_END = (b"\r\n", b"\n")
_REASONS = {code.value: code.phrase for code in http.HTTPStatus}


class _WritersLock:
    """One writer at a time among the processes that store into one database: a lock on a file
    beside it that the kernel hands over at once. SQLite's own wait for its write lock sleeps
    between tries (a millisecond, then longer), which with several workers takes more time than
    the storing."""

    def __init__(self, path):
        self._fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)

    def __enter__(self):
        fcntl.flock(self._fd, fcntl.LOCK_EX)

    def __exit__(self, *exc):
        fcntl.flock(self._fd, fcntl.LOCK_UN)

    def close(self):
        os.close(self._fd)


class Service:
    """What the service answers, apart from HTTP: decoding and storing a feed group."""

    def __init__(self, store, max_body=DEFAULT_MAX_BODY, writers_lock=None):
        """`writers_lock`: the path of the lock that a worker shares with the other workers."""
        self.store = store
        self.max_body = max_body
        self.lock = threading.Lock()
        self.writers = _WritersLock(writers_lock) if writers_lock else contextlib.nullcontext()

    def store_body(self, content_type, body, key=None, run_end=None):
        """Returns (status, text) for the body of a POST to the feed-group resource, posted
        under the group's `key` (its Idempotency-Key) or none, telling `run_end` (a RunEnd) or
        none."""
        if body and (content_type is None
                     or content_type.split(";", 1)[0].strip().lower() != _FORM_TYPE):
            return 415, f"Content-Type must be {_FORM_TYPE}\n"
        try:
            lists = list_rows(decode_group(body))  # made before the writers take turns
            with self.lock, self.writers:
                stored = self.store.store_lists(lists, len(body), key, run_end)
        except FormError as exc:
            return 400, f"{exc}\n"
        except Exception:
            traceback.print_exc(file=sys.stderr)
            sys.stderr.flush()
            return 500, "could not store the feed group\n"
        if stored.repeated:
            return 200, f"group {stored.group_id} holds this key already: nothing stored\n"
        return 200, f"stored group {stored.group_id}: {stored.feeds} feeds\n"


class _Head:
    """A request's header fields by name, in any case (what the handler reads of a Message)."""

    __slots__ = ("_fields", "defects")

    def __init__(self):
        self._fields = {}
        self.defects = []  # why a line is not a header field, for a 400

    def add(self, name, value):
        self._fields.setdefault(name.lower(), []).append(value)

    def get(self, name, default=None):
        values = self._fields.get(name.lower())
        return values[0] if values else default

    def get_all(self, name):
        return self._fields.get(name.lower())

    def __contains__(self, name):
        return name.lower() in self._fields


def _field(head, line):
    """Adds a header line's field to head, or a defect when the line is none."""
    name, colon, value = line.partition(b":")
    if not colon or not name or name[-1:] in b" \t" or name[:1] in b" \t":
        # No colon, no name, blanks around the name, or an obsolete folded line.
        head.defects.append(line[:80])
        return
    head.add(name.decode("latin-1"), value.strip(b" \t\r\n").decode("latin-1"))


def _group_key(head):
    """(the group's Idempotency-Key or None, why it is refused or None)."""
    values = head.get_all(_KEY_FIELD)
    if not values:
        return None, None
    if len(set(values)) > 1:
        return None, f"conflicting {_KEY_FIELD} headers\n"
    key = values[0]
    if not (0 < len(key) <= _MAX_KEY and key.isascii() and key.isprintable()
            and key[0] != " " and key[-1] != " "):  # printable ASCII, no blank at an end
        return None, (f"{_KEY_FIELD} must be 1 to {_MAX_KEY} printable ASCII characters "
                      "without blanks at either end\n")
    return key, None


def _run_end(head):
    """(the RunEnd that the group tells or None, why it is refused or None)."""
    values = head.get_all(run_ends.FIELD)
    if not values:
        return None, None
    if len(set(values)) > 1:
        return None, f"conflicting {run_ends.FIELD} headers\n"
    try:
        return run_ends.parse_run_end(values[0]), None
    except ValueError as exc:
        return None, f"{exc}\n"


def _answer_bytes(status, text, close):
    """An answer's head and body, as the handler writes them."""
    body = text.encode("utf-8")
    lines = [f"HTTP/1.1 {status} {_REASONS.get(status, '')}",
             "Content-Type: text/plain; charset=utf-8", f"Content-Length: {len(body)}"]
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kelvane-feedservice"
    sys_version = ""
    disable_nagle_algorithm = True

    # Connection bookkeeping, for a stop that waits for requests under way only.

    def setup(self):
        super().setup()
        read = self.server.handed_over.pop(self.connection, b"")
        if read:  # what the connection loop read of this connection before handing it over
            self.rfile = io.BufferedReader(_ReadFirst(read, self.connection))
        self.busy = False
        self.doomed = False
        self.server.track(self)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.untrack(self)

    def handle_one_request(self):
        # Wait for the first byte of the next request while idle, so that a stop can tell this
        # connection from one whose request is under way.
        try:
            if not self.rfile.peek(1):
                self.close_connection = True
                return
        except OSError:
            self.close_connection = True
            return
        if not self.server.mark_busy(self):
            self.close_connection = True
            return
        try:
            super().handle_one_request()
        finally:
            if self.server.mark_idle(self):
                self.close_connection = True

    # The request's head, read with a few string operations: the standard library hands header
    # lines to the email package's parser, which costs more than all the rest of the head.

    def parse_request(self):
        self.command = None
        self.request_version = self.default_request_version
        self.close_connection = True
        self.requestline = line = str(self.raw_requestline, "iso-8859-1").rstrip("\r\n")
        words = line.split()
        if not words:
            return False
        if len(words) != 3:
            self.send_error(400, f"bad request line ({line[:100]!r})")
            return False
        command, path, version = words
        match = _VERSION.fullmatch(version)
        if match is None:
            self.send_error(400, f"bad request version ({version[:40]!r})")
            return False
        number = int(match[1]), int(match[2])
        if number >= (2, 0):
            self.send_error(505, f"HTTP version {version[5:]} not supported")
            return False
        self.command, self.path, self.request_version = command, path, version
        self.close_connection = number < (1, 1)
        head = self._read_head()
        if head is None:
            return False
        self.headers = head
        connection = head.get("Connection", "").lower()
        if connection == "close":
            self.close_connection = True
        elif connection == "keep-alive":
            self.close_connection = False
        return True

    def _read_head(self):
        """The header fields up to the blank line, or None after answering (or when the client
        went away within the head)."""
        head = _Head()
        readline = self.rfile.readline
        for _ in range(_MAX_FIELDS + 1):
            line = readline(_MAX_LINE + 1)
            if len(line) > _MAX_LINE:
                self.send_error(431, "header line too long")
                return None
            if line in _HEAD_END:
                return head
            if not line:
                self.close_connection = True
                return None
            _field(head, line)
        self.send_error(431, f"more than {_MAX_FIELDS} header fields")
        return None

    # Answers

    def log_message(self, format, *args):
        pass  # one line per request would drown the service's own output

    def send_error(self, code, message=None, explain=None):
        # The standard library's error page, as plain text with its length, and the connection
        # closed: what follows a malformed head cannot be framed.
        self.close_connection = True
        self._answer(code, f"{message or _REASONS.get(code, 'error')}\n", close=True)

    def _answer(self, status, text, close=False, extra=()):
        close = close or self.close_connection or self.server.stopping
        self.close_connection = close
        body = text.encode("utf-8")
        lines = [f"HTTP/1.1 {status} {_REASONS.get(status, '')}",
                 "Content-Type: text/plain; charset=utf-8", f"Content-Length: {len(body)}",
                 *extra]
        if close:
            lines.append("Connection: close")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if self.command == "HEAD":
            body = b""
        # Head and body leave in one write.
        self.wfile.write(head + body)

    def _content_length(self):
        """The framed body length, or None after answering a request whose body cannot be read."""
        if self.headers.defects:
            self.send_error(400, "malformed header line")
            return None
        if "Transfer-Encoding" in self.headers:
            self.send_error(411, "Content-Length required (no Transfer-Encoding)")
            return None
        values = self.headers.get_all("Content-Length") or []
        if len(set(v.strip() for v in values)) > 1:
            self.send_error(400, "conflicting Content-Length headers")
            return None
        if not values:
            if self.command == "POST":
                self.send_error(411, "Content-Length required")
                return None
            return 0
        value = values[0].strip()
        if not (value.isascii() and value.isdigit()):
            self.send_error(400, "bad Content-Length")
            return None
        return int(value)

    def _refusal(self, length):
        """(status, text, close, extra headers) decided from the head alone, or None."""
        path = self.path
        if path.startswith(("http://", "https://")):
            path = "/" + path.split("/", 3)[3] if path.count("/") >= 3 else "/"
        path = path.split("?", 1)[0]
        if path != PATH:
            return 404, f"no such resource: {path[:200]}\n", False, ()
        if self.command != "POST":
            return (405, f"method {self.command[:20]} not allowed (POST only)\n", False,
                    ("Allow: POST",))
        if length > self.server.service.max_body:
            return (413, f"body of {length} bytes exceeds the limit of "
                    f"{self.server.service.max_body}\n", True, ())
        return None

    def handle_expect_100(self):
        # Decided in _serve once the head is checked: a refused request gets its answer, not 100.
        return True

    def _serve(self):
        length = self._content_length()
        if length is None:
            return
        if claims(self.path, PATH):  # the read-only pages and their API
            self.server.web.serve(self, length)
            return
        refusal = self._refusal(length)
        expects = self.headers.get("Expect", "").lower() == "100-continue"
        if refusal is not None:
            status, text, close, extra = refusal
            # A body past the limit is not read just to be thrown away: the connection closes.
            if close or expects or length > self.server.service.max_body:
                self._answer(status, text, close=True, extra=extra)
                return
            if self._read_body(length) is not None:
                self._answer(status, text, extra=extra)
            return
        key, bad_key = self._group_key()
        run_end, bad_end = self._run_end()
        bad_key = bad_key or bad_end
        if bad_key:
            if expects:  # the body is not asked for, so the connection cannot be kept
                self._answer(400, bad_key, close=True)
            elif self._read_body(length) is not None:
                self._answer(400, bad_key)
            return
        if expects and length:
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = self._read_body(length)
        if body is None:
            return
        status, text = self.server.service.store_body(self.headers.get("Content-Type"), body,
                                                      key, run_end)
        self._answer(status, text)

    def _group_key(self):
        return _group_key(self.headers)

    def _run_end(self):
        return _run_end(self.headers)

    def _read_body(self, length):
        body = self.rfile.read(length) if length else b""
        if len(body) != length:
            self.close_connection = True
            return None
        return body

    do_POST = do_GET = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = _serve

    def __getattr__(self, name):
        # Any other method reaches the same checks (and its 405).
        if name.startswith("do_"):
            return self._serve
        raise AttributeError(name)


class _ReadFirst(io.RawIOBase):
    """A connection's bytes: those read before, then the socket's."""

    def __init__(self, first, sock):
        super().__init__()
        self._first = memoryview(first)
        self._sock = sock

    def readable(self):
        return True

    def readinto(self, buffer):
        if self._first:
            n = min(len(buffer), len(self._first))
            buffer[:n] = self._first[:n]
            self._first = self._first[n:]
            return n
        return self._sock.recv_into(buffer)


# The request line of a feed post that the connection loop answers itself.
_POST_LINE = f"POST {PATH} HTTP/1.1\r\n".encode("ascii")
_RECEIVE = 256 * 1024


class _Connection:
    """A connection served by the loop: what it has sent of its next request, what is left to
    send of the answers, and whether it closes once that is sent."""

    __slots__ = ("sock", "address", "inbox", "outbox", "closing", "post", "scanned")

    def __init__(self, sock, address):
        self.sock = sock
        self.address = address
        self.inbox = bytearray()
        self.outbox = b""
        self.closing = False
        self.post = None  # the head of the next request, read, while its body comes
        self.scanned = 0  # bytes of the inbox looked at for the end of the next head

    def next_post(self, max_body):
        """The complete feed post at the start of the inbox, None while it is incomplete, False
        when the request is not one that the loop answers."""
        post = self.post
        if post is None:
            post = _FeedPost.read_head(self.inbox, max_body, self.scanned)
            if not post:
                self.scanned = len(self.inbox)
                return post
            self.post = post
        if len(self.inbox) < post.size:
            return None
        self.post, self.scanned = None, 0
        return post

    @property
    def busy(self):
        return bool(self.inbox or self.outbox)


class _FeedPost:
    """A complete feed post at the start of a connection's inbox, or why the loop cannot answer
    it itself (the request then goes to a handler thread, which answers all else)."""

    __slots__ = ("size", "content_type", "body_at", "key", "run_end", "close")

    @classmethod
    def read_head(cls, inbox, max_body, scanned):
        """A _FeedPost of the head at the start of inbox; None while the head is incomplete (its
        first `scanned` bytes were looked at before, so that a head sent a byte at a time is
        still read in linear time); False to hand the request over."""
        if not inbox.startswith(_POST_LINE):
            return None if _POST_LINE.startswith(inbox) else False
        end = inbox.find(b"\r\n\r\n", max(0, scanned - 3))
        if end < 0:
            # A head past the limit, or with a bare line feed, is the handler's to answer.
            new = inbox[max(0, scanned - 1):]
            line_feeds = new.count(b"\n") - new.startswith(b"\n")  # that one was looked at
            if len(inbox) > _MAX_LINE or line_feeds != new.count(b"\r\n"):
                return False
            return None
        lines = bytes(inbox[len(_POST_LINE):end]).split(b"\r\n") if end > len(_POST_LINE) \
            else []
        if len(lines) > _MAX_FIELDS:
            return False
        head = _Head()
        for line in lines:
            if b"\n" in line or len(line) > _MAX_LINE:
                return False
            _field(head, line)
        if head.defects or "Transfer-Encoding" in head or "Expect" in head:
            return False
        lengths = head.get_all("Content-Length") or ()
        if len(lengths) != 1 or not (lengths[0].isascii() and lengths[0].isdigit()):
            return False
        length = int(lengths[0])
        key, bad_key = _group_key(head)
        run_end, bad_end = _run_end(head)
        if length > max_body or bad_key or bad_end:
            return False
        post = cls()
        post.body_at, post.size = end + 4, end + 4 + length
        post.content_type, post.key, post.run_end = head.get("Content-Type"), key, run_end
        post.close = head.get("Connection", "").lower() == "close"
        return post


class Server(http.server.ThreadingHTTPServer):
    """The feed service on (host, port), storing into db_path; serve_forever() until stop()."""

    daemon_threads = True
    block_on_close = False
    request_queue_size = 128

    def __init__(self, host, port, db_path, max_body=DEFAULT_MAX_BODY, run_db=None,
                 live_seconds=LIVE_SECONDS, listening=None):
        """`listening`: a socket that listens already (a worker's), used instead of binding."""
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.store = FeedStore(db_path, create=True)
        self.service = Service(self.store, max_body,
                               None if listening is None else writers_lock_path(db_path))
        self.web = Web(db_path, run_db, live_seconds)
        self.stopping = False
        self.serving = threading.Event()
        self.stopped = threading.Event()
        self._conns = {}
        self._lock = threading.Lock()
        self.handed_over = {}  # a connection's bytes read by the loop, for its handler thread
        self._wake, self._woken = socket.socketpair()
        self._loop_ended = threading.Event()
        try:
            self.store.start_checkpointer()
            super().__init__((host, port), _Handler, bind_and_activate=listening is None)
            if listening is not None:
                # Every worker is woken by a connection and one of them gets it: the others'
                # accept must fail (socketserver passes over that), not wait for the next one.
                listening.setblocking(False)
                self.socket.close()
                self.socket = listening
                self.server_address = listening.getsockname()[:2]
        except BaseException:
            self.store.close()
            self._wake.close()
            self._woken.close()
            raise
        bound = self.server_address
        shown = f"[{bound[0]}]" if ":" in bound[0] else bound[0]
        self.url = f"http://{shown}:{bound[1]}{PATH}"

    def server_bind(self):
        # TCPServer's bind (with SO_REUSEADDR, so that a restart may take the port at once);
        # HTTPServer's adds a look-up of the host's name, which the service needs not.
        socketserver.TCPServer.server_bind(self)
        self.server_address = self.socket.getsockname()[:2]

    # One thread serves every connection's feed posts from a selector: with many clients, no
    # request waits for the interpreter lock to pass between threads. Any other request (the
    # pages, anything malformed, an Expect or a refused key) hands its connection, with what was
    # read of it, to a handler thread of its own, which answers it as the standard server does.

    def serve_forever(self, poll_interval=0.2):
        self.serving.set()
        try:
            self._serve_connections(poll_interval)
        finally:
            self.stopped.set()
            self._loop_ended.set()

    def shutdown(self):
        """Ends serve_forever once the feed posts under way are answered."""
        self._wake.send(b"x")
        self._loop_ended.wait()

    def server_close(self):
        super().server_close()
        self._wake.close()
        self._woken.close()

    def _serve_connections(self, poll_interval):
        conns = {}
        deadline = None
        with selectors.DefaultSelector() as selector:
            self.socket.setblocking(False)
            selector.register(self.socket, selectors.EVENT_READ)
            selector.register(self._woken, selectors.EVENT_READ)
            while True:
                if self.stopping:
                    if deadline is None:  # no more connections; the idle ones close now
                        deadline = time.monotonic() + STOP_GRACE
                        selector.unregister(self.socket)
                    for conn in [c for c in conns.values() if not c.busy]:
                        self._drop(selector, conns, conn)
                    if not conns or time.monotonic() > deadline:
                        break
                for key, events in selector.select(poll_interval):
                    if key.fileobj is self.socket:
                        self._accept(selector, conns)
                    elif key.fileobj is self._woken:
                        self._woken.recv(4096)
                    elif key.fileobj in conns:
                        self._on_ready(selector, conns, conns[key.fileobj], events)
            for conn in list(conns.values()):
                self._drop(selector, conns, conn)

    def _accept(self, selector, conns):
        try:
            sock, address = self.socket.accept()
        except OSError:  # another worker took it, or the client went away
            return
        try:
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            sock.close()
            return
        conn = conns[sock] = _Connection(sock, address)
        selector.register(sock, selectors.EVENT_READ, conn)

    def _drop(self, selector, conns, conn):
        conns.pop(conn.sock, None)
        selector.unregister(conn.sock)
        _shutdown(conn.sock)
        conn.sock.close()

    def _on_ready(self, selector, conns, conn, events):
        try:
            if events & selectors.EVENT_WRITE and not self._send(selector, conn):
                self._drop(selector, conns, conn)
                return
            if events & selectors.EVENT_READ:
                data = conn.sock.recv(_RECEIVE)
                if not data:  # the client is gone: nothing it sent after its last answer counts
                    self._drop(selector, conns, conn)
                    return
                conn.inbox += data
            self._answer_posts(selector, conns, conn)
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self._drop(selector, conns, conn)
        except Exception:
            traceback.print_exc(file=sys.stderr)
            sys.stderr.flush()
            self._drop(selector, conns, conn)

    def _answer_posts(self, selector, conns, conn):
        """Answers the complete feed posts in the inbox, one after the other, while their answers
        leave at once; hands the connection over at a request that is no feed post."""
        while conn.inbox and not conn.outbox and not conn.closing:
            post = conn.next_post(self.service.max_body)
            if post is None:
                return
            if post is False:
                self._hand_over(selector, conns, conn)
                return
            body = bytes(conn.inbox[post.body_at:post.size])
            del conn.inbox[:post.size]
            status, text = self.service.store_body(post.content_type, body, post.key,
                                                   post.run_end)
            conn.closing = post.close or self.stopping
            conn.outbox = _answer_bytes(status, text, conn.closing)
            if not self._send(selector, conn):
                self._drop(selector, conns, conn)
                return
        if conn.closing and not conn.outbox:
            self._drop(selector, conns, conn)

    def _send(self, selector, conn):
        """Sends what it can of the outbox, waiting for the socket to take the rest; False when
        the connection is done with (closed by the client, or answered to close)."""
        try:
            sent = conn.sock.send(conn.outbox)
        except (BlockingIOError, InterruptedError):
            sent = 0
        conn.outbox = conn.outbox[sent:]
        if conn.outbox:  # nothing more is read until the client takes its answers
            selector.modify(conn.sock, selectors.EVENT_WRITE, conn)
            return True
        selector.modify(conn.sock, selectors.EVENT_READ, conn)
        return not conn.closing

    def _hand_over(self, selector, conns, conn):
        conns.pop(conn.sock)
        selector.unregister(conn.sock)
        conn.sock.setblocking(True)
        self.handed_over[conn.sock] = bytes(conn.inbox)
        if self.verify_request(conn.sock, conn.address):
            self.process_request(conn.sock, conn.address)
        else:
            self.handed_over.pop(conn.sock, None)
            self.shutdown_request(conn.sock)

    def verify_request(self, request, client_address):
        return not self.stopping

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], OSError):  # a client gone away is no fault here
            traceback.print_exc(file=sys.stderr)
            sys.stderr.flush()

    # Connections, so that a stop waits for the requests under way and no idle connection

    def track(self, handler):
        with self._lock:
            self._conns[handler] = threading.current_thread()
            if self.stopping:
                handler.doomed = True

    def untrack(self, handler):
        with self._lock:
            self._conns.pop(handler, None)

    def mark_busy(self, handler):
        """A request has begun on the connection; False when the connection is being stopped."""
        with self._lock:
            if handler.doomed:
                return False
            handler.busy = True
            return True

    def mark_idle(self, handler):
        """The request is answered; True when the connection must now close."""
        with self._lock:
            handler.busy = False
            return self.stopping

    def stop(self, grace=STOP_GRACE):
        """Stops accepting, lets requests under way finish, closes the database. Idempotent."""
        with self._lock:
            if self.stopping and self.store is None:
                return
            self.stopping = True
            for conn in self._conns:
                if not conn.busy:
                    conn.doomed = True
                    _shutdown(conn.connection)
        if self.serving.is_set():
            self.shutdown()
        self.server_close()
        deadline = time.monotonic() + grace
        with self._lock:
            threads = list(self._conns.values())
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        with self._lock:
            for conn in self._conns:
                _shutdown(conn.connection)
            threads = list(self._conns.values())
        for thread in threads:
            thread.join(1)
        with self.service.lock:
            self.web.close()
            self.store.close()
            self.store = None
            if isinstance(self.service.writers, _WritersLock):
                self.service.writers.close()


def _shutdown(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def watch_owner(owner_fd, stop):
    """Sets `stop` once the pipe's other end is closed: the process that started the service
    holds that end, and the kernel closes it however the process ends (SIGKILL included)."""

    def wait_for_close():
        try:
            while os.read(owner_fd, 4096):
                pass
        except OSError:
            pass
        stop.set()

    os.set_inheritable(owner_fd, False)  # the workers watch this process instead
    threading.Thread(target=wait_for_close, name="owner", daemon=True).start()


def serve(host, port, db_path, max_body=DEFAULT_MAX_BODY, run_db=None,
          live_seconds=LIVE_SECONDS, listening=None, owner_fd=None):
    """Runs the service in this thread until SIGINT or SIGTERM, or until the pipe `owner_fd`
    is closed at its other end; a worker (given `listening`) also stops when the process that
    started it is gone."""
    parent = os.getppid() if listening is not None else None
    server = Server(host, port, db_path, max_body, run_db, live_seconds, listening)
    stop = threading.Event()
    previous = {sig: signal.signal(sig, lambda *_: stop.set())
                for sig in (signal.SIGINT, signal.SIGTERM)}
    if owner_fd is not None:
        watch_owner(owner_fd, stop)
    try:
        thread = threading.Thread(target=server.serve_forever, name="accept", daemon=True)
        thread.start()
        server.serving.wait(5)
        print(f"{_READY}{server.url}", flush=True)
        if listening is None:
            _say_pages(server.url[:-len(PATH)] + "/", run_db)
        while not stop.wait(1.0):
            if server.stopped.is_set() or (parent is not None and os.getppid() != parent):
                break
    finally:
        server.stop()
        for sig, handler in previous.items():
            signal.signal(sig, handler)


def _say_pages(url, run_db):
    print(f"pages: {url}", flush=True)
    print(f"run records: {run_db if run_db is not None else 'none (no --run-db, no settings)'}",
          flush=True)


def listening_socket(host, port):
    """A socket bound to (host, port) and listening, as Server binds its own."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(Server.request_queue_size)
    except BaseException:
        sock.close()
        raise
    return sock


def writers_lock_path(db_path):
    """The workers' lock file, beside the database as SQLite's own -wal and -shm files are."""
    return f"{db_path}-writers"


class WorkerError(RuntimeError):
    """A worker process did not come up, or ended while the service ran."""


def serve_with_workers(workers, host, port, db_path, max_body=DEFAULT_MAX_BODY, run_db=None,
                       live_seconds=LIVE_SECONDS, owner_fd=None):
    """Runs the service as `workers` processes on one listening socket until SIGINT or SIGTERM,
    or until the pipe `owner_fd` is closed at its other end (or until a worker ends, which
    stops the others and raises WorkerError)."""
    FeedStore(db_path, create=True).close()  # the schema, made once before the workers open it
    sock = listening_socket(host, port)
    stop = threading.Event()
    previous = {sig: signal.signal(sig, lambda *_: stop.set())
                for sig in (signal.SIGINT, signal.SIGTERM)}
    if owner_fd is not None:
        watch_owner(owner_fd, stop)
    procs = []
    try:
        command = [sys.executable, "-m", "feedservice", "--host", host, "--db", str(db_path),
                   "--max-body", str(max_body), "--live-seconds", str(live_seconds),
                   "--listen-fd", str(sock.fileno())]
        if run_db is not None:
            command += ["--run-db", str(run_db)]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            p for p in (_PACKAGE_ROOT, os.environ.get("PYTHONPATH")) if p))
        for _ in range(workers):
            procs.append(subprocess.Popen(command, pass_fds=(sock.fileno(),), env=env,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          text=True, encoding="utf-8", errors="replace"))
        for proc in procs:
            line = proc.stdout.readline()
            if not line.startswith(_READY):
                raise WorkerError(f"worker {proc.pid} did not start (exit code {proc.wait()})")
        shown = f"[{host}]" if ":" in host else host
        print(f"{_READY}http://{shown}:{sock.getsockname()[1]}{PATH}", flush=True)
        _say_pages(f"http://{shown}:{sock.getsockname()[1]}/", run_db)
        while not stop.wait(0.2):
            ended = [proc for proc in procs if proc.poll() is not None]
            if ended:
                raise WorkerError(f"worker {ended[0].pid} ended with exit code "
                                  f"{ended[0].returncode}; the service stops")
    finally:
        sock.close()
        _stop_workers(procs)
        for sig, handler in previous.items():
            signal.signal(sig, handler)


def _stop_workers(procs):
    """Each worker stopped as a lone service is (its requests under way finish), then waited for."""
    for proc in procs:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + STOP_GRACE + 5
    for proc in procs:
        try:
            proc.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()


def add_serve_arguments(parser):
    parser.add_argument("--host", default=DEFAULT_HOST,
                        help="address to listen on (default %(default)s)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="port to listen on, 0 for any free one (default %(default)s)")
    parser.add_argument("--db", default="feeds.sqlite3",
                        help="SQLite file to store into "
                             "(default %(default)s, in the working folder)")
    parser.add_argument("--max-body", type=int, default=DEFAULT_MAX_BODY,
                        help="largest accepted body in bytes (default %(default)s)")
    parser.add_argument("--run-db", metavar="PATH",
                        help="the mod's run-record database (its sqlite_path), read-only, for "
                             "the runs' comments, parameters and exceptions on the pages "
                             "(default: the sqlite_path of ~/.zentor/zentor.yml when there is "
                             "one; --run-db '' for none)")
    parser.add_argument("--live-seconds", type=float, default=LIVE_SECONDS,
                        help="a run whose last feed arrived at most this long ago is shown as "
                             "receiving (default %(default)s)")
    parser.add_argument("--workers", type=_positive, default=1,
                        help="processes that take connections, for many runs posting at once "
                             "(default %(default)s)")
    parser.add_argument("--listen-fd", type=int, help=argparse.SUPPRESS)  # a worker's socket
    parser.add_argument("--owner-fd", type=int, metavar="FD",
                        help="the reading end of a pipe whose other end the starting process "
                             "keeps: the service stops once it is closed, however that process "
                             "ends")


def _positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {value}")
    return value


def run_service(args):
    if args.run_db is None and args.listen_fd is None:
        args.run_db = settings.run_db_of_settings()
    elif args.run_db == "":
        args.run_db = None
    try:
        if args.listen_fd is not None:
            serve(args.host, args.port, args.db, args.max_body, args.run_db, args.live_seconds,
                  socket.socket(fileno=args.listen_fd))
        elif args.workers > 1:
            serve_with_workers(args.workers, args.host, args.port, args.db, args.max_body,
                               args.run_db, args.live_seconds, args.owner_fd)
        else:
            serve(args.host, args.port, args.db, args.max_body, args.run_db, args.live_seconds,
                  owner_fd=args.owner_fd)
    except WorkerError as exc:
        print(f"kelvane-feedservice: {exc}", file=sys.stderr)
        return 1
    except (OSError, *DATABASE_ERRORS) as exc:
        print(f"kelvane-feedservice: {exc} (database {args.db}, address {args.host}:{args.port})",
              file=sys.stderr)
        return 1
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="kelvane-feedservice",
        description="Stand-in feed service: stores posted feed groups in a SQLite file.",
        epilog="Reading back: `export` (CSV files per feed kind) and `report` (a PNG of one "
               "backtest); see `python -m feedservice export --help`.")
    add_serve_arguments(parser)
    return run_service(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
