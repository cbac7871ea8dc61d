"""Faults around the mod: the feed service down, going away and coming back, slow, hanging up or
answering 500; the run-record database locked by another process, on a read-only or full disk,
or under a path that cannot be a folder. Nothing crashes, errors are clear, feeds are kept until
the service takes them, and no run is recorded by halves."""

import collections
import contextlib
import datetime
import gc
import json
import os
import pathlib
import socket
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import ROOT, create_run_records, write_run_settings

sys.path.insert(0, str(ROOT / "fuzz"))
import fuzzkit  # noqa: E402
from support.capture_server import CaptureServer, closed_port_url  # noqa: E402

from kelvane_mod_pro.__main__ import main as resend_main  # noqa: E402
from kelvane_mod_pro.feeder.feedpost import FeedWriter  # noqa: E402

START = datetime.date(2019, 1, 2)
END = datetime.date(2019, 2, 28)


def start_service(db_path, port=0):
    from feedservice.testing import start_service as start

    return start(db_path, port=port)


def port_of(url):
    return int(url.split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)[1])


def feeds(n, tag):
    return [[1, 2, "2020-01-02 15:00:00", f"{tag} {i}", 0] for i in range(n)]


def service_total(service, kind="log_feeds"):
    return service.counts()[kind]


# The writer alone ------------------------------------------------------------------------

def test_service_down_from_the_start_then_up_gets_every_feed(tmp_path):
    url = closed_port_url()
    writer = FeedWriter(url)
    writer.last_flush_time = 0.0  # every write is due to flush
    with pytest.raises(ConnectionError, match=url.split("/api")[0]):
        writer.write("log_feeds", feeds(2, "write 0"))
    for i in range(1, 50):  # the writer backs off: these only queue
        writer.write("log_feeds", feeds(2, f"write {i}"))
    assert writer.cnt == 50 and len(writer.feeds_queue["log_feeds"]) == 100
    with start_service(tmp_path / "feeds.sqlite3", port=port_of(url)) as service:
        writer.write("log_feeds", feeds(1, "after"))
        writer.flush()
        texts = [row[3] for row in service.rows("log_feeds")]
    assert texts == [f"write {i} {j}" for i in range(50) for j in range(2)] + ["after 0"]


def test_service_going_away_mid_run_and_back_on_its_port_loses_nothing(tmp_path):
    db = tmp_path / "feeds.sqlite3"
    service = start_service(db)
    port = service.port
    writer = FeedWriter(service.url)
    sent = 0
    try:
        for i in range(250):  # flushes by count while the service is up
            writer.write("log_feeds", feeds(1, f"up {i}"))
            sent += 1
        service.stop()
        errors = 0
        writer.last_flush_time = 0.0
        for i in range(30):
            try:
                writer.write("log_feeds", feeds(1, f"down {i}"))
            except ConnectionError:
                errors += 1
            sent += 1
        assert errors == 1  # then the writer backs off, and the other writes only queue
        service = start_service(db, port=port)
        writer.write("log_feeds", feeds(1, "back"))
        sent += 1
        writer.flush()
        rows = service.rows("log_feeds")
    finally:
        service.stop()
    assert len(rows) == sent == 281
    assert len({row[3] for row in rows}) == sent  # each once


class SlowServer:
    """Answers 200 to each request after `delay` seconds; keeps the bodies."""

    def __init__(self, delay):
        self.delay = delay
        self.bodies = []
        self._sock = socket.create_server(("127.0.0.1", 0))
        self._sock.settimeout(0.1)
        self.url = f"http://127.0.0.1:{self._sock.getsockname()[1]}/api/v1/feedgroup"
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            conn.settimeout(5)
            data = b""
            try:
                while True:
                    while b"\r\n\r\n" not in data:
                        chunk = conn.recv(65536)
                        if not chunk:
                            return
                        data += chunk
                    head, data = data.split(b"\r\n\r\n", 1)
                    length = 0
                    for line in head.split(b"\r\n")[1:]:
                        name, _, value = line.partition(b":")
                        if name.strip().lower() == b"content-length":
                            length = int(value)
                    while len(data) < length:
                        data += conn.recv(65536)
                    body, data = data[:length], data[length:]
                    if self._stop.wait(self.delay):
                        return
                    self.bodies.append(body)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                return

    def stop(self):
        self._stop.set()
        self._thread.join()
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def test_slow_service_is_waited_for():
    with SlowServer(delay=0.3) as server:
        writer = FeedWriter(server.url)
        for i in range(201):
            writer.write("log_feeds", feeds(1, f"slow {i}"))
        writer.flush()
        got = fuzzkit.decode_requests(
            [type("R", (), {"body": b})() for b in server.bodies])["log_feeds"]
    assert [row[3] for row in got] == [f"slow {i} 0" for i in range(201)]


