"""The feed writer's HTTP client against its floor, measured in one run: posts of a 50 KB form body
over one kept-alive loopback connection to a service that answers each request in one write. The
floor is the same request written and its answer read on a bare socket from Python. Then posts
that each open a connection, to a numeric address and to a host name (its lookup on a helper
thread).

    scripts/dev.sh python bench/bench_http_client.py [--quick]
"""

import os
import socket
import statistics
import subprocess
import sys
import time

from kelvane_mod_pro._testhooks import HttpClient as _HttpClient

QUICK = "--quick" in sys.argv
HERE = os.path.dirname(os.path.abspath(__file__))
BODY = b"feeds=" + b"%5B1%2C2%5D" * (50_000 // 11)
ANSWER_BYTES = len(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok")


def latencies(post, url, n):
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        result = post(url, BODY, 5000, 60000)
        out.append(time.perf_counter() - t0)
        if not result[0]:
            raise SystemExit(f"post failed: {result}")
    return out


def bare_socket_post(port):
    """A post that parses nothing: the request bytes out, the known answer length back."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = (b"POST /feeds HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"Content-Type: application/x-www-form-urlencoded\r\n"
               b"Content-Length: %d\r\n\r\n" % len(BODY)) + BODY

    def post(url, body, connect_ms, total_ms):
        sock.sendall(request)
        got = 0
        while got < ANSWER_BYTES:
            got += len(sock.recv(65536))
        return (True,)
    return post


def fresh_connections(port, n):
    """Posts that each open a connection: to a numeric address (no lookup), and to a host name
    (looked up on a helper thread that the post waits for)."""
    print(f"POST on a fresh connection each, {n} posts (best of 3)")
    client = _HttpClient()
    times = {}
    for host in ["127.0.0.1", "localhost"]:
        url = f"http://{host}:{port}/feeds"

        def post(url, body, connect_ms, total_ms):
            client.forget_connection()
            return client.post(url, body, connect_ms, total_ms)

        times[host] = min(sum(latencies(post, url, n)) / n for _ in range(3))
        print(f"  {host:10s} mean {times[host] * 1e6:7.1f} us")
    print(f"  name / numeric time per post = {times['localhost'] / times['127.0.0.1']:.2f}")


def main():
    service = subprocess.Popen([sys.executable, os.path.join(HERE, "null_feed_service.py"), "0"],
                               stdout=subprocess.PIPE, text=True)
    try:
        port = int(service.stdout.readline().split()[1])
        url = f"http://127.0.0.1:{port}/feeds"
        posts = {"client": _HttpClient().post, "floor": bare_socket_post(port)}
        n, rounds = (300, 3) if QUICK else (2000, 7)
        samples = {name: [] for name in posts}
        for post in posts.values():
            latencies(post, url, 50)  # connect and warm up
        for _ in range(rounds):  # interleaved, so that drift of the machine hits both alike
            for name, post in posts.items():
                samples[name].append(latencies(post, url, n))
        print(f"POST of a {len(BODY):,}-byte form body, kept-alive loopback connection, "
              f"{rounds} rounds of {n} posts (best round)")
        best = {}
        for name, runs in samples.items():
            run = min(runs, key=sum)
            best[name] = sum(run) / len(run)
            q = statistics.quantiles(run, n=100)
            print(f"  {name:8s} {1 / best[name]:9,.0f} posts/s   mean {best[name] * 1e6:7.1f} us   "
                  f"median {statistics.median(run) * 1e6:7.1f} us   p99 {q[98] * 1e6:7.1f} us")
        print(f"  client / floor time per post = {best['client'] / best['floor']:.2f}")
        fresh_connections(port, 100 if QUICK else 500)
    finally:
        service.kill()
        service.wait()


if __name__ == "__main__":
    main()
