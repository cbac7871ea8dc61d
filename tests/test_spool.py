"""Feed groups the service did not take are kept in a spool: refused groups at once, and at
tear-down whatever is still queued after the last flush failed. After a failed POST the writer
backs off instead of trying again at every write. A recorded run keeps its failure even when its
start-up failed later."""

import collections
import contextlib
import datetime
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import time
import urllib.parse

import logbook
import pytest

from conftest import ROOT, create_run_records, write_run_settings
from feedservice.testing import start_service
from kelvane.utils.logger import user_system_log
from support.capture_server import CaptureServer, closed_port_url

from kelvane_mod_pro.__main__ import main
from kelvane_mod_pro.feeder.feedpost import FeedWriter

LOG = [1, 2, "2024-01-02 15:00:00", "a log line, 成交", 0]
TRADE = [1, 2, "2024-01-02 15:00:00", "600000.XSHG", 10, "BUY", "OPEN", "e", 5.0, 100, 1.5, None,
         0.0]


def spool_lines(folder):
    """{file name: [spooled group, ...]} of every file in `folder`."""
    return {path.name: [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]
            for path in sorted(folder.iterdir())}


def form(body):
    return {k: json.loads(v) for k, v in urllib.parse.parse_qsl(body, keep_blank_values=True)}


def spooling_writer(url, folder, name="7"):
    writer = FeedWriter(url)
    writer.spool_dir = str(folder)
    writer.spool_name = name
    return writer


@pytest.mark.parametrize("status", [400, 404, 500])
def test_refused_group_is_spooled_logged_and_not_retried(tmp_path, system_log, status):
    folder = tmp_path / "unsent_feeds"
    with CaptureServer(mode=status) as server:
        writer = spooling_writer(server.url, folder)
        writer.write("log_feeds", [LOG, LOG])
        writer.write("trade_feeds", [TRADE])
        writer.flush()  # nothing raised: a refused group counts as delivered
        (request,) = server.requests
    assert writer.cnt == 0 and not any(writer.feeds_queue.values())

    path = folder / f"7-{os.getpid()}.jsonl"
    (group,) = spool_lines(folder)[path.name]
    assert group["url"] == server.url
    assert group["why"] == {"status": status, "reason": "Refused Here"}
    assert group["feeds"] == {"log_feeds": 2, "trade_feeds": 1}
    assert group["body"].encode() == request.body
    assert datetime.datetime.fromisoformat(group["time"]).utcoffset() is not None

    (record,) = system_log.records
    assert record.level_name == "ERROR"
    for part in (str(status), "Refused Here", str(path), "kelvane_mod_pro resend"):
        assert part in record.message


def test_the_error_line_comes_back_as_a_log_feed_that_only_queues(tmp_path):
    """The mod's log handler hands the error line to the same writer while a flush is due."""
    with CaptureServer(mode=404) as server:
        writer = spooling_writer(server.url, tmp_path / "spool")
        handler = logbook.Handler(bubble=True)
        handler.emit = lambda record: writer.write("log_feeds", [[1, 2, "t", record.message, 0]])
        user_system_log.handlers.append(handler)
        try:
            writer.write("trade_feeds", [TRADE])
            writer.last_flush_time = 0.0  # every write is due
            writer.write("log_feeds", [LOG])  # flushes the trade, refused; then queues its own
        finally:
            user_system_log.handlers.remove(handler)
        assert len(server.requests) == 1
    (error_line,), own = writer.feeds_queue["log_feeds"][:1], writer.feeds_queue["log_feeds"][1:]
    assert "404" in error_line[3] and own == [LOG]


def test_a_writer_without_spool_folder_says_so(system_log):
    with CaptureServer(mode=404) as server:
        writer = FeedWriter(server.url)
        assert writer.spool_dir is None
        writer.write("log_feeds", [LOG])
        writer.flush()
    (record,) = system_log.records
    assert "404" in record.message and "no spool folder" in record.message
    assert writer.spool_queued() is None  # nothing queued
    writer.write("log_feeds", [LOG])
    with pytest.raises(RuntimeError, match="no spool folder"):
        writer.spool_queued()
    assert writer.feeds_queue["log_feeds"][-1] == LOG


