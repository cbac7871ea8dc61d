"""Background delivery: a flush hands its group to the writer's sender thread and returns; an
explicit flush waits for the sender, bounded, and spools what is left. The run never waits for,
nor fails because of, the feed service, and nothing is lost."""

import collections
import datetime
import json
import signal
import subprocess
import sys
import textwrap
import time
import urllib.parse

import pytest

from conftest import ROOT, create_run_records, write_run_settings
from feedservice.testing import start_service
from support.capture_server import CaptureServer, closed_port_url

from kelvane_mod_pro.__main__ import main
from kelvane_mod_pro.feeder.feedpost import FeedWriter

TESTS = str(ROOT / "tests")


def log(text):
    return [1, 2, "2024-01-02 15:00:00", text, 0]


def background_writer(url, spool=None, drain=2.0, cap=None):
    w = FeedWriter(url)
    w.last_flush_time = time.time() + 3600  # only the count makes a write's flush due
    w.timeout = 5.0
    w.feed_delivery, w.feed_drain_seconds = "background", drain
    if cap is not None:
        w.feed_queue_bytes = cap
    if spool is not None:
        w.spool_dir, w.spool_name = str(spool), "7"
    return w


def write_logs(w, texts):
    for text in texts:
        w.write("log_feeds", [log(text)])


def logs_of(body):
    fields = urllib.parse.parse_qs(body.decode("ascii") if isinstance(body, bytes) else body)
    return [feed[3] for feed in json.loads(fields["log_feeds"][0])] if "log_feeds" in fields else []


def spooled(folder):
    return [json.loads(line) for path in sorted(folder.iterdir()) for line in path.open()]


# --- settings --------------------------------------------------------------------------------

@pytest.mark.parametrize(("settings", "expected"), [
    ({}, ("inline", 64 << 20, 10.0)),
    ({"feed_delivery": "background", "feed_queue_bytes": 4096, "feed_drain_seconds": 0.5},
     ("background", 4096, 0.5)),
    ({"feed_delivery": None, "feed_drain_seconds": 3}, ("inline", 64 << 20, 3.0)),
])
def test_delivery_settings(settings, expected):
    w = FeedWriter("http://127.0.0.1:9/")
    w._configure_delivery(settings)
    assert (w.feed_delivery, w.feed_queue_bytes, w.feed_drain_seconds) == expected
    w.feed_delivery = "inline"


@pytest.mark.parametrize(("key", "value"), [
    ("feed_delivery", "backgrounded"), ("feed_delivery", 1), ("feed_delivery", True),
    ("feed_queue_bytes", 0), ("feed_queue_bytes", -5), ("feed_queue_bytes", "64MiB"),
    ("feed_queue_bytes", 1.5), ("feed_queue_bytes", True), ("feed_queue_bytes", 1 << 80),
    ("feed_drain_seconds", -1), ("feed_drain_seconds", float("nan")),
    ("feed_drain_seconds", float("inf")), ("feed_drain_seconds", "10"),
    ("feed_drain_seconds", False),
])
def test_a_delivery_setting_it_cannot_take_is_a_value_error_naming_the_key(key, value):
    w = FeedWriter("http://127.0.0.1:9/")
    with pytest.raises(ValueError, match=key):
        w._configure_delivery({"feed_delivery": "background", key: value} if key !=
                              "feed_delivery" else {key: value})
    assert w.feed_delivery == "inline"  # nothing took effect


def test_a_delivery_setting_it_cannot_take_stops_the_start_up_before_a_run_is_recorded(
        home, tmp_path):
    import sqlite3

    from kelvane_mod_pro.conf import get_conf
    from kelvane_mod_pro.runenv import ProEnv

    records = create_run_records(tmp_path / "runs.sqlite3")
    write_run_settings(home, records, tmp_path / "pids", extra="""\
feed_delivery: sometimes
""")
    get_conf()
    with pytest.raises(ValueError, match="feed_delivery must be 'inline' or 'background'"):
        ProEnv(None, {})  # before the run environment reads the host's configuration
    with sqlite3.connect(records) as db:
        assert db.execute("SELECT count(*) FROM backtests").fetchone() == (0,)


# --- the writer ------------------------------------------------------------------------------

def test_groups_go_in_order_each_under_its_own_key():
    with CaptureServer() as server:
        w = background_writer(server.url)
        texts = [f"l{i}" for i in range(350)]
        write_logs(w, texts)
        w.flush()
        requests = server.requests
    assert [t for r in requests for t in logs_of(r.body)] == texts
    keys = [r.headers["idempotency-key"] for r in requests]
    assert len(set(keys)) == len(keys) == 4 and w.cnt == 0


