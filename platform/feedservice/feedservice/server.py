"""HTTP/1.1 feed service: accepts feed groups at /api/v1/feedgroup and stores them in SQLite.

One asyncio loop serves every connection; a request is handled whole inside one callback, so a
stop signal (handled by the loop between callbacks) never cuts one off halfway through storing.
"""

import argparse
import asyncio
import signal
import sqlite3
import sys
import traceback

from .form import FormError, decode_group
from .store import FeedStore

PATH = "/api/v1/feedgroup"
DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 10300
DEFAULT_MAX_BODY = 64 * 1024 * 1024
MAX_HEAD = 64 * 1024
STOP_GRACE = 10.0

_REASONS = {
    100: "Continue", 200: "OK", 400: "Bad Request", 404: "Not Found",
    405: "Method Not Allowed", 411: "Length Required", 413: "Content Too Large",
    415: "Unsupported Media Type", 431: "Request Header Fields Too Large",
    500: "Internal Server Error", 501: "Not Implemented", 505: "HTTP Version Not Supported",
}
_FORM_TYPE = "application/x-www-form-urlencoded"


class _Request:
    __slots__ = ("method", "path", "headers", "length", "keep_alive", "error", "expect")

    def __init__(self):
        self.method = self.path = ""
        self.headers = {}
        self.length = 0
        self.keep_alive = self.expect = False
        self.error = None


def _parse_head(head):
    """Parses the request line and headers; sets .error to (status, reason, close) on faults."""
    req = _Request()
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        req.error = (400, "malformed request line", True)
        return req
    req.method, target, version = parts
    if target.startswith(("http://", "https://")):
        target = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else "/"
    req.path = target.split("?", 1)[0]
    headers = {}
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon or not name or name != name.strip():
            req.error = (400, "malformed header line", True)
            return req
        name = name.lower()
        value = value.strip()
        if name in headers:
            if name == "content-length" and headers[name] != value:
                req.error = (400, "conflicting Content-Length headers", True)
                return req
            headers[name] = headers[name] + ", " + value
        else:
            headers[name] = value
    req.headers = headers
    conn = headers.get("connection", "").lower()
    if version == "HTTP/1.0":
        req.keep_alive = "keep-alive" in conn
    else:
        req.keep_alive = "close" not in conn
    req.expect = headers.get("expect", "").lower() == "100-continue"
    if "transfer-encoding" in headers:
        req.error = (411, "Content-Length required (no Transfer-Encoding)", True)
        return req
    length = headers.get("content-length")
    if length is None:
        if req.method == "POST":
            req.error = (411, "Content-Length required", True)
        return req
    if not length.isdigit() or not length.isascii():
        req.error = (400, "bad Content-Length", True)
        return req
    req.length = int(length)
    return req


def _response(status, body, keep_alive, head_only=False, extra=""):
    data = body.encode("utf-8")
    head = (
        f"HTTP/1.1 {status} {_REASONS[status]}\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        f"Content-Length: {len(data)}\r\n"
        f"{extra}"
        f"{'' if keep_alive else 'Connection: close' + chr(13) + chr(10)}"
        "\r\n"
    ).encode("latin-1")
    # Head and body leave in one write: split writes stall keep-alive clients (Nagle).
    return head if head_only else head + data


class Service:
    def __init__(self, store, max_body=DEFAULT_MAX_BODY):
        self.store = store
        self.max_body = max_body
        self.connections = set()
        self.stopping = False

    def handle(self, req, body):
        """Returns (status, text) for a complete request."""
        ctype = req.headers.get("content-type")
        if body and (ctype is None or ctype.split(";", 1)[0].strip().lower() != _FORM_TYPE):
            return 415, f"Content-Type must be {_FORM_TYPE}\n"
        try:
            group = decode_group(body)
            gid, count = self.store.store_group(group, len(body))
        except FormError as exc:
            return 400, f"{exc}\n"
        except Exception:
            traceback.print_exc(file=sys.stderr)
            sys.stderr.flush()
            return 500, "could not store the feed group\n"
        return 200, f"stored group {gid}: {count} feeds\n"

    def early_error(self, req):
        """A final answer decided from the head alone, or None when the body must be read."""
        if req.error:
            return req.error
        if req.path != PATH:
            return 404, f"no such resource: {req.path[:200]}", False
        if req.method != "POST":
            return 405, f"method {req.method[:20]} not allowed (POST only)", False
        if req.length > self.max_body:
            return 413, f"body of {req.length} bytes exceeds the limit of {self.max_body}", True
        return None


