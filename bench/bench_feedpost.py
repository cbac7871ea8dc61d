"""Feed writer costs, each against its floor, measured in one run.

    scripts/dev.sh python bench/bench_feedpost.py [--quick]
"""

import gc
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse

from kelvane_mod_pro._testhooks import json_text as _json_text
from kelvane_mod_pro.feeder.feedpost import FeedWriter

QUICK = "--quick" in sys.argv


def trade(i):
    return [1, 2, "2024-01-02 15:00:00", f"{600000 + i}.XSHG", 10_000 + i, "BUY", "OPEN",
            f"exec-{i}", 5.0 + i / 7, 100 * (i + 1), 10.25 + i / 3, None, 0.0]


def log(i, tail=", 成交"):
    return [1, 2, "2024-01-02 15:00:00.250000",
            f"2024-01-02 15:00:00 INFO order {i} filled: 100 shares at 10.25{tail}", 0]


def best(fn, repeat=7):
    """Least time of `repeat` runs of fn() (which returns seconds)."""
    return min(fn() for _ in range(repeat))


def per_call(fn, n):
    def run():
        t0 = time.perf_counter()
        fn(n)
        return (time.perf_counter() - t0) / n
    return best(run)


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def bench_write():
    w = FeedWriter("http://127.0.0.1:9/unused")
    w.last_flush_time = time.time() + 3600
    arr = [trade(0)]
    queue = w.feeds_queue["trade_feeds"]
    write = w.write
    should_flush = w.should_flush

    class Plain:
        def empty(self):
            pass

    empty = Plain().empty

    def writes(n):
        # 99 writes per batch keep the count below the flush threshold.
        for _ in range(n // 99):
            w.cnt = 0
            queue.clear()
            for _ in range(99):
                write("trade_feeds", arr)

    def floors(n):
        for _ in range(n // 99):
            w.cnt = 0
            queue.clear()
            for _ in range(99):
                should_flush(False)

    def pythons(n):
        for _ in range(n // 99):
            w.cnt = 0
            queue.clear()
            for _ in range(99):
                empty()

    def loops(n):
        for _ in range(n // 99):
            w.cnt = 0
            queue.clear()
            for _ in range(99):
                pass

    n = 99 * (2_000 if QUICK else 10_000)
    t_write, t_floor, t_py, t_loop = (per_call(f, n) for f in (writes, floors, pythons, loops))
    print("write of one trade feed, no flush (per call, loop included; loop alone "
          f"{t_loop * 1e9:.1f} ns)")
    print(f"  write(key, [feed])          {t_write * 1e9:7.1f} ns")
    print(f"  should_flush(False) floor   {t_floor * 1e9:7.1f} ns   write / floor = "
          f"{t_write / t_floor:.2f}  (net of loop: {(t_write - t_loop) / (t_floor - t_loop):.2f})")
    print(f"  empty Python method         {t_py * 1e9:7.1f} ns   write / python = "
          f"{t_write / t_py:.2f}")


def bench_serialise():
    print("serialising 100 feeds (per list; log lines end in CJK text, or are ASCII)")
    for label, name, feeds in (("trade", "trade_feeds", [trade(i) for i in range(100)]),
                               ("log", "log_feeds", [log(i) for i in range(100)]),
                               ("log ASCII", "log_feeds", [log(i, "") for i in range(100)])):
        n = 300 if QUICK else 2000
        assert _json_text(feeds) == json.dumps(feeds, separators=(",", ":")).encode()

        def ours(k):
            for _ in range(k):
                _json_text(feeds)

        def theirs(k):
            for _ in range(k):
                json.dumps(feeds, separators=(",", ":"))

        w = FeedWriter("http://127.0.0.1:9/unused")
        w.feeds_queue[name].extend(feeds)
        body = w._form_body()
        assert body == urllib.parse.urlencode(
            {name: json.dumps(feeds, separators=(",", ":"))}, quote_via=urllib.parse.quote_plus,
            safe="~").encode()

        def form_ours(k):
            for _ in range(k):
                w._form_body()

        def form_theirs(k):
            for _ in range(k):
                urllib.parse.urlencode({name: json.dumps(feeds, separators=(",", ":"))})

        a, b = per_call(ours, n), per_call(theirs, n)
        c, d = per_call(form_ours, n), per_call(form_theirs, n)
        print(f"  {label:10} JSON   native {a * 1e6:7.1f} us   json.dumps {b * 1e6:7.1f} us   "
              f"speed-up {b / a:5.2f}x")
        print(f"  {label:10} form   native {c * 1e6:7.1f} us   dumps+urlencode {d * 1e6:7.1f} us"
              f"   speed-up {d / c:5.2f}x   ({len(body)} bytes)")


def bench_flush(url, host, port, label):
    feeds = [trade(i) for i in range(100)]
    w = FeedWriter(url)
    w.feeds_queue["trade_feeds"].extend(feeds)
    body = w._form_body()
    path = urllib.parse.urlsplit(url).path
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    n = 50 if QUICK else 300

    def flushes(k):
        total = 0.0
        for _ in range(k):
            w.feeds_queue["trade_feeds"].extend(feeds)
            t0 = time.perf_counter()
            w.flush()
            total += time.perf_counter() - t0
        return total

    conn = http.client.HTTPConnection(host, port)

    def raw_open(k):
        t0 = time.perf_counter()
        for _ in range(k):
            conn.request("POST", path, body, headers)
            conn.getresponse().read()
        return time.perf_counter() - t0

    def raw_fresh(k):
        t0 = time.perf_counter()
        for _ in range(k):
            c = http.client.HTTPConnection(host, port)
            c.request("POST", path, body, headers)
            c.getresponse().read()
            c.close()
        return time.perf_counter() - t0

    flushes(5), raw_open(5), raw_fresh(5)  # warm up connections and the service
    a = best(lambda: flushes(n) / n, 5)
    b = best(lambda: raw_open(n) / n, 5)
    c = best(lambda: raw_fresh(n) / n, 5)
    conn.close()
    print(f"flush of 100 trade feeds to {label} ({len(body)} bytes)")
    print(f"  flush()                               {a * 1e6:8.1f} us")
    print(f"  raw POST, open http.client connection {b * 1e6:8.1f} us   flush / raw = {a / b:.2f}")
    print(f"  raw POST, fresh connection each       {c * 1e6:8.1f} us   "
          f"flush / fresh = {a / c:.2f}")


def bench_soak(url):
    writes = 200_000 if QUICK else 1_000_000
    w = FeedWriter(url)
    samples = [trade(i) for i in range(10)] + [log(i) for i in range(10)]
    fields = [v for feed in samples for v in feed if isinstance(v, str)]
    arrs = [[feed] for feed in samples]

    def counts():
        return [sys.getrefcount(x) for x in samples + arrs + fields]

    def run(k):
        for i in range(k):
            j = i % 20
            w.write("trade_feeds" if j < 10 else "log_feeds", arrs[j])
        w.flush()

    run(20_000)  # reach the steady state of caches, buffers and the connection
    gc.collect()
    rc0, rss0 = counts(), rss_kib()
    t0 = time.perf_counter()
    run(writes)
    elapsed = time.perf_counter() - t0
    gc.collect()
    rc1, rss1 = counts(), rss_kib()
    print(f"soak: {writes:,} writes with their flushes in {elapsed:.1f} s "
          f"({elapsed / writes * 1e6:.2f} us per write, flushes included)")
    print(f"  RSS {rss0} KiB -> {rss1} KiB ({rss1 - rss0:+d} KiB)")
    print(f"  refcounts of {len(rc0)} feed objects unchanged: {rc0 == rc1}")


def bench_outsized_group():
    """Memory held after one giant group, once a normal flush follows (against a service that
    stores nothing, in a process of its own, so that only the writer's memory shows)."""
    service = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__),
                                                             "null_feed_service.py")],
                               stdout=subprocess.PIPE, text=True)
    try:
        port = int(service.stdout.readline().split()[1])
        w = FeedWriter(f"http://127.0.0.1:{port}/api/v1/feedgroup")
        w.last_flush_time = time.time() + 3600
        w.write("trade_feeds", [trade(0)])
        w.flush()
        gc.collect()
        rss0 = rss_kib()
        big = "x" * 1_000_000
        w.write("log_feeds", [[1, 2, "t", big, 0]] * 8)  # 8 MB of JSON, then of form body
        del big
        w.flush()
        gc.collect()
        rss1 = rss_kib()
        w.write("trade_feeds", [trade(0)])
        w.flush()
        rss2 = rss_kib()
    finally:
        service.kill()
        service.wait()
    print(f"outsized group (8 MB): RSS {rss0} KiB before, {rss1} KiB after it, "
          f"{rss2} KiB after the next normal flush ({rss2 - rss0:+d} KiB kept)")


def main():
    print(f"python {sys.version.split()[0]}{' (quick)' if QUICK else ''}")
    bench_write()
    bench_serialise()
    try:
        from feedservice.testing import start_service
    except ImportError:
        start_service = None
    with tempfile.TemporaryDirectory() as tmp:
        if start_service is not None:
            with start_service(os.path.join(tmp, "feeds.sqlite3"), echo_stderr=False) as service:
                bench_flush(service.url, service.host, service.port, "the stand-in feed service")
                bench_soak(service.url)
        sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
        from support.capture_server import CaptureServer

        with CaptureServer() as server:
            bench_flush(server.url, "127.0.0.1", server.port, "the loopback capture server")
            if start_service is None:
                bench_soak(server.url)
    bench_outsized_group()


if __name__ == "__main__":
    main()