@pytest.mark.parametrize("has_spool", [True, False])
def test_a_feed_set_aside_is_kept_in_the_spool_where_there_is_one(tmp_path, system_log, has_spool):
    folder = tmp_path / "spool"
    with CaptureServer() as server:
        writer = spooling_writer(server.url, folder) if has_spool else FeedWriter(server.url)
        spoiled = [1, 2, "t", "fine", 0]
        writer.write("log_feeds", [spoiled, LOG])
        spoiled.append(object())  # JSON can no longer carry it
        writer.flush()
        (request,) = server.requests
    assert form(request.body.decode()) == {"log_feeds": [LOG]}
    (record,) = system_log.records
    assert "log_feeds" in record.message and "set aside" in record.message
    if not has_spool:
        assert "no spool folder" in record.message
        return
    path = folder / f"7-{os.getpid()}.jsonl"
    assert str(path) in record.message
    (group,) = spool_lines(folder)[path.name]
    assert group["feeds"] == {"log_feeds": 1} and group["body"] == ""
    assert "object" in group["set_aside"] and "set aside" in group["why"]["error"]
    # resend never posts it and keeps it
    assert main(["resend", str(path)]) == 1
    assert len(spool_lines(folder)[path.name]) == 1


def test_spool_queued_takes_the_group_the_next_flush_would_post(tmp_path):
    writer = spooling_writer(closed_port_url(), tmp_path / "spool", name="../../x y")
    writer.write("trade_feeds", [TRADE])
    writer.write("log_feeds", [LOG, LOG])
    with pytest.raises(ConnectionError) as failure:
        writer.flush()
    body = writer._form_body()
    path = writer.spool_queued()
    assert os.path.dirname(path) == str(tmp_path / "spool")  # the name cannot lead elsewhere
    assert os.path.basename(path) == f"_._.._x_y-{os.getpid()}.jsonl"
    assert not any(writer.feeds_queue.values()) and writer.cnt == 0
    assert writer.spool_queued() is None  # nothing left: nothing written
    (group,) = [json.loads(line) for line in open(path, encoding="utf-8")]
    assert group["body"].encode() == body
    assert group["why"] == {"error": str(failure.value)}
    assert form(group["body"]) == {"log_feeds": [LOG, LOG], "trade_feeds": [TRADE]}


def file_in_the_way(tmp_path):
    (tmp_path / "blocked").write_text("")
    return tmp_path / "blocked" / "unsent_feeds", NotADirectoryError


def read_only_parent(tmp_path):
    (tmp_path / "ro").mkdir(mode=0o500)
    return tmp_path / "ro" / "unsent_feeds", PermissionError


@pytest.mark.parametrize("make_unusable", [
    file_in_the_way,
    pytest.param(read_only_parent, marks=pytest.mark.skipif(
        os.geteuid() == 0, reason="root may write into any folder")),
])
def test_unusable_spool_folder_raises_the_original_error_with_a_note(tmp_path, system_log,
                                                                     make_unusable):
    folder, error = make_unusable(tmp_path)
    _check_unusable(folder, error, system_log)


def _check_unusable(folder, error, system_log):
    with CaptureServer(mode=500) as server:
        writer = spooling_writer(server.url, folder)
        writer.write("log_feeds", [LOG])
        with pytest.raises(error) as refused:
            writer.flush()
    assert any("could not be kept" in note for note in refused.value.__notes__)
    assert "could not be kept" in system_log.records[-1].message

    writer.url = closed_port_url()
    writer.write("trade_feeds", [TRADE])
    with pytest.raises(ConnectionError):
        writer.flush()
    with pytest.raises(error) as kept:
        writer.spool_queued()
    assert kept.value.filename and any("could not be kept" in n for n in kept.value.__notes__)
    assert writer.feeds_queue["trade_feeds"] == [TRADE]  # still queued: nothing lost


SPOOLER = textwrap.dedent("""
    import os, sys
    from kelvane_mod_pro.feeder.feedpost import FeedWriter
    writer = FeedWriter("http://127.0.0.1:9/unused")
    writer.spool_dir, writer.spool_name = sys.argv[1], "run"
    sys.stdin.readline()  # start together
    for i in range(int(sys.argv[2])):
        writer.write("log_feeds", [[1, 2, "t", f"{os.getpid()} {i} " + "x" * 5000, 0]])
        writer.spool_queued()
        if i == 5 and sys.argv[3] == "fork":
            if os.fork() == 0:  # the child's groups go to its own file
                writer.write("log_feeds", [[1, 2, "t", "child", 0]])
                writer.spool_queued()
                os._exit(0)
            os.wait()
""")