def test_a_stalled_service_holds_up_neither_writes_nor_the_flush(tmp_path, system_log):
    with CaptureServer(mode="stall") as server:
        w = background_writer(server.url, spool=tmp_path, drain=0.3)
        started = time.monotonic()
        write_logs(w, [f"l{i}" for i in range(1000)])  # ten groups handed over
        writes = time.monotonic() - started
        w.flush()  # waits 0.3 s, then spools what is left; raises nothing
        took = time.monotonic() - started
        posted = server.requests
    assert writes < 1.0 and took < 3.0, (writes, took)
    assert len(posted) == 1  # one group at a time, the first one still unanswered
    groups = spooled(tmp_path)
    assert [t for g in groups for t in logs_of(g["body"])] == [f"l{i}" for i in range(1000)]
    assert groups[0]["key"] == posted[0].headers["idempotency-key"]
    lines = [r.message for r in system_log.records]
    assert len(lines) == 1 and "feeds not delivered within 0.3 s" in lines[0]
    assert "kelvane_mod_pro resend" in lines[0]


def test_past_the_cap_the_oldest_groups_are_spooled_with_one_line_per_outage(tmp_path,
                                                                            system_log):
    with CaptureServer(mode="stall") as server:
        w = background_writer(server.url, spool=tmp_path, drain=0.2, cap=4096)
        texts = [f"l{i}" for i in range(2000)]
        write_logs(w, texts)
        overflowed = spooled(tmp_path)
        w.flush()
    assert overflowed and all(g["why"]["error"].endswith("past the cap of 4096 bytes")
                              for g in overflowed)
    # Sent none, lost none: the group still being posted went to the spool last.
    kept = [t for g in spooled(tmp_path) for t in logs_of(g["body"])]
    assert sorted(kept) == sorted(texts)
    lines = [r.message for r in system_log.records]
    assert sum("passed feed_queue_bytes (4096 bytes)" in line for line in lines) == 1


def test_a_refused_group_is_spooled_and_logged_at_the_next_flush(tmp_path, system_log):
    with CaptureServer(mode=400) as server:
        w = background_writer(server.url, spool=tmp_path)
        write_logs(w, ["a"])
        w.flush()
        (request,) = server.requests
    (group,) = spooled(tmp_path)
    assert group["key"] == request.headers["idempotency-key"] and group["why"]["status"] == 400
    (line,) = [r.message for r in system_log.records]
    assert line.startswith("the feed service answered 400 Refused Here to a feed group of 1 feed")


def test_an_outage_is_logged_once_and_its_end_once(tmp_path, system_log):
    with CaptureServer(mode="reset") as server:
        w = background_writer(server.url, spool=tmp_path, drain=0.2)
        for i in range(3):
            w.write("log_feeds", [log(f"l{i}")])
            w.flush()
        server.mode = "ok"
        w.feed_drain_seconds = 5.0
        w.flush()
        stored = [t for r in server.requests[-1:] for t in logs_of(r.body)]
    texts = [r.message for r in system_log.records]
    assert sum("failed" in t and "in the background" in t for t in texts) == 1
    assert sum(t.endswith("answers again") for t in texts) <= 1
    kept = [t for g in spooled(tmp_path) for t in logs_of(g["body"])]
    assert sorted(set(kept) | set(stored)) == ["l0", "l1", "l2"]


def test_ctrl_c_during_an_outage_is_not_held(tmp_path):
    with CaptureServer(mode="stall") as server:
        w = background_writer(server.url, spool=tmp_path, drain=30.0)
        write_logs(w, ["a"])

        def interrupt(*_):
            raise KeyboardInterrupt

        previous = signal.signal(signal.SIGALRM, interrupt)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        started = time.monotonic()
        try:
            with pytest.raises(KeyboardInterrupt):
                w.flush()
        finally:
            signal.signal(signal.SIGALRM, previous)
        assert time.monotonic() - started < 2.0
        w.feed_drain_seconds = 0.1
        w.flush()
    assert [t for g in spooled(tmp_path) for t in logs_of(g["body"])] == ["a"]


def run_child(script, timeout=60):
    prelude = textwrap.dedent(f"""
        import os, sys, time
        sys.path.insert(0, {TESTS!r})
        from support.capture_server import CaptureServer
        from kelvane_mod_pro.feeder.feedpost import FeedWriter
        def log(text):
            return [1, 2, "2024-01-02 15:00:00", text, 0]
    """)
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0 and proc.stdout.rstrip().endswith("OK"), (proc.stdout,
                                                                          proc.stderr[-3000:])
    return proc


def test_after_fork_the_child_sends_what_it_inherited_with_its_own_sender():
    run_child("""
        with CaptureServer(mode="stall") as server:
            w = FeedWriter(server.url)
            w.last_flush_time = time.time() + 3600
            w.feed_delivery, w.feed_drain_seconds = "background", 10.0
            w.write("log_feeds", [log("handed over")])
            w.cnt = 100
            w.write("log_feeds", [log("queued")])  # hands the first over: the sender posts it
            while not server.requests:
                time.sleep(0.01)
            server.mode = "ok"  # the parent's POST stays unanswered on its connection
            pid = os.fork()
            if pid == 0:
                w.flush()
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            assert status == 0, status
            stalled, *sent = server.requests
            assert [r.body for r in sent[:1]] == [stalled.body]
            assert sent[0].headers["idempotency-key"] == stalled.headers["idempotency-key"]
            assert sent[0].connection != stalled.connection
            assert "queued" in sent[1].body.decode()
        print("OK")
    """)


