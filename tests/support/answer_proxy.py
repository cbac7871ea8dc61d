"""A loopback proxy in front of a real feed service that loses answers on purpose.

Each request is passed on to the service whole (its headers, the Idempotency-Key among them) and
the service's answer is read; `drop(n)` (n counts requests from 1) decides whether the answer goes
back or the client's connection is closed instead, as when an answer is lost after the service
stored the group. `hold`, when given, is an Event each request waits for before it is passed on.
"""

import http.client
import socket
import socketserver
import threading


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        proxy = self.server.proxy
        sock = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reader = sock.makefile("rb")
        upstream = http.client.HTTPConnection(proxy.host, proxy.port, timeout=30)
        try:
            while True:
                request = _read_request(reader)
                if request is None:
                    return
                number = proxy.arrived()
                if proxy.hold is not None:
                    proxy.hold.wait(30)
                method, path, headers, body = request
                upstream.request(method, path, body, headers)
                answer = upstream.getresponse()
                text = answer.read()
                if proxy.drop(number):
                    return
                sock.sendall(f"HTTP/1.1 {answer.status} {answer.reason}\r\n"
                             f"Content-Length: {len(text)}\r\n\r\n".encode() + text)
        except OSError:
            return
        finally:
            upstream.close()


def _read_request(reader):
    line = reader.readline()
    if not line.strip():
        return None
    method, path, _ = line.decode("latin-1").split(" ", 2)
    headers = {}
    while (field := reader.readline()) not in (b"\r\n", b""):
        name, _, value = field.decode("latin-1").partition(":")
        headers[name.strip()] = value.strip()
    length = int(next((v for k, v in headers.items() if k.lower() == "content-length"), "0"))
    return method, path, headers, reader.read(length)


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class AnswerProxy:
    def __init__(self, service, drop=lambda number: False, hold=None):
        self.host, self.port = service.host, service.port
        self.drop = drop
        self.hold = hold
        self.requests = 0
        self._lock = threading.Condition()
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.proxy = self
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,),
                                        daemon=True)
        self._thread.start()
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}/api/v1/feedgroup"

    def arrived(self):
        with self._lock:
            self.requests += 1
            self._lock.notify_all()
            return self.requests

    def wait_for(self, count, timeout=30.0):
        with self._lock:
            return self._lock.wait_for(lambda: self.requests >= count, timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.hold is not None:
            self.hold.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