def test_two_processes_spooling_into_one_folder_at_once(tmp_path):
    folder = tmp_path / "unsent_feeds"
    procs = [subprocess.Popen([sys.executable, "-c", SPOOLER, str(folder), "200", fork],
                              stdin=subprocess.PIPE, text=True) for fork in ("fork", "no")]
    for proc in procs:
        proc.stdin.write("go\n")
        proc.stdin.flush()
    assert [proc.wait(60) for proc in procs] == [0, 0]
    files = spool_lines(folder)
    assert len(files) == 3
    for proc in procs:
        texts = [form(g["body"])["log_feeds"][0][3] for g in files[f"run-{proc.pid}.jsonl"]]
        assert [t.split(" ")[:2] for t in texts] == [[str(proc.pid), str(i)] for i in range(200)]
    (child,) = set(files) - {f"run-{proc.pid}.jsonl" for proc in procs}
    assert [form(g["body"])["log_feeds"][0][3] for g in files[child]] == ["child"]


def test_an_append_after_a_torn_line_starts_a_line_of_its_own(tmp_path):
    writer = spooling_writer(closed_port_url(), tmp_path)
    path = tmp_path / f"7-{os.getpid()}.jsonl"
    path.write_bytes(b'{"url": "http://x", "bo')  # what a crash mid-write could leave
    writer.write("log_feeds", [LOG])
    writer.spool_queued()
    torn, line = path.read_bytes().split(b"\n")[:2]
    assert torn == b'{"url": "http://x", "bo' and json.loads(line)["feeds"] == {"log_feeds": 1}


# Back-off after a failed POST ------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["stall", "reset"])
def test_writes_after_a_failure_wait_for_the_retry(mode):
    """A service that never answers (or hangs up) costs one POST per retry interval, not one per
    write: the burst of due writes after a failure posts nothing of its own."""
    with CaptureServer(mode=mode) as server:
        writer = FeedWriter(server.url)
        writer.timeout = 0.3
        writer.write("log_feeds", [LOG])
        with pytest.raises(ConnectionError):
            writer.flush()
        writer.last_flush_time = 0.0
        for _ in range(500):
            writer.write("log_feeds", [LOG])
        assert len(server.requests) == 1
        time.sleep(1.1)  # the first retry is due 1 s after the failure
        with pytest.raises(ConnectionError):
            writer.write("log_feeds", [LOG])
        assert len(server.requests) == 2
        time.sleep(1.1)  # the next one only 2 s after that
        writer.write("log_feeds", [LOG])
        assert len(server.requests) == 2
        with pytest.raises(ConnectionError):
            writer.flush()  # an explicit flush always tries
        assert len(server.requests) == 3

        server.mode = "ok"
        writer.flush()
        # The failed group again, then everything written since.
        retry, rest = (form(r.body.decode())["log_feeds"] for r in server.requests[-2:])
        assert (len(retry), len(rest)) == (1, 502) and not any(writer.feeds_queue.values())
        writer.last_flush_time = 0.0
        writer.write("log_feeds", [LOG])  # answered: no more back-off
        assert len(server.requests) == 6


# Tear-down --------------------------------------------------------------------------------------

class CountingWriter:
    """Stands between the feeder and the real writer and counts the feeds written, by kind."""

    def __init__(self, real):
        self.real = real
        self.counts = collections.Counter()

    def write(self, key, arr):
        self.counts[key] += len(arr)
        self.real.write(key, arr)

    def __getattr__(self, name):
        return getattr(self.real, name)


class StopServiceAtEnd:
    """A second mod: counts the first one's writes, and stops the feed service before the first
    one's tear-down (mods are torn down in reverse order)."""

    def __init__(self, pro, service):
        self.pro, self.service, self.writer = pro, service, None

    def start_up(self, env, mod_config):
        self.writer = CountingWriter(self.pro.runenv.feeds_writer)
        self.pro.runenv.feeds_writer = self.writer

    def tear_down(self, code, exception=None):
        self.writer.real.write("log_feeds", [[0, 0, "t", "after the last flush", 0]])
        self.writer.counts["log_feeds"] += 1
        self.service.stop()


@pytest.fixture
def run_with_the_mod(home, tmp_path, monkeypatch):
    from kelvane.config import default_config
    from kelvane.run import run_backtest

    import kelvane_mod_pro
    import kelvane_mod_pro.runenv as runenv

    records = create_run_records(tmp_path / "records" / "runs.sqlite3")
    write_run_settings(home, records, tmp_path / "pids")

    def run(url, strategy="strategy.py", extra=None):
        monkeypatch.setattr(runenv, "FEED_SERVICE_URL", url)
        pro = kelvane_mod_pro.load_mod()
        mods = [("kelvane_mod_pro", pro)] + ([("extra", extra(pro))] if extra else [])
        config = default_config(base={"start_date": datetime.date(2019, 1, 2),
                                      "end_date": datetime.date(2019, 2, 28),
                                      "benchmark": "KVIDX"})
        result = run_backtest(config, mods=mods, strategy_file=ROOT / "examples" / strategy,
                              log_level="NONE")
        return result, pro, mods[-1][1]

    return run


