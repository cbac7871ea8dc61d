"""Feeds a writer holds when the process forks are stored once, whichever process posts them.

The fork handler freezes what each writer holds into one keyed group in the parent, so parent and
child hold it under the same key and the stand-in feed service (which honours keys) stores it
once; feeds written after the fork belong to the process that wrote them. Each case runs in a
child interpreter, against a real service on a free port, in both delivery modes.
"""

import collections
import pathlib
import subprocess
import sys
import textwrap

import pytest

from feedservice.layouts import FIELDS
from feedservice.testing import start_service

TESTS = str(pathlib.Path(__file__).resolve().parent)

PRELUDE = f"""
import gc, os, sys, threading, time
sys.path.insert(0, {TESTS!r})
from kelvane_mod_pro.feeder.feedpost import FeedWriter

def log(text):
    return [1, 2, "2024-01-02 15:00:00", text, 0]

def writer(url, mode):
    w = FeedWriter(url)
    w.last_flush_time = time.time() + 3600  # flushes only when asked or by count
    w.feed_delivery = mode
    return w

def reap(pid):
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status

def in_child(body):
    '''Forks; the child runs body() and leaves with os._exit (1 when body raised).'''
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            body()
            code = 0
        finally:
            os._exit(code)
    return pid
"""


def run(script, timeout=90):
    proc = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c",
                           PRELUDE + textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0 and proc.stdout.rstrip().endswith("OK"), (proc.stdout,
                                                                          proc.stderr[-3000:])


@pytest.fixture
def service(tmp_path):
    with start_service(tmp_path / "feeds.db") as service:
        yield service


def stored_texts(service):
    text = FIELDS["log_feeds"].index("text")
    return collections.Counter(row[text] for row in service.rows("log_feeds"))


MODES = ["inline", "background"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("child_end", ["os._exit", "runs to the end"])
def test_feeds_held_at_a_fork_are_stored_once(service, mode, child_end):
    run(f"""
        w = writer({service.url!r}, {mode!r})
        w.write("log_feeds", [log("posted before")])
        w.flush()
        for i in range(20):
            w.write("log_feeds", [log(f"held {{i}}")])
        pid = os.fork()
        me = "child" if pid == 0 else "parent"
        if pid == 0 and {child_end!r} == "os._exit":
            os._exit(0)  # never posts what it inherited
        try:
            for i in range(5):
                w.write("log_feeds", [log(f"{{me}} {{i}}")])
            w.flush()
        except BaseException:
            if pid == 0:
                os._exit(1)
            raise
        if pid == 0:
            sys.exit(0)  # the interpreter's own exit, as a run that ends normally
        reap(pid)
        print("OK")
    """)
    expected = ["posted before"] + [f"held {i}" for i in range(20)]
    expected += [f"parent {i}" for i in range(5)]
    if child_end != "os._exit":
        expected += [f"child {i}" for i in range(5)]
    assert stored_texts(service) == collections.Counter(expected)


@pytest.mark.parametrize("mode", MODES)
def test_forks_in_a_row_and_from_a_child_store_each_feed_once(service, mode):
    run(f"""
        gone = writer({service.url!r}, {mode!r})
        gone.write("log_feeds", [log("never sent")])
        del gone
        gc.collect()  # the fork handler must not reach a dead writer
        w = writer({service.url!r}, {mode!r})
        for i in range(10):
            w.write("log_feeds", [log(f"held {{i}}")])

        def grandchild():
            w.write("log_feeds", [log("grandchild")])
            w.flush()

        def child():
            # Forked in a forked child: both still hold the group of the first fork.
            w.write("log_feeds", [log("child")])
            # The sanitizer build's allocator is not fork-safe: a fork while the sender thread
            # just started is still allocating can leave its lock held in the grandchild.
            time.sleep(0.3)
            reap(in_child(grandchild))
            w.flush()

        first = in_child(child)
        second = in_child(lambda: w.flush())  # twice in a row: nothing new to freeze
        w.write("log_feeds", [log("parent")])
        w.flush()
        reap(first)
        reap(second)
        print("OK")
    """)
    # The grandchild inherits "child" too: the child's fork froze it under a key of its own.
    expected = [f"held {i}" for i in range(10)] + ["child", "grandchild", "parent"]
    assert stored_texts(service) == collections.Counter(expected)


@pytest.mark.parametrize("mode", MODES)
def test_forks_from_another_thread_while_flushes_and_posts_are_under_way(service, mode):
    # The run thread writes and flushes all the time (in the background mode its sender is
    # posting meanwhile); another thread forks at random points of that. Each child writes a
    # feed of its own and ends half of the time without posting anything.
    run(f"""
        w = writer({service.url!r}, {mode!r})
        stop = threading.Event()

        def run_thread():
            i = 0
            while not stop.is_set():
                w.write("log_feeds", [log(f"run {{i}}")])
                i += 1
                if i % 3 == 0:
                    w.flush()
            w.flush()
            print("written", i)

        t = threading.Thread(target=run_thread)
        t.start()
        children = []
        for n in range(8):
            time.sleep(0.02)

            def child(n=n):
                if n % 2:
                    w.write("log_feeds", [log(f"child {{n}}")])
                    w.flush()

            children.append(in_child(child))
        stop.set()
        t.join()
        for pid in children:
            reap(pid)
        print("OK")
    """)
    counts = stored_texts(service)
    assert {text: n for text, n in counts.items() if n != 1} == {}
    runs = sorted(int(text.split()[1]) for text in counts if text.startswith("run "))
    assert runs == list(range(len(runs)))  # none lost
    children = sorted(t for t in counts if t.startswith("child "))
    assert children == [f"child {n}" for n in (1, 3, 5, 7)]
