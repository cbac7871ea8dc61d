"""Feed-service storage: feeds stored per second, this checkout's code against an older commit's,
and this checkout's while a run page polls the service.

    scripts/dev.sh python bench/bench_feedservice.py [--groups 300] [--old-commit e070bcf]

Groups of 240 mixed feeds (trades, positions, logs, risk with NaN, portfolio with booleans, plot
and account feeds), encoded as the mod's writer encodes them. Two figures, each for both codes,
measured in this one run (rounds interleaved, the best round kept):
  1. in process: storing decoded groups, and decoding and storing them (a SQLite file per code,
     its WAL checkpointed on a thread of its own, as the service does);
  2. over HTTP: the service as a child process, one lean keep-alive client posting group after
     group and waiting for each answer, as the mod's writer does.
  3. over HTTP as in 2 for some seconds, with a run page polling the service from another
     process as the page does (the run's summary, its new portfolio and risk feeds by offset,
     the last day, the last page of trades and of log lines): on a timer of one second, as the
     page polls, and back to back (the worst any number of open pages could do); the polls are
     counted over the same seconds and their rate printed.
  4. over HTTP by --clients processes at once (each as in 2, on its own connection), against
     the service with 1, 2 and 4 worker processes (--workers), each against one worker and
     against one client alone (2).
The older code (every file of the package at that commit) is read from git into a temporary
folder.
"""

import argparse
import concurrent.futures
import importlib
import json
import math
import multiprocessing
import pathlib
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = "platform/feedservice/feedservice"
NAN = float("nan")


def mixed_group(seq):
    """One group of 240 feeds as (kind, feeds) pairs, values varying with seq."""
    day = f"2024-01-{seq % 28 + 1:02d} 15:00:00"
    trades = [[7, 9, day, f"STK{i:03d}.XSHE", f"{seq}-{i}", "SIDE.BUY" if i % 2 else "SIDE.SELL",
               "POSITION_EFFECT.OPEN", f"exec-{seq}-{i}", 5.25 + i, 100, 10.5 + i / 7, 5.0, 0.25]
              for i in range(80)]
    positions = [[7, 9, day, f"STK{i:03d}.XSHE", "POSITION_TYPE.STOCK", 100 * i, 10.5 + i / 3,
                  10.2, 1050.0 * i, None, None, None, None, None, None, None, None, None, None,
                  12.5 * i, 0.75, None, None]
                 for i in range(60)]
    for p in positions:
        p.insert(9, 0.0)  # margin
    logs = [[7, 9, day + ".250000", f"day {seq}, line {i}: order \"STK{i:03d}\" sent", "info"]
            for i in range(40)]
    risk = [[7, 9, day, 0.1, 0.9, NAN if i == 0 else 1.2, 1.1, 0.3, 0.2, -0.05, 0.1, 0.15]
            for i in range(10)]
    portfolio = [[7, 9, day, i % 2 == 1, 1e6, 1.1e6 + i, 1e5, 1.01, 1e6, 1.0, 0.01, 0.02, 1.1e6,
                  0.001, 1e7] for i in range(20)]
    plot = [[7, 9, day, "total value" if i % 2 else "cash", 1.1e6 + i] for i in range(20)]
    accounts = [[7, 9, day, "ACCOUNT_TYPE.STOCK", 1e6, 5.0, 1e5, 1.1e6, 0.0] for i in range(10)]
    return [("risk_feeds", risk), ("account_feeds", accounts), ("position_feeds", positions),
            ("plot_feeds", plot), ("log_feeds", logs), ("trade_feeds", trades),
            ("portfolio_feeds", portfolio)]


def encode(pairs):
    """The form body the mod's writer sends: ASCII JSON, percent-encoded."""
    return "&".join(
        f"{kind}={urllib.parse.quote(json.dumps(feeds, separators=(',', ':')), safe='')}"
        for kind, feeds in pairs).encode("ascii")


def old_code(folder, commit):
    """Writes the older commit's package as `feedservice` under folder; returns that folder."""
    package = folder / "feedservice"
    names = subprocess.run(["git", "-C", str(ROOT), "ls-tree", "-r", "--name-only", commit,
                            PACKAGE + "/"], check=True, capture_output=True,
                           text=True).stdout.split()
    for name in names:
        text = subprocess.run(["git", "-C", str(ROOT), "show", f"{commit}:{name}"],
                              check=True, capture_output=True).stdout
        path = package / name[len(PACKAGE) + 1:]
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text)
    return folder


def import_package(root):
    """Imports feedservice.form and feedservice.store from root, under a name of their own."""
    saved = {k: v for k, v in sys.modules.items()
             if k == "feedservice" or k.startswith("feedservice.")}
    for k in saved:
        del sys.modules[k]
    sys.path.insert(0, str(root))
    try:
        form = importlib.import_module("feedservice.form")
        store = importlib.import_module("feedservice.store")
    finally:
        sys.path.remove(str(root))
        for k in [k for k in sys.modules if k == "feedservice" or k.startswith("feedservice.")]:
            del sys.modules[k]
        sys.modules.update(saved)
    return form, store