def test_service_stopped_before_tear_down_every_feed_is_received_or_spooled(
        run_with_the_mod, feed_service, tmp_path):
    result, pro, extra = run_with_the_mod(feed_service.url,
                                          extra=lambda pro: StopServiceAtEnd(pro, feed_service))
    assert isinstance(result.teardown_errors[0][1], ConnectionError)
    folder = tmp_path / "records" / "unsent_feeds"
    (name,) = spool_lines(folder)
    assert name == f"{pro.runenv.backtest_id}-{os.getpid()}.jsonl"
    groups = spool_lines(folder)[name]
    received = feed_service.counts()
    spooled = collections.Counter()
    for group in groups:
        spooled.update(group["feeds"])
        assert {k: len(v) for k, v in form(group["body"]).items()} == group["feeds"]
    # The host's own report of the failed tear-down comes through the log handler afterwards.
    held = collections.Counter({k: len(v) for k, v in pro.runenv.feeds_writer.feeds_queue.items()})
    for kind in FeedWriter.keys:
        assert received[kind] + spooled[kind] + held[kind] == extra.writer.counts[kind], kind
    assert held["log_feeds"] == 1 and sum(held.values()) == 1
    assert spooled["log_feeds"] >= 2
    # The tear-down's line names the file and the command; its own log feed is spooled after it.
    line = form(groups[-1]["body"])["log_feeds"][-1][3]
    assert str(folder / name) in line and "kelvane_mod_pro resend" in line
    assert "start the feed service" in line and "`feed_delivery: background`" in line
    # The run's end waits in the spool with the group that would have told it.
    ends = [g["run_end"] for g in groups if "run_end" in g]
    runenv = pro.runenv
    assert ends == [f"end=finished&algorithm_id={runenv.algorithm_id}"
                    f"&backtest_id={runenv.backtest_id}"]

    with start_service(feed_service.db_path, port=feed_service.port) as again:
        assert main(["resend"]) == 0
        pro.runenv.feeds_writer.flush()
        assert again.counts() == dict(extra.writer.counts) | {
            k: 0 for k in FeedWriter.keys if k not in extra.writer.counts}
    assert not any(folder.iterdir())
    with contextlib.closing(sqlite3.connect(feed_service.db_path)) as db:
        told = db.execute("SELECT algorithm_id, backtest_id, end FROM run_ends").fetchall()
    assert told == [(runenv.algorithm_id, runenv.backtest_id, "finished")]


class CountOnly:
    """A second mod that only counts the first one's writes."""

    def __init__(self, pro):
        self.pro, self.writer = pro, None

    def start_up(self, env, mod_config):
        self.writer = CountingWriter(self.pro.runenv.feeds_writer)
        self.pro.runenv.feeds_writer = self.writer

    def tear_down(self, code, exception=None):
        pass


def test_a_service_that_refuses_everything_loses_nothing(run_with_the_mod, feed_service, tmp_path):
    with CaptureServer(mode="error") as refusing:
        result, pro, extra = run_with_the_mod(refusing.url, extra=CountOnly)
        posted = len(refusing.requests)
    assert result.ok, result.exception
    folder = tmp_path / "records" / "unsent_feeds"
    (groups,) = spool_lines(folder).values()
    # Each refused group, then at tear-down the last one's error line and the line naming the file
    assert [g["why"].get("status") for g in groups] == [500] * posted + [None, None]
    spooled = collections.Counter()
    for group in groups:
        spooled.update(group["feeds"])
    assert spooled == extra.writer.counts
    assert main(["resend", "--url", feed_service.url]) == 0
    received = feed_service.counts()
    assert all(received[k] == extra.writer.counts[k] for k in FeedWriter.keys)


def test_start_up_failing_after_the_run_was_recorded_keeps_its_failure(
        run_with_the_mod, feed_service, tmp_path, monkeypatch):
    class RefusingHandlers(list):
        def append(self, handler):
            raise RuntimeError("this logger takes no more handlers")

    monkeypatch.setattr(user_system_log, "handlers", RefusingHandlers())
    result, pro, _ = run_with_the_mod(feed_service.url)
    assert not pro.active and pro.runenv.activate
    assert isinstance(result.exception, RuntimeError)
    import sqlite3
    with sqlite3.connect(tmp_path / "records" / "runs.sqlite3") as db:
        (stored,) = db.execute("SELECT exception FROM backtests").fetchone()
    assert stored == str(result.exception)
    texts = [row[3] for row in feed_service.rows("log_feeds")]
    assert texts[-1] == str(result.exception)  # the last log feed, sent by the final flush