def test_interpreter_exit_delivers_what_is_queued_and_does_not_wait_past_the_bound(tmp_path):
    with CaptureServer() as server, CaptureServer(mode="stall") as stalled:
        started = time.monotonic()
        run_child(f"""
            w = FeedWriter({server.url!r})
            w.feed_delivery = "background"
            for i in range(150):
                w.write("log_feeds", [log(f"l{{i}}")])
            w2 = FeedWriter({stalled.url!r})
            w2.feed_delivery, w2.feed_drain_seconds = "background", 0.3
            w2.spool_dir, w2.spool_name = {str(tmp_path)!r}, "7"
            w2.write("log_feeds", [log("never answered")])
            print("OK")
            """)
        took = time.monotonic() - started
        sent = [t for r in server.requests for t in logs_of(r.body)]
    assert sent == [f"l{i}" for i in range(150)]
    (group,) = spooled(tmp_path)
    assert logs_of(group["body"]) == ["never answered"]
    assert took < 10, took


# --- runs of the stand-in host ---------------------------------------------------------------

class CountingWriter:
    def __init__(self, real):
        self.real, self.counts = real, collections.Counter()

    def write(self, key, arr):
        self.counts[key] += len(arr)
        self.real.write(key, arr)

    def __getattr__(self, name):
        return getattr(self.real, name)


class Counting:
    """A second mod: counts the first one's writes; optionally stops the service at some day."""

    def __init__(self, pro, service=None, stop_after=None):
        self.pro, self.service, self.stop_after, self.writer, self.days = pro, service, \
            stop_after, None, 0

    def start_up(self, env, mod_config):
        from kelvane.events import EVENT
        self.writer = CountingWriter(self.pro.runenv.feeds_writer)
        self.pro.runenv.feeds_writer = self.writer
        env.event_bus.add_listener(EVENT.PRE_SETTLEMENT, self.day)

    def day(self, event):
        self.days += 1
        if self.service is not None and self.days == self.stop_after:
            self.service.stop()

    def tear_down(self, code, exception=None):
        if self.service is not None and self.stop_after is None:
            self.service.stop()


@pytest.fixture
def background_run(home, tmp_path, monkeypatch):
    from kelvane.config import default_config
    from kelvane.run import run_backtest

    import kelvane_mod_pro
    import kelvane_mod_pro.runenv as runenv

    records = create_run_records(tmp_path / "records" / "runs.sqlite3")
    write_run_settings(home, records, tmp_path / "pids", extra="""\
feed_delivery: background
feed_drain_seconds: 2
""")

    def run(url, extra):
        monkeypatch.setattr(runenv, "FEED_SERVICE_URL", url)
        pro = kelvane_mod_pro.load_mod()
        counting = extra(pro)
        config = default_config(base={"start_date": datetime.date(2019, 1, 2),
                                      "end_date": datetime.date(2019, 3, 29),
                                      "benchmark": "KVIDX"})
        result = run_backtest(config, mods=[("kelvane_mod_pro", pro), ("extra", counting)],
                              strategy_file=ROOT / "examples" / "strategy.py", log_level="NONE")
        return result, pro, counting

    return run


def sent_and_spooled(service, folder):
    spooled_counts = collections.Counter()
    for group in (spooled(folder) if folder.exists() else []):
        spooled_counts.update(group["feeds"])
    return collections.Counter(service.counts()), spooled_counts


@pytest.mark.parametrize("outage", ["down from the start", "stopped in the middle",
                                    "stopped before tear-down", "stalled"])
def test_a_run_survives_an_outage_and_resend_delivers_the_rest(background_run, feed_service,
                                                              tmp_path, outage):
    stop = {"stopped in the middle": 20}.get(outage)
    service = feed_service if outage.startswith("stopped") else None
    with CaptureServer(mode="stall") as stalled:
        url = {"down from the start": closed_port_url(), "stalled": stalled.url}.get(
            outage, feed_service.url)
        result, pro, counting = background_run(
            url, lambda pro: Counting(pro, service=service, stop_after=stop))
    assert result.ok, result.exception
    assert not result.teardown_errors
    folder = tmp_path / "records" / "unsent_feeds"
    received, kept = sent_and_spooled(feed_service, folder)
    held = collections.Counter({k: len(v) for k, v in pro.runenv.feeds_writer.feeds_queue.items()})
    written = counting.writer.counts
    for kind in FeedWriter.keys:
        # Lines logged after the last flush (the tear-down's own) stay queued.
        assert received[kind] + kept[kind] + held[kind] == written[kind], kind
    assert kept, "the outage left nothing in the spool"

    if service is None:
        assert main(["resend", "--url", feed_service.url]) == 0
    else:
        with start_service(feed_service.db_path, port=feed_service.port):
            assert main(["resend", "--url", feed_service.url]) == 0
    received, _ = sent_and_spooled(feed_service, folder)
    for kind in FeedWriter.keys:
        assert received[kind] + held[kind] == written[kind], kind
