"""The feed writer against hostile Python code and process events.

Each case runs in a child process (a crash there is a failed test, not a lost suite). Python code
that the writer calls into (a key's __eq__, a value's __index__, a repr, a signal handler, a
collection run by an allocation) changes what it can reach, and fork, signals and exit hit it
mid-POST. Every feed that `write` accepted must reach the service or stay queued.
"""

import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

TESTS = str(pathlib.Path(__file__).resolve().parent)

PRELUDE = f"""
import gc, json, os, signal, socket, sys, threading, time, urllib.parse
sys.path.insert(0, {TESTS!r})
import logbook
import numpy as np
from kelvane.utils.logger import user_system_log
from kelvane_mod_pro.feeder.feedpost import FeedWriter
from support.capture_server import CaptureServer, closed_port_url

# A shell that starts jobs in the background starts them with SIGINT ignored, and Python then
# installs no KeyboardInterrupt handler of its own: install it, as an interactive run has it.
signal.signal(signal.SIGINT, signal.default_int_handler)

TRADE = [1, 2, "2024-01-02 15:00:00", "000001.XSHE", 17, "BUY", "OPEN", "e1", 5.0, 100, 10.5,
         None, 0.0]

def quiet(url):
    w = FeedWriter(url)
    w.last_flush_time = time.time() + 3600
    return w

def group(request):
    fields = urllib.parse.parse_qs(request.body.decode("ascii"), keep_blank_values=True)
    return {{k: json.loads(v[0]) for k, v in fields.items()}}

def answering_late(delay):
    '''A loopback server that reads one request per connection and answers it after `delay` s.'''
    listener = socket.create_server(("127.0.0.1", 0))
    def serve():
        while True:
            conn, _ = listener.accept()
            data = b""
            while b"\\r\\n\\r\\n" not in data:
                data += conn.recv(65536)
            head, _, body = data.partition(b"\\r\\n\\r\\n")
            length = int([l.split(b":")[1] for l in head.split(b"\\r\\n")
                          if l.lower().startswith(b"content-length")][0])
            while len(body) < length:
                body += conn.recv(65536)
            time.sleep(delay)
            conn.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n")
    threading.Thread(target=serve, daemon=True).start()
    return f"http://127.0.0.1:{{listener.getsockname()[1]}}/api/v1/feedgroup"
"""


def child(script, timeout=60):
    """Runs PRELUDE + script in a fresh interpreter (this one's environment, so the dev build and
    any sanitizer runtime carry over); the script prints OK when all its checks held."""
    return subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def passes(proc, timeout=60):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"child hung:\n{out}\n{err[-4000:]}")
    assert proc.returncode == 0 and out.rstrip().endswith("OK"), (
        f"child exited with {proc.returncode}:\n{out}\n{err[-4000:]}")
    return out


def run(script, timeout=60):
    return passes(child(script), timeout)


# --- Python code run by the writer's own calls ------------------------------------------------

def test_key_eq_replacing_the_queue_during_the_lookup():
    run("""
        with CaptureServer() as server:
            w = quiet(server.url)

            class CollidingKey:
                def __hash__(self):
                    return hash("trade_feeds")
                def __eq__(self, other):
                    w.feeds_queue = {k: [] for k in FeedWriter.keys}
                    gc.collect()
                    return False

            # The colliding key comes first, so every lookup of "trade_feeds" meets it.
            w.feeds_queue = {CollidingKey(): [], **{k: [] for k in FeedWriter.keys}}
            w.write("trade_feeds", [TRADE])
            assert w.feeds_queue["trade_feeds"] == [TRADE], w.feeds_queue
            w.flush()
            assert group(server.requests[-1]) == {"trade_feeds": [TRADE]}
        print("OK")
    """)