def test_service_slower_than_the_time_out_is_a_failed_post_and_loses_nothing():
    with SlowServer(delay=2.0) as server:
        writer = FeedWriter(server.url)
        writer.timeout = 0.3
        writer.write("log_feeds", feeds(3, "held"))
        started = time.monotonic()
        with pytest.raises(ConnectionError, match="127.0.0.1"):
            writer.flush()
        assert time.monotonic() - started < 1.5
        assert len(writer.feeds_queue["log_feeds"]) == 3
        server.delay = 0.0
        time.sleep(2.0)  # the abandoned request's answer is due now; it must not be taken as ours
        writer.flush()
        assert not any(writer.feeds_queue.values())


@pytest.mark.parametrize("mode", ["reset", "stall"])
def test_connection_closed_or_hung_without_an_answer(mode):
    with CaptureServer(mode=mode) as server:
        writer = FeedWriter(server.url)
        writer.timeout = 0.5
        writer.write("trade_feeds", feeds(4, mode))
        with pytest.raises(ConnectionError):
            writer.flush()
        assert len(writer.feeds_queue["trade_feeds"]) == 4 and writer.cnt == 1
        server.mode = "ok"
        writer.flush()
        # The service saw the unanswered group too: a group it got but did not acknowledge is
        # sent again (at least once, never lost).
        last = fuzzkit.decode_body(server.requests[-1].body)["trade_feeds"]
    assert [row[3] for row in last] == [f"{mode} {i}" for i in range(4)]


def test_error_status_is_no_failure():
    with CaptureServer(mode="error") as server:
        writer = FeedWriter(server.url)
        writer.write("risk_feeds", [[1, 2, "d", *[0.5] * 9]])
        writer.flush()
        assert writer.cnt == 0 and not any(writer.feeds_queue.values())
        assert len(server.requests) == 1


# Whole backtests -----------------------------------------------------------------------------

class CountingWriter:
    """Stands between the feeder and the real writer and counts the feeds handed over."""

    def __init__(self, real):
        self.real = real
        self.counts = collections.Counter()
        self.failures = 0

    def write(self, key, arr):
        self.counts[key] += len(arr)  # queued even when the flush inside fails
        try:
            self.real.write(key, arr)
        except ConnectionError:
            self.failures += 1
            raise

    def __getattr__(self, name):
        return getattr(self.real, name)


class Chaos:
    """A second mod: wraps the first one's writer, and runs `on_day(n)` after each settlement
    and `on_tear_down()` before the first mod's tear-down."""

    def __init__(self, pro, on_day=None, on_tear_down=None):
        self.pro, self.on_day, self.on_tear_down = pro, on_day, on_tear_down
        self.writer = None
        self.day = 0

    def start_up(self, env, mod_config):
        from kelvane.events import EVENT

        self.writer = CountingWriter(self.pro.runenv.feeds_writer)
        self.pro.runenv.feeds_writer = self.writer
        env.event_bus.add_listener(EVENT.PRE_SETTLEMENT, self._settled)

    def _settled(self, event):
        self.day += 1
        if self.on_day:
            self.on_day(self.day)

    def tear_down(self, code, exception=None):
        if self.on_tear_down:
            self.on_tear_down()