class _Connection(asyncio.Protocol):
    def __init__(self, service):
        self.service = service
        self.buf = bytearray()
        self.req = None
        self.answer = None  # an early error waiting for its request body to be drained
        self.transport = None
        self.closed = False

    def connection_made(self, transport):
        self.transport = transport
        self.service.connections.add(self)

    def connection_lost(self, exc):
        self.closed = True
        self.service.connections.discard(self)

    @property
    def idle(self):
        return self.req is None and not self.buf

    def close(self):
        if not self.closed:
            self.closed = True
            self.transport.close()

    def data_received(self, data):
        if self.closed:
            return
        self.buf += data
        self._process()

    def _send(self, status, text, keep_alive, head_only=False, extra=""):
        keep_alive = keep_alive and not self.service.stopping
        self.transport.write(_response(status, text, keep_alive, head_only, extra))
        if not keep_alive:
            self.close()

    def _process(self):
        buf = self.buf
        while not self.closed:
            if self.req is None:
                while buf[:2] == b"\r\n":  # stray line ends between requests are allowed
                    del buf[:2]
                end = buf.find(b"\r\n\r\n")
                if end < 0:
                    if len(buf) > MAX_HEAD:
                        self._send(431, "request head too large\n", False)
                    return
                req = _parse_head(bytes(buf[:end]))
                del buf[:end + 4]
                self.req = req
                error = self.service.early_error(req)
                if error:
                    status, text, close = error
                    extra = "Allow: POST\r\n" if status == 405 else ""
                    if close or req.expect or req.length > self.service.max_body:
                        self._send(status, text + "\n", False, extra=extra)
                        return
                    self.answer = (status, text + "\n", extra)
                elif req.expect:
                    self.transport.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            req = self.req
            if len(buf) < req.length:
                return
            body = bytes(buf[:req.length])
            del buf[:req.length]
            self.req = None
            if self.answer:
                status, text, extra = self.answer
                self.answer = None
            else:
                status, text = self.service.handle(req, body)
                extra = ""
            self._send(status, text, req.keep_alive, req.method == "HEAD", extra)
            if self.service.stopping and not self.closed:
                self.close()


async def serve(host, port, db_path, max_body=DEFAULT_MAX_BODY, ready=None):
    store = FeedStore(db_path, create=True)
    try:
        service = Service(store, max_body)
        loop = asyncio.get_running_loop()
        stop = asyncio.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        server = await loop.create_server(lambda: _Connection(service), host, port,
                                          reuse_address=True)
        bound = server.sockets[0].getsockname()
        shown = f"[{bound[0]}]" if ":" in bound[0] else bound[0]
        url = f"http://{shown}:{bound[1]}{PATH}"
        print(f"feed service listening on {url}", flush=True)
        if ready is not None:
            ready(url)
        await stop.wait()
        service.stopping = True
        server.close()
        for conn in list(service.connections):
            if conn.idle:
                conn.close()
        # A request whose bytes are still arriving gets a moment to complete.
        deadline = loop.time() + STOP_GRACE
        while service.connections and loop.time() < deadline:
            await asyncio.sleep(0.02)
        for conn in list(service.connections):
            conn.transport.abort()
        await server.wait_closed()
    finally:
        store.close()


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="kelvane-feedservice",
        description="Stand-in feed service: stores posted feed groups in a SQLite file.")
    parser.add_argument("--host", default=DEFAULT_HOST, help="address to listen on (default %(default)s)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="port to listen on, 0 for any free one (default %(default)s)")
    parser.add_argument("--db", default="feeds.sqlite3",
                        help="SQLite file to store into (default %(default)s, in the working folder)")
    parser.add_argument("--max-body", type=int, default=DEFAULT_MAX_BODY,
                        help="largest accepted body in bytes (default %(default)s)")
    args = parser.parse_args(argv)
    try:
        asyncio.run(serve(args.host, args.port, args.db, args.max_body))
    except (OSError, sqlite3.Error) as exc:
        print(f"kelvane-feedservice: {exc} (database {args.db}, address {args.host}:{args.port})",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