@pytest.mark.parametrize("base, hook", [("np.int64", "__index__"), ("np.float32", "__float__")])
def test_numpy_value_replacing_the_queue_list_during_the_flush(base, hook):
    run(f"""
        with CaptureServer() as server:
            w = quiet(server.url)

            class Hostile({base}):
                def {hook}(self):
                    churn = [[] for _ in range(200)]
                    del churn  # the free list of lists is full: the list below is really freed
                    w.feeds_queue["trade_feeds"] = [["written", "meanwhile"]]
                    w.feeds_queue["log_feeds"].clear()
                    gc.collect()
                    return 5 if "{hook}" == "__index__" else 5.0

            w.write("log_feeds", [[1, "log"]])
            # Queued from Python, so that the feed list is the queue's only reference to it.
            w.feeds_queue["trade_feeds"] = [[1, Hostile(5)], [2, 3]]
            w.flush()
            assert group(server.requests[-1]) == {{"log_feeds": [[1, "log"]],
                                                  "trade_feeds": [[1, 5], [2, 3]]}}
            assert w.feeds_queue["trade_feeds"] == [["written", "meanwhile"]]
        print("OK")
    """)


def test_refused_write_whose_key_repr_clears_the_feeds():
    run("""
        w = quiet(closed_port_url())

        class Thing:
            pass

        feed = [Thing()]
        arr = [feed]

        class Key:
            def __repr__(self):
                feed.clear()
                arr.clear()
                gc.collect()
                return "Key()"

        try:
            w.write(Key(), arr)
        except TypeError as exc:
            assert "Thing" in str(exc) and "Key()" in str(exc), exc
        else:
            raise AssertionError("no TypeError")
        assert w.cnt == 0
        print("OK")
    """)


def test_init_reentered_from_a_collection_during_construction():
    run("""
        seen = []

        def walk(phase, info):
            for o in gc.get_objects():
                if type(o) is FeedWriter and not hasattr(o, "_checked"):
                    try:
                        o.__init__("http://127.0.0.1:9/again")
                    except (RuntimeError, TypeError) as exc:
                        seen.append(type(exc).__name__)

        gc.callbacks.append(walk)
        gc.set_threshold(1)
        writers = [FeedWriter(f"http://127.0.0.1:9/{i}") for i in range(20)]
        gc.callbacks.remove(walk)
        gc.set_threshold(700)
        assert [w.url for w in writers] == [f"http://127.0.0.1:9/{i}" for i in range(20)]
        for w in writers:
            assert sorted(w.feeds_queue) == sorted(FeedWriter.keys)
        assert "RuntimeError" in seen, seen
        print("OK")
    """)


def test_collections_during_write_and_flush_never_see_a_half_filled_container():
    run("""
        with CaptureServer() as server:
            w = quiet(server.url)

            def touch(phase, info):
                for o in gc.get_objects():
                    if type(o) in (tuple, list):
                        for _ in o:
                            pass
                    elif type(o) is dict:
                        for _ in o.items():
                            pass

            gc.callbacks.append(touch)
            gc.set_threshold(1)
            for i in range(30):
                w.write("trade_feeds", [TRADE, TRADE])
                w.write("log_feeds", ([1, 2, "t", f"line {i}", 0],))
                if i % 10 == 9:
                    w.flush()
            gc.callbacks.remove(touch)
            gc.set_threshold(700)
            sent = [group(r) for r in server.requests]
            assert sum(len(g.get("trade_feeds", [])) for g in sent) == 60
        print("OK")
    """)


def test_feed_extended_by_another_thread_during_the_writes_own_post():
    run("""
        with CaptureServer(mode="stall") as server:
            w = quiet(server.url)
            w.timeout = 0.5
            w.cnt = 100  # the next write flushes first
            arr = [[1, "checked"]]

            def meddle():
                server.wait_for(1)
                arr.append([object()])

            t = threading.Thread(target=meddle)
            t.start()
            try:
                w.write("log_feeds", arr)
            except ConnectionError:
                pass
            t.join()
            assert w.feeds_queue["log_feeds"] == [[1, "checked"]], w.feeds_queue["log_feeds"]
        with CaptureServer() as server:
            w.url = server.url
            w.flush()
            assert group(server.requests[0]) == {"log_feeds": [[1, "checked"]]}
        print("OK")
    """)


