"""The two HTTP clients side by side, measured in one run: posts of a 50 KB form body over one
kept-alive loopback connection to a service that answers each request in one write.

    scripts/dev.sh python bench/bench_http_client.py [--quick]
"""

import os
import statistics
import subprocess
import sys
import time

from kelvane_mod_pro.feeder.feedpost import _CurlHttpClient, _SocketHttpClient

QUICK = "--quick" in sys.argv
HERE = os.path.dirname(os.path.abspath(__file__))
BODY = b"feeds=" + b"%5B1%2C2%5D" * (50_000 // 11)


def latencies(post, url, n):
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        result = post(url, BODY, 5000, 60000)
        out.append(time.perf_counter() - t0)
        if not result[0]:
            raise SystemExit(f"post failed: {result}")
    return out


def main():
    service = subprocess.Popen([sys.executable, os.path.join(HERE, "null_feed_service.py"), "0"],
                               stdout=subprocess.PIPE, text=True)
    try:
        port = int(service.stdout.readline().split()[1])
        url = f"http://127.0.0.1:{port}/feeds"
        clients = {"libcurl": _CurlHttpClient(), "sockets": _SocketHttpClient()}
        n, rounds = (300, 3) if QUICK else (2000, 7)
        samples = {name: [] for name in clients}
        for c in clients.values():
            latencies(c.post, url, 50)  # connect and warm up
        for _ in range(rounds):  # interleaved, so that drift of the machine hits both alike
            for name, c in clients.items():
                samples[name].append(latencies(c.post, url, n))
        print(f"POST of a {len(BODY):,}-byte form body, kept-alive loopback connection, "
              f"{rounds} rounds of {n} posts (best round)")
        best = {}
        for name, runs in samples.items():
            run = min(runs, key=sum)
            best[name] = sum(run) / len(run)
            q = statistics.quantiles(run, n=100)
            print(f"  {name:8s} {1 / best[name]:9,.0f} posts/s   mean {best[name] * 1e6:7.1f} us   "
                  f"median {statistics.median(run) * 1e6:7.1f} us   p99 {q[98] * 1e6:7.1f} us")
        print(f"  sockets / libcurl time per post = {best['sockets'] / best['libcurl']:.2f}")
    finally:
        service.kill()
        service.wait()


if __name__ == "__main__":
    main()