@pytest.fixture
def backtest(home, tmp_path, monkeypatch):
    from kelvane.config import default_config
    from kelvane.run import run_backtest

    import kelvane_mod_pro
    import kelvane_mod_pro.runenv as runenv

    def run(url, *, sqlite_path=None, strategy=ROOT / "examples" / "strategy.py", chaos=None):
        sqlite_path = sqlite_path or create_run_records(tmp_path / "records" / "runs.sqlite3")
        monkeypatch.setattr(runenv, "FEED_SERVICE_URL", url)
        write_run_settings(home, sqlite_path, tmp_path / "pids")
        import kelvane_mod_pro.conf as conf
        conf.conf = None
        pro = kelvane_mod_pro.load_mod()
        mods = [("kelvane_mod_pro", pro)]
        extra = chaos(pro) if chaos else None
        if extra:
            mods.append(("chaos", extra))
        config = default_config(base={"start_date": START, "end_date": END,
                                      "benchmark": "KVIDX"})
        result = run_backtest(config, mods=mods, strategy_file=strategy, log_level="NONE")
        return result, pro, extra

    return run


def spooled_counts(folder):
    counts = collections.Counter()
    for path in pathlib.Path(folder).iterdir():
        for line in path.read_text(encoding="utf-8").splitlines():
            counts.update(json.loads(line)["feeds"])
    return counts


def rows(db_path, table):
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        return db.execute(f"SELECT * FROM {table}").fetchall()


def assert_delivered(writer, service):
    counts = service.counts()
    for kind in fuzzkit.KINDS:
        assert counts[kind] == writer.counts[kind], kind
    assert sum(writer.counts.values()) > 0


def test_backtest_with_the_service_down_from_the_start(backtest, tmp_path, capsys):
    url = closed_port_url()
    result, pro, chaos = backtest(url, chaos=Chaos)
    assert result.code == 2 and isinstance(result.exception, ConnectionError)
    assert url.split("/api")[0] in str(result.exception)
    (row,) = rows(tmp_path / "records" / "runs.sqlite3", "backtests")
    assert row[8] == str(result.exception)  # stored although every flush failed
    assert (tmp_path / "pids" / f"{os.getpid()}.identity").exists()
    writer = pro.runenv.feeds_writer.real
    # Tear-down spooled what it held; only the host's report of the failed tear-down came after.
    held = sum(len(v) for v in writer.feeds_queue.values())
    spooled = spooled_counts(tmp_path / "records" / "unsent_feeds")
    assert held + sum(spooled.values()) == sum(chaos.writer.counts.values())
    with start_service(tmp_path / "feeds.sqlite3", port=port_of(url)) as service:
        assert resend_main(["resend", "--url", service.url]) == 0
        writer.flush()
        assert_delivered(chaos.writer, service)
    # the exception's text, sent at tear-down; the host's own report of the failed tear-down
    # comes through the log handler after it
    texts = [row[3] for row in service.rows("log_feeds")]
    assert str(result.exception) in texts


def test_backtest_with_the_service_going_away_and_back(backtest, tmp_path):
    db = tmp_path / "feeds.sqlite3"
    box = {"service": start_service(db)}
    port = box["service"].port

    def on_day(n):
        if n == 10:
            box["service"].stop()

    def on_tear_down():
        box["service"] = start_service(db, port=port)

    try:
        result, pro, chaos = backtest(box["service"].url, chaos=lambda pro: Chaos(
            pro, on_day=on_day, on_tear_down=on_tear_down))
        # The first flush after day 10 fails in a listener: the host ends the run there.
        assert result.code == 2 and isinstance(result.exception, ConnectionError)
        assert chaos.writer.failures >= 1
        assert not any(pro.runenv.feeds_writer.real.feeds_queue.values())
        assert_delivered(chaos.writer, box["service"])
    finally:
        box["service"].stop()