def test_feed_extended_by_a_collection_during_a_write_that_flushes():
    run("""
        with CaptureServer() as server:
            w = quiet(server.url)
            arr = [[1, "checked"]]

            def meddle(phase, info):
                if len(arr) == 1:
                    arr.append([object()])

            w.cnt = 100  # the write flushes first
            gc.callbacks.append(meddle)
            gc.set_threshold(1)
            try:
                w.write("log_feeds", arr)
            except TypeError:
                pass  # seen by the check: nothing queued
            gc.callbacks.remove(meddle)
            gc.set_threshold(700)
            assert all(type(v) is not object for f in w.feeds_queue["log_feeds"] for v in f)
            w.flush()
        print("OK")
    """)


def test_feed_changed_after_it_was_accepted_is_set_aside():
    run("""
        handler = logbook.TestHandler()
        user_system_log.handlers.append(handler)
        with CaptureServer() as server:
            w = quiet(server.url)
            spoiled = [1, "fine"]
            w.write("log_feeds", [spoiled, [2, "kept"]])
            w.write("trade_feeds", [TRADE])
            spoiled.append(object())
            w.flush()
            assert group(server.requests[0]) == {"log_feeds": [[2, "kept"]],
                                                 "trade_feeds": [TRADE]}
            assert all(w.feeds_queue[k] == [] for k in FeedWriter.keys)
            errors = [r.message for r in handler.records]
            assert len(errors) == 1 and "log_feeds" in errors[0] and "object" in errors[0], errors
            w.flush()  # nothing blocks the next one
            assert len(server.requests) == 2
        print("OK")
    """)


# --- process events -------------------------------------------------------------------------

def test_ctrl_c_during_a_post_aborts_it_and_keeps_the_feeds():
    proc = child("""
        with CaptureServer(mode="stall") as server:
            w = quiet(server.url)
            w.write("trade_feeds", [TRADE])
            cnt, last = w.cnt, w.last_flush_time
            print("posting", flush=True)
            start = time.monotonic()
            try:
                w.flush()
            except KeyboardInterrupt:
                took = time.monotonic() - start
            else:
                raise AssertionError("no KeyboardInterrupt")
            assert took < 0.3 + 0.5, took
            assert w.feeds_queue["trade_feeds"] == [TRADE]
            assert (w.cnt, w.last_flush_time) == (cnt, last)
            server.mode = "ok"
            w.flush()  # on a new connection: the abandoned one was closed
            assert server.connections == 2 and w.feeds_queue["trade_feeds"] == []
            assert group(server.requests[-1]) == {"trade_feeds": [TRADE]}
        print("OK")
    """)
    assert proc.stdout.readline().strip() == "posting"
    time.sleep(0.3)
    proc.send_signal(signal.SIGINT)
    passes(proc)


def test_signal_handler_that_does_not_raise_lets_the_post_go_on_and_cannot_reenter_it():
    run("""
        w = quiet(answering_late(0.6))
        w.write("trade_feeds", [TRADE])
        inside = []

        def handler(signum, frame):
            w.write("log_feeds", [[1, "from the handler"]])  # only queues
            w.flush()  # this thread's flush is under way: returns at once
            inside.append(w.feeds_queue["log_feeds"][:])

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        w.flush()
        assert inside == [[[1, "from the handler"]]], inside
        assert w.feeds_queue["trade_feeds"] == [] and w.cnt == 0
        assert w.feeds_queue["log_feeds"] == [[1, "from the handler"]]
        print("OK")
    """)


def test_flush_waits_for_another_threads_flush_then_sends_the_rest():
    run("""
        with CaptureServer(mode="stall") as server:
            w = quiet(server.url)
            w.timeout = 0.5
            w.write("log_feeds", [[1, "first"]])
            failed = []
            t = threading.Thread(target=lambda: failed.append(
                pytest_raises(ConnectionError, w.flush)))

            def pytest_raises(kind, fn):
                try:
                    fn()
                except kind:
                    return True
                return False

            t.start()
            server.wait_for(1)
            server.mode = "ok"
            w.write("log_feeds", [[1, "last"]])
            w.flush()  # as tear-down's: waits, then sends both, the failed group first
            t.join()
            assert failed == [True]
            assert [group(r) for r in server.requests[-2:]] == [
                {"log_feeds": [[1, "first"]]}, {"log_feeds": [[1, "last"]]}]
        print("OK")
    """)


