"""HTTP/1.1 feed service: accepts feed groups at /api/v1/feedgroup and stores them in SQLite.

Each connection has its own thread; feed groups are stored one at a time, each in one
transaction. A stop signal lets the requests under way finish before the database is closed.
"""

import argparse
import signal
import socket
import sqlite3
import sys
import threading
import time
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
    500: "Internal Server Error",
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
    close = "" if keep_alive else "Connection: close\r\n"
    head = (
        f"HTTP/1.1 {status} {_REASONS[status]}\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        f"Content-Length: {len(data)}\r\n{extra}{close}\r\n"
    ).encode("latin-1")
    # Head and body leave in one write: split writes stall keep-alive clients (Nagle).
    return head if head_only else head + data


class Service:
    def __init__(self, store, max_body=DEFAULT_MAX_BODY):
        self.store = store
        self.max_body = max_body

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


class _Conn:
    __slots__ = ("sock", "busy", "doomed")

    def __init__(self, sock):
        self.sock = sock
        self.busy = False
        self.doomed = False


class Server:
    """Listens, and serves each connection on its own thread.

    Threads blocked in recv() answer a loopback round trip several times faster here than an
    event loop woken by epoll, and the mod's writer holds one connection at a time anyway.
    """

    def __init__(self, host, port, db_path, max_body=DEFAULT_MAX_BODY):
        self.store = FeedStore(db_path, create=True)
        try:
            self.store.start_checkpointer()
            self.service = Service(self.store, max_body)
            self.listener = socket.create_server((host, port), family=_family(host),
                                                 backlog=128, reuse_port=False)
        except BaseException:
            self.store.close()
            raise
        self.listener.settimeout(0.2)
        self.lock = threading.Lock()
        self.store_lock = threading.Lock()
        self.conns = {}
        self.stopping = False
        self.stopped = threading.Event()
        bound = self.listener.getsockname()
        shown = f"[{bound[0]}]" if ":" in bound[0] else bound[0]
        self.url = f"http://{shown}:{bound[1]}{PATH}"

    def serve_forever(self):
        """Accepts connections until stop() is called."""
        try:
            while not self.stopping:
                try:
                    sock, _ = self.listener.accept()
                except (socket.timeout, InterruptedError):
                    continue
                except OSError as exc:
                    if self.stopping:
                        break
                    # Out of descriptors and the like: keep serving the connections there are.
                    print(f"kelvane-feedservice: accept failed: {exc}", file=sys.stderr, flush=True)
                    time.sleep(0.1)
                    continue
                sock.settimeout(None)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conn = _Conn(sock)
                thread = threading.Thread(target=self._serve_conn, args=(conn,), daemon=True)
                with self.lock:
                    if self.stopping:
                        sock.close()
                        break
                    self.conns[conn] = thread
                thread.start()
        finally:
            self.listener.close()
            self.stopped.set()

    def stop(self, grace=STOP_GRACE):
        """Stops accepting, lets requests under way finish, closes the database."""
        with self.lock:
            self.stopping = True
            for conn in self.conns:
                if not conn.busy:
                    conn.doomed = True
                    _shutdown(conn.sock)
        self.stopped.wait(5)
        deadline = time.monotonic() + grace
        with self.lock:
            threads = list(self.conns.values())
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        with self.lock:
            for conn in self.conns:
                _shutdown(conn.sock)
            left = list(self.conns.values())
        for thread in left:
            thread.join(1)
        with self.store_lock:
            self.store.close()

    def _recv(self, conn, buf):
        data = conn.sock.recv(262144)
        if not data:
            return False
        if not conn.busy:
            with self.lock:
                if conn.doomed:
                    return False
                conn.busy = True
        buf += data
        return True

    def _send(self, conn, status, text, keep_alive, head_only=False, extra=""):
        keep_alive = keep_alive and not self.stopping
        conn.sock.sendall(_response(status, text, keep_alive, head_only, extra))
        return keep_alive

    def _serve_conn(self, conn):
        try:
            self._serve_requests(conn)
        except OSError:
            pass  # the client went away
        except Exception:
            traceback.print_exc(file=sys.stderr)
            sys.stderr.flush()
        finally:
            conn.sock.close()
            with self.lock:
                self.conns.pop(conn, None)

    def _serve_requests(self, conn):
        buf = bytearray()
        service = self.service
        while True:
            while True:
                while buf[:2] == b"\r\n":  # stray line ends between requests are allowed
                    del buf[:2]
                end = buf.find(b"\r\n\r\n")
                if end >= 0:
                    break
                if len(buf) > MAX_HEAD:
                    self._send(conn, 431, "request head too large\n", False)
                    return
                if not self._recv(conn, buf):
                    return
            req = _parse_head(bytes(buf[:end]))
            del buf[:end + 4]
            answer = service.early_error(req)
            extra = ""
            if answer:
                status, text, close = answer
                text += "\n"
                extra = "Allow: POST\r\n" if status == 405 else ""
                if close or req.expect:
                    self._send(conn, status, text, False, extra=extra)
                    return
            elif req.expect and len(buf) < req.length:
                conn.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            body = self._read_body(conn, buf, req.length)
            if body is None:
                return
            if not answer:
                with self.store_lock:
                    status, text = service.handle(req, body)
            if not self._send(conn, status, text, req.keep_alive, req.method == "HEAD", extra):
                return
            if not buf:
                with self.lock:
                    conn.busy = False
                    if self.stopping:
                        return

    def _read_body(self, conn, buf, length):
        if len(buf) >= length:
            body = bytes(buf[:length])
            del buf[:length]
            return body
        body = bytearray(length)
        have = len(buf)
        body[:have] = buf
        buf.clear()
        view = memoryview(body)
        while have < length:
            n = conn.sock.recv_into(view[have:], min(length - have, 1 << 20))
            if not n:
                return None
            have += n
        return bytes(body)


def _family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def _shutdown(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def serve(host, port, db_path, max_body=DEFAULT_MAX_BODY):
    """Runs the service in this thread until SIGINT or SIGTERM."""
    server = Server(host, port, db_path, max_body)
    stop = threading.Event()
    previous = {sig: signal.signal(sig, lambda *_: stop.set()) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        thread = threading.Thread(target=server.serve_forever, name="accept", daemon=True)
        thread.start()
        print(f"feed service listening on {server.url}", flush=True)
        while not stop.wait(1.0):
            if server.stopped.is_set():
                break
    finally:
        server.stop()
        for sig, handler in previous.items():
            signal.signal(sig, handler)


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
        serve(args.host, args.port, args.db, args.max_body)
    except (OSError, sqlite3.Error) as exc:
        print(f"kelvane-feedservice: {exc} (database {args.db}, address {args.host}:{args.port})",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
