"""A small HTTP/1.1 server on loopback that records every request it gets.

Connections are kept alive; each response goes out in a single write, so keep-alive requests do
not wait on delayed ACKs. `mode` decides how the next requests are answered:

- "ok": 200 with a short body;
- "error": 500 with a short body;
- "reset": the request is read, then the connection is reset without an answer;
- "stall": the request is read and no answer comes until the server stops;
- an int: that status, with the reason "Refused Here" and the body "refused with STATUS".
"""

import dataclasses
import socket
import socketserver
import struct
import threading


@dataclasses.dataclass
class Request:
    connection: int  # serial number of the TCP connection it came on
    method: str
    path: str
    headers: dict  # lower-case names
    body: bytes


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        with server.lock:
            server.connections += 1
            connection = server.connections
            server.open_sockets.add(self.request)
        try:
            self._serve(server, connection)
        finally:
            with server.lock:
                server.open_sockets.discard(self.request)

    def _serve(self, server, connection):
        sock = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buffer = b""
        while not server.stopping.is_set():
            while b"\r\n\r\n" not in buffer:
                chunk = self._recv(sock)
                if not chunk:
                    return
                buffer += chunk
            head, buffer = buffer.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            while len(buffer) < length:
                chunk = self._recv(sock)
                if not chunk:
                    return
                buffer += chunk
            body, buffer = buffer[:length], buffer[length:]
            mode = server.mode
            with server.lock:
                server.requests.append(Request(connection, method, path, headers, body))
                server.arrived.notify_all()
            if mode == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if mode == "stall":
                server.stopping.wait()
                return
            if isinstance(mode, int):
                status, reply = f"{mode} Refused Here", f"refused with {mode}".encode()
            else:
                status = "500 Internal Server Error" if mode == "error" else "200 OK"
                reply = b"stored" if mode == "ok" else b"broken"
            sock.sendall(
                f"HTTP/1.1 {status}\r\nContent-Type: text/plain\r\n"
                f"Content-Length: {len(reply)}\r\n\r\n".encode() + reply)

    def _recv(self, sock):
        try:
            return sock.recv(65536)
        except OSError:
            return b""


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class CaptureServer:
    def __init__(self, mode="ok"):
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.mode = mode
        self._server.requests = []
        self._server.connections = 0
        self._server.lock = threading.Lock()
        self._server.arrived = threading.Condition(self._server.lock)
        self._server.stopping = threading.Event()
        self._server.open_sockets = set()
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,),
                                        daemon=True)
        self._thread.start()
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/api/v1/feedgroup"

    @property
    def mode(self):
        return self._server.mode

    @mode.setter
    def mode(self, value):
        self._server.mode = value

    @property
    def requests(self):
        with self._server.lock:
            return list(self._server.requests)

    @property
    def connections(self):
        with self._server.lock:
            return self._server.connections

    def wait_for(self, count, timeout=5.0):
        """Waits until `count` requests have arrived; returns them."""
        with self._server.arrived:
            self._server.arrived.wait_for(lambda: len(self._server.requests) >= count, timeout)
            return list(self._server.requests)

    def stop(self):
        self._server.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        with self._server.lock:
            for sock in self._server.open_sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def closed_port_url():
    """A loopback URL on which nothing listens (the connection is refused)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/api/v1/feedgroup"