def test_ctrl_c_while_waiting_for_another_threads_flush():
    proc = child("""
        with CaptureServer(mode="stall") as server:
            w = quiet(server.url)
            w.timeout = 2.0
            w.write("log_feeds", [[1, "in flight"]])
            t = threading.Thread(target=lambda: suppress(w.flush))

            def suppress(fn):
                try:
                    fn()
                except ConnectionError:
                    pass

            t.start()
            server.wait_for(1)
            w.write("log_feeds", [[1, "waiting"]])
            print("waiting", flush=True)
            start = time.monotonic()
            try:
                w.flush()
            except KeyboardInterrupt:
                took = time.monotonic() - start
            else:
                raise AssertionError("no KeyboardInterrupt")
            assert took < 0.3 + 0.5, took
            assert w.feeds_queue["log_feeds"] == [[1, "waiting"]]
            t.join()
            assert w.feeds_queue["log_feeds"] == [[1, "in flight"], [1, "waiting"]]
        print("OK")
    """)
    assert proc.stdout.readline().strip() == "waiting"
    time.sleep(0.3)
    proc.send_signal(signal.SIGINT)
    passes(proc)


def test_fork_parent_and_child_store_every_feed_once(tmp_path):
    from feedservice.testing import start_service

    with start_service(tmp_path / "feeds.db") as service:
        run(f"""
            w = FeedWriter({service.url!r})
            w.last_flush_time = time.time() + 3600
            w.write("log_feeds", [[1, 2, "t", "before", 0]])
            w.flush()  # a kept-alive connection now exists
            w.write("log_feeds", [[1, 2, "t", "inherited", 0]])
            N = 100
            pid = os.fork()
            me = "child" if pid == 0 else "parent"
            pad = " " + "x" * 200000  # bodies of 400 KB: many sends each
            try:
                for i in range(N):
                    w.write("log_feeds", [[1, 2, "t", f"{{me}} {{i}}{{pad}}", 0]])
                    if i % 2 == 1:
                        w.flush()
                w.flush()
            except BaseException:
                if pid == 0:
                    os._exit(1)
                raise
            if pid == 0:
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0
            print("OK")
        """)
        texts = [row[3].split(" x")[0] for row in service.rows("log_feeds")]
    assert sorted(texts) == sorted(["before", "inherited"]
                                   + [f"{who} {i}" for who in ("parent", "child")
                                      for i in range(100)])


def test_fork_parent_and_child_never_share_a_connection():
    run("""
        with CaptureServer() as server:
            w = quiet(server.url)
            w.write("log_feeds", [[1, "before"]])
            w.flush()
            pid = os.fork()
            me = "child" if pid == 0 else "parent"
            try:
                for i in range(30):
                    w.write("log_feeds", [[1, f"{me} {i}", "x" * 200000]])
                    w.flush()
            except BaseException:
                if pid == 0:
                    os._exit(1)
                raise
            if pid == 0:
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0
            requests = server.wait_for(61)
            texts = sorted(feed[1] for r in requests for feed in group(r)["log_feeds"])
            assert texts == sorted(["before"] + [f"{who} {i}" for who in ("parent", "child")
                                                 for i in range(30)])
            by_connection = {}
            for r in requests:
                by_connection.setdefault(r.connection, set()).add(
                    group(r)["log_feeds"][0][1].split()[0])
            assert all(len(senders) == 1 or senders == {"before", "parent"}
                       for senders in by_connection.values()), by_connection
        print("OK")
    """)