def in_process_round(form, store, bodies):
    started = time.perf_counter()
    feeds = 0
    for body in bodies:
        feeds += store.store_group(form.decode_group(body), len(body))[1]
    return feeds / (time.perf_counter() - started)


def store_round(form, store, bodies):
    groups = [(form.decode_group(body), len(body)) for body in bodies]
    started = time.perf_counter()
    feeds = 0
    for group, size in groups:
        feeds += store.store_group(group, size)[1]
    return feeds / (time.perf_counter() - started)


def start(root, db_path, workers=1):
    """The service of the code at root, as a child that ends with this process (the older code
    cannot watch a pipe)."""
    from feedservice.testing import ends_with_parent

    proc = subprocess.Popen(
        [sys.executable, "-m", "feedservice", "--port", "0", "--db", str(db_path),
         *(["--workers", str(workers)] if workers > 1 else [])],
        cwd=str(root), stdout=subprocess.PIPE, text=True,
        env={"PYTHONPATH": str(root), "PATH": "/usr/bin:/bin"}, preexec_fn=ends_with_parent())
    line = proc.stdout.readline()
    url = line.rsplit(" ", 1)[1].strip()
    port = int(url.split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)[1])
    return proc, port


def http_round(port, bodies):
    """Posts the bodies one after the other on one keep-alive connection, each after the answer
    to the one before, with a client as lean as the mod's writer (one write a request, the
    answer read by its Content-Length)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        answers = sock.makefile("rb")
        requests = [b"POST /api/v1/feedgroup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Content-Type: application/x-www-form-urlencoded\r\n"
                    b"Content-Length: %d\r\n\r\n%s" % (len(body), body) for body in bodies]
        started = time.perf_counter()
        for request in requests:
            sock.sendall(request)
            status = answers.readline()
            if status.split()[1:2] != [b"200"]:
                sys.exit(f"the service answered {status!r}")
            length = 0
            while (line := answers.readline()) not in (b"\r\n", b""):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            answers.read(length)
        return 240 * len(bodies) / (time.perf_counter() - started)


def poll_like_a_page(port, backtest_id, interval, stop, polls, ready):
    """Polls the API as an open run page does until `stop` is set; counts the polls. `ready`
    is set once the first poll caught up with what was stored before."""
    import http.client

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    base = f"/api/runs/{backtest_id}"
    offsets = {"portfolio": 0, "risk": 0}

    def get(path):
        conn.request("GET", path)
        answer = conn.getresponse()
        data = answer.read()
        return json.loads(data) if answer.status == 200 else None

    due = time.perf_counter()
    while not stop.is_set():
        run = get(base)
        if run is not None:
            for kind, name in (("portfolio", "portfolio_feeds"), ("risk", "risk_feeds")):
                while offsets[kind] < run["feeds"][name]:
                    rows = get(f"{base}/{kind}?offset={offsets[kind]}&limit=5000")["rows"]
                    offsets[kind] += len(rows)
            get(base + "/last_day")
            for kind, name in (("trades", "trade_feeds"), ("logs", "log_feeds")):
                get(f"{base}/{kind}?offset={max(0, run['feeds'][name] - 50)}&limit=50")
        with polls.get_lock():
            polls.value += 1
        ready.set()
        # Polls on a fixed schedule, as a page's timer fires: the time a poll takes does not
        # stretch the interval (a poll late by a whole interval goes now).
        due = max(due + interval, time.perf_counter()) if interval else time.perf_counter()
        stop.wait(max(0.0, due - time.perf_counter()))
    conn.close()


POLLED_SECONDS = 5.0  # posting goes on this long at least, so a page polling each second polls


def posted_for(port, bodies, seconds):
    """Feeds/s of http_round repeated until `seconds` have passed."""
    started, feeds = time.perf_counter(), 0
    while time.perf_counter() - started < seconds:
        http_round(port, bodies)
        feeds += 240 * len(bodies)
    return feeds / (time.perf_counter() - started)


def polled_round(port, bodies, interval):
    """Posting for POLLED_SECONDS with a page polling the service from another process (none
    when interval is None); (feeds/s, polls/s measured over the same time)."""
    if interval is None:
        return posted_for(port, bodies, POLLED_SECONDS), 0.0
    context = multiprocessing.get_context("spawn")
    stop, ready, polls = context.Event(), context.Event(), context.Value("l", 0)
    poller = context.Process(target=poll_like_a_page,
                             args=(port, 9, interval, stop, polls, ready))
    poller.start()
    try:
        ready.wait(120)  # an open page: it has fetched the run so far
        started, before = time.perf_counter(), polls.value
        rate = posted_for(port, bodies, POLLED_SECONDS)
        polled = (polls.value - before) / (time.perf_counter() - started)
    finally:
        stop.set()
        poller.join(30)
    return rate, polled


def client_posts(port, seqs):
    """A client process's share: its bodies built first, then posted as http_round posts them;
    (when posting began, when it ended), on the clock all processes share."""
    bodies = [encode(mixed_group(seq)) for seq in seqs]
    started = time.perf_counter()
    http_round(port, bodies)
    return started, time.perf_counter()


def clients_round(pool, port, groups, clients):
    """Feeds stored per second while `clients` processes post at once, each its share of the
    groups on its own keep-alive connection, as that many runs' writers do: from the first
    client's first post to the last client's last answer (the bodies are made in the clients,
    not sent to them, so that only the posting is timed)."""
    shares = [range(groups)[i::clients] for i in range(clients)]
    spans = list(pool.map(client_posts, [port] * clients, shares))
    return 240 * groups / (max(end for _, end in spans) - min(start for start, _ in spans))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--groups", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--old-commit", default="e070bcf")
    parser.add_argument("--clients", type=int, default=8,
                        help="processes posting at once in the workers' figures (default 8)")
    parser.add_argument("--workers", default="1,2,4",
                        help="the service's worker processes to compare (default 1,2,4)")
    args = parser.parse_args()

    bodies = [encode(mixed_group(seq)) for seq in range(args.groups)]
    assert all(sum(len(f) for _, f in mixed_group(seq)) == 240 for seq in range(3))
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        roots = {"old": old_code(tmp / "old", args.old_commit),
                 "new": ROOT / "platform/feedservice"}
        codes = {name: import_package(root) for name, root in roots.items()}
        stores = {name: store.FeedStore(tmp / f"{name}.sqlite3", create=True)
                  for name, (_, store) in codes.items()}
        for feed_store in stores.values():
            feed_store.start_checkpointer()  # as the service runs its store
        best = {name: 0.0 for name in codes}
        best_store = {name: 0.0 for name in codes}
        for _ in range(args.rounds):
            for name, (form, _store) in codes.items():
                best[name] = max(best[name], in_process_round(form, stores[name], bodies))
                best_store[name] = max(best_store[name], store_round(form, stores[name], bodies))
        for store in stores.values():
            store.close()

        services = {name: start(root, tmp / f"{name}-http.sqlite3") for name, root in roots.items()}
        best_http = {name: 0.0 for name in codes}
        polled = {None: (0.0, 0.0), 1.0: (0.0, 0.0), 0.0: (0.0, 0.0)}
        try:
            for _ in range(args.rounds):
                for name, (_, port) in services.items():
                    best_http[name] = max(best_http[name], http_round(port, bodies))
                for interval in polled:
                    figures = polled_round(services["new"][1], bodies, interval)
                    polled[interval] = max(polled[interval], figures)
        finally:
            for proc, _ in services.values():
                proc.terminate()
                proc.wait()

        worker_counts = [int(n) for n in args.workers.split(",") if n.strip()]
        many = {n: 0.0 for n in worker_counts}
        context = multiprocessing.get_context("fork")
        with concurrent.futures.ProcessPoolExecutor(args.clients, mp_context=context) as pool:
            for n in worker_counts:
                proc, port = start(roots["new"], tmp / f"workers-{n}.sqlite3", n)
                try:
                    clients_round(pool, port, args.clients, args.clients)  # warm-up
                    for _ in range(args.rounds):
                        many[n] = max(many[n], clients_round(pool, port, args.groups,
                                                             args.clients))
                finally:
                    proc.terminate()
                    proc.wait()

    size = sum(map(len, bodies)) / len(bodies)
    print(f"feed groups of 240 mixed feeds ({size / 1024:.1f} KiB a body), {args.groups} groups a "
          f"round, best of {args.rounds}; older code from commit {args.old_commit}; "
          f"writes bound with {'apsw' if codes['new'][1].apsw else 'sqlite3'}")
    for label, figures in (("store only (decoded before)", best_store),
                           ("decode and store, in process", best),
                           ("posted over HTTP, keep-alive", best_http)):
        old, new = figures["old"], figures["new"]
        print(f"  {label:30s} old {old:9,.0f} feeds/s   new {new:9,.0f} feeds/s   "
              f"ratio {new / old:5.2f}   ({1e6 * 240 / new:6.0f} us a group now)")
    alone = polled.pop(None)[0]
    print(f"  posted over HTTP for {POLLED_SECONDS:.0f} s a round: no page open "
          f"{alone:9,.0f} feeds/s")
    for interval, (rate, polls) in polled.items():
        label = "a page polling every second" if interval else "a page polling back to back"
        print(f"  posted over HTTP, {label:28s} new {rate:9,.0f} feeds/s   ratio to no page "
              f"{rate / alone:5.2f}   (measured {polls:.2f} polls/s)")
    group_us = {label: 1e6 * 240 / figures["new"] for label, figures in (
        ("store", best_store), ("in process", best), ("http", best_http))}
    print(f"  a group with the new code: storing {group_us['store']:.0f} us, decoding "
          f"{group_us['in process'] - group_us['store']:.0f} us, HTTP (both ends) and the rest "
          f"{group_us['http'] - group_us['in process']:.0f} us")
    for n, rate in many.items():
        print(f"  posted over HTTP by {args.clients} clients at once, {n} worker process(es) "
              f"{rate:9,.0f} feeds/s   ratio to one {rate / many[worker_counts[0]]:5.2f}   "
              f"to one client alone {rate / best_http['new']:5.2f}")
    assert math.isfinite(best["new"])


if __name__ == "__main__":
    main()