def test_backtest_against_a_slow_service(backtest):
    with SlowServer(delay=0.05) as server:
        result, pro, chaos = backtest(server.url, chaos=Chaos)
        assert result.ok, result.exception
        got = fuzzkit.decode_requests([type("R", (), {"body": b})() for b in server.bodies])
    for kind in fuzzkit.KINDS:
        assert len(got.get(kind, [])) == chaos.writer.counts[kind], kind
    assert chaos.writer.counts["risk_feeds"] == len(result.dates)


# The run-record database ----------------------------------------------------------------------

LOCKER = textwrap.dedent("""
    import sqlite3, sys
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    db.execute("BEGIN EXCLUSIVE")
    print("locked", flush=True)
    sys.stdin.read()
    db.execute("ROLLBACK")
""")


def no_half_runs(db_path):
    algorithms, backtests = rows(db_path, "algorithms"), rows(db_path, "backtests")
    assert {a[0] for a in algorithms} == {b[1] for b in backtests}
    return len(backtests)


def test_database_locked_by_another_process(backtest, feed_service, run_records):
    locker = subprocess.Popen([sys.executable, "-c", LOCKER, str(run_records)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert locker.stdout.readline() == "locked\n"
        started = time.monotonic()
        result, pro, _ = backtest(feed_service.url, sqlite_path=run_records)
        waited = time.monotonic() - started
    finally:
        locker.stdin.close()
        locker.wait(10)
    assert isinstance(result.exception, sqlite3.OperationalError), result.exception
    assert "locked" in str(result.exception)
    assert waited >= 4.5  # the lock was waited for, not given up on at once
    assert not pro.active
    assert no_half_runs(run_records) == 0
    result, pro, _ = backtest(feed_service.url, sqlite_path=run_records)  # the lock is gone
    assert result.ok and no_half_runs(run_records) == 1


@pytest.fixture
def small_disk(tmp_path):
    """A 256 KiB tmpfs, mounted for the test; skipped where mounting is not allowed."""
    mount = tmp_path / "disk"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)],
                          capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.decode().strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def test_database_on_a_read_only_disk(backtest, feed_service, small_disk):
    db = create_run_records(small_disk / "runs.sqlite3")
    gc.collect()  # the schema's connection is closed only when collected
    subprocess.run(["mount", "-o", "remount,ro", str(small_disk)], check=True)
    result, pro, _ = backtest(feed_service.url, sqlite_path=db)
    assert isinstance(result.exception, sqlite3.OperationalError), result.exception
    assert "readonly" in str(result.exception) or "read-only" in str(result.exception)
    assert no_half_runs(db) == 0


def test_database_on_a_full_disk(backtest, feed_service, small_disk, tmp_path):
    db = create_run_records(small_disk / "runs.sqlite3")
    fd = os.open(small_disk / "filler", os.O_WRONLY | os.O_CREAT)
    with contextlib.suppress(OSError):
        while True:
            os.write(fd, b"\0" * 4096)
    os.close(fd)
    os.truncate(small_disk / "filler", os.path.getsize(small_disk / "filler") - 8192)
    strategy = tmp_path / "big_strategy.py"
    strategy.write_text((ROOT / "examples" / "strategy.py").read_text(encoding="utf-8")
                        + "\n# " + "x" * 300_000 + "\n", encoding="utf-8")
    result, pro, _ = backtest(feed_service.url, sqlite_path=db, strategy=strategy)
    assert isinstance(result.exception, sqlite3.OperationalError), result.exception
    assert "full" in str(result.exception)
    assert no_half_runs(db) == 0
    os.remove(small_disk / "filler")  # room again: the database is still sound and usable
    result, pro, _ = backtest(feed_service.url, sqlite_path=db)
    assert result.ok and no_half_runs(db) == 1


def test_database_folder_that_cannot_be_made(backtest, feed_service, tmp_path):
    blocker = tmp_path / "not_a_folder"
    blocker.write_text("a file where the database's folder should be")
    result, pro, _ = backtest(feed_service.url, sqlite_path=blocker / "runs.sqlite3")
    assert isinstance(result.exception, OSError), result.exception
    assert not isinstance(result.exception, sqlite3.Error)
    assert blocker.read_text() == "a file where the database's folder should be"