def test_fork_while_another_threads_flush_is_under_way():
    run("""
        with CaptureServer(mode="stall") as server:
            w = quiet(server.url)
            w.timeout = 1.0
            w.write("log_feeds", [[1, "in flight"]])
            t = threading.Thread(target=lambda: pytest_raises(w.flush))

            def pytest_raises(fn):
                try:
                    fn()
                except ConnectionError:
                    pass

            t.start()
            server.wait_for(1)
            server.mode = "ok"
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    w.write("log_feeds", [[1, "child"]])
                    w.flush()
                    code = 0 if all(w.feeds_queue[k] == [] for k in FeedWriter.keys) else 2
                finally:
                    os._exit(code)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
            t.join()
            assert w.feeds_queue["log_feeds"] == [[1, "in flight"]]
            # The child sends the group the parent's thread was posting, under the same key,
            # then its own feed in a group of its own.
            stalled, again, own = server.requests[:3]
            assert group(again) == {"log_feeds": [[1, "in flight"]]}
            assert again.headers["idempotency-key"] == stalled.headers["idempotency-key"]
            assert group(own) == {"log_feeds": [[1, "child"]]}
        print("OK")
    """)


def test_interpreter_exit_while_a_daemon_thread_is_in_a_post():
    out = run("""
        server = CaptureServer(mode="stall")
        w = quiet(server.url)
        w.timeout = 0.3
        w.write("log_feeds", [[1, "x"]])
        threading.Thread(target=w.flush, daemon=True).start()
        server.wait_for(1)

        class SlowTeardown:
            def __del__(self):
                time.sleep(0.8)  # the POST times out while the interpreter is finalizing

        slow = SlowTeardown()
        print("OK")
    """)
    assert out.strip() == "OK"


# --- numbers --------------------------------------------------------------------------------

def test_counters_are_python_ints():
    run("""
        w = quiet(closed_port_url())
        w.cnt = 2**63 - 1
        try:
            w.write("log_feeds", [[1, "x"]])  # due by count; the POST fails
        except ConnectionError:
            pass
        assert w.cnt == 2**63 and w.feeds_queue["log_feeds"] == [[1, "x"]]
        w.cnt = 2**63 + 1
        w.portfolio_feed_counter = -2**80
        assert (w.cnt, w.portfolio_feed_counter) == (2**63 + 1, -2**80)
        assert not w.should_flush(False)  # backing off after the failed POST
        fresh = quiet(closed_port_url())
        fresh.cnt = 2**63 + 1
        assert fresh.should_flush(False)
        w.cnt = np.int64(5)
        assert w.cnt == 5 and type(w.cnt) is int
        try:
            w.cnt = 1.5
        except TypeError:
            pass
        else:
            raise AssertionError("a float count was taken")
        print("OK")
    """)


def test_longdouble_that_a_double_cannot_hold_is_refused():
    run("""
        w = quiet(closed_port_url())
        third = np.longdouble(1) / 3
        if float(third) == third:
            print("longdouble is a double here; OK")
            raise SystemExit
        try:
            w.write("plot_feeds", [[1, 2, "t", "s", third]])
        except TypeError as exc:
            assert "plot_feeds" in str(exc), exc
        else:
            raise AssertionError("an inexact longdouble was taken")
        assert w.feeds_queue["plot_feeds"] == [] and w.cnt == 0
        w.write("plot_feeds", [[1, 2, "t", "s", np.longdouble(0.5)]])
        assert json.loads(w._form_body().decode().split("=", 1)[1].replace("%2C", ",")
                          .replace("%5B", "[").replace("%5D", "]").replace("%22", '"')) \\
            == [[1, 2, "t", "s", 0.5]]
        print("OK")
    """)


def test_json_nesting_limit_holds_on_a_small_thread_stack():
    pytest.importorskip("kelvane_mod_pro._testhooks")
    run("""
        from kelvane_mod_pro._testhooks import json_text as _json_text
        threading.stack_size(256 * 1024)
        results = []

        def nest(depth):
            value = 1
            for _ in range(depth):
                value = [value]
            return value

        def work():
            results.append(_json_text(nest(1000)) == b"[" * 1000 + b"1" + b"]" * 1000)
            try:
                _json_text(nest(1001))
            except RecursionError as exc:
                results.append("1000" in str(exc))

        t = threading.Thread(target=work)
        t.start()
        t.join()
        assert results == [True, True], results
        print("OK")
    """)
