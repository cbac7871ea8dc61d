"""`runs`: the recorded runs newest first, read-only, with the feeds still in the spool."""

import contextlib
import datetime
import json
import os
import socket
import sqlite3
import subprocess
import sys

import pytest

from conftest import ROOT, create_run_records, write_run_settings, write_settings
from support.capture_server import CaptureServer, closed_port_url

from kelvane_mod_pro.__main__ import main
from kelvane_mod_pro.feeder.feedpost import FeedWriter


def runs(capsys, *argv):
    status = main(["runs", *argv])
    out, err = capsys.readouterr()
    return status, out, err


def runs_json(capsys, *argv):
    status, out, err = runs(capsys, "--json", *argv)
    assert status == 0, err
    return json.loads(out)


def spool_feeds(folder, name, counts):
    """Spools one group per entry of `counts` (that many log feeds each) as a run's writer does
    when the service is away at tear-down; returns the file."""
    writer = FeedWriter(closed_port_url())
    writer.spool_dir, writer.spool_name = str(folder), name
    for n in counts:
        writer.write("log_feeds", [[1, 2, "2019-01-02 15:00:00", f"line {i}", 0]
                                   for i in range(n)])
        writer.spool_queued()
    return folder / f"{name}-{os.getpid()}.jsonl"


def insert_backtest(db_path, **columns):
    names = ", ".join(columns)
    marks = ", ".join("?" for _ in columns)
    with contextlib.closing(sqlite3.connect(db_path)) as db, db:
        return db.execute(f"INSERT INTO backtests ({names}) VALUES ({marks})",
                          tuple(columns.values())).lastrowid


@pytest.fixture
def records(home, tmp_path, monkeypatch):
    """A run-record database named by the settings; no feed service where the mod posts."""
    import kelvane_mod_pro.runenv as runenv

    monkeypatch.setattr(runenv, "FEED_SERVICE_URL", closed_port_url())
    db = create_run_records(tmp_path / "records" / "runs.sqlite3")
    write_run_settings(home, db, tmp_path / "pids")
    return db


def test_recorded_runs_are_listed_newest_first_with_outcome_dates_and_spool(
        records, tmp_path, feed_service, capsys, monkeypatch):
    from kelvane.config import default_config
    from kelvane.run import run_backtest

    import kelvane_mod_pro
    import kelvane_mod_pro.runenv as runenv

    monkeypatch.setattr(runenv, "FEED_SERVICE_URL", feed_service.url)
    recorded = []
    for strategy, comment, end in (("strategy.py", "first", "2019-01-31"),
                                   ("failing_strategy.py", "second", "2019-02-28")):
        config = default_config(base={"start_date": "2019-01-02", "end_date": end,
                                      "accounts": {"STOCK": 100000}},
                                mod={"kelvane_mod_pro": {"comment": comment}})
        mod = kelvane_mod_pro.load_mod()
        run_backtest(config, mods=[("kelvane_mod_pro", mod)],
                     strategy_file=ROOT / "examples" / strategy, log_level="NONE")
        recorded.append((mod.runenv.algorithm_id, mod.runenv.backtest_id))
    (first_algorithm, first), (second_algorithm, second) = recorded
    spool = records.parent / "unsent_feeds"
    spool_feeds(spool, str(first), [3, 2])
    (spool / f"{first}-99.jsonl").write_bytes(b'{"feeds": {"log_feeds": 4}, "bo')  # being written
    spool_feeds(spool, "77", [5])  # a run that is not listed
    with contextlib.closing(sqlite3.connect(records)) as db:
        started = dict(db.execute("SELECT id, last_modified FROM algorithms"))

    listed = runs_json(capsys)
    assert listed == [
        {"id": second, "algorithm_id": second_algorithm, "started": started[second_algorithm],
         "start_date": "2019-01-02", "end_date": "2019-02-28", "exception_stored": True,
         "comment": "second", "status": "failed", "spooled_groups": 0, "spooled_feeds": 0},
        {"id": first, "algorithm_id": first_algorithm, "started": started[first_algorithm],
         "start_date": "2019-01-02", "end_date": "2019-01-31", "exception_stored": False,
         "comment": "first", "status": "finished", "spooled_groups": 2, "spooled_feeds": 5},
    ]
    datetime.datetime.strptime(listed[0]["started"], "%Y-%m-%d %H:%M:%S")
    assert [run["id"] for run in runs_json(capsys, "--limit", "1")] == [second]

    status, out, _ = runs(capsys)
    header, *rows = out.splitlines()
    assert header.split() == ["id", "algorithm", "started", "(Asia/Shanghai)", "dates",
                              "status", "exception", "spooled", "feeds", "comment"]
    assert rows[0].split()[-7:] == ["2019-01-02", "to", "2019-02-28", "failed", "yes", "0",
                                    "second"]
    assert rows[1].split()[-7:] == ["2019-01-02", "to", "2019-01-31", "finished", "no", "5",
                                    "first"]


def test_rows_of_other_programs_are_shown_as_they_are_and_cannot_break_the_table(records,
                                                                                capsys):
    insert_backtest(records, algorithm_id=None, config="not json", exception="",
                    comment="red \x1b[31m\nnext line")
    insert_backtest(records, algorithm_id=42, config='["a list"]', comment=b"\xff bytes")
    insert_backtest(records, config='{"start_date": "2020-01-02"}', comment="x" * 60)

    third, second, first = runs_json(capsys, "--limit", "0")
    # An exception with an empty text is still a stored exception.
    assert (first["exception_stored"], second["exception_stored"]) == (True, False)
    assert (first["start_date"], second["start_date"], third["start_date"]) == (
        None, None, "2020-01-02")
    assert second["algorithm_id"] == 42 and second["started"] is None
    assert second["comment"] == "\ufffd bytes"

    status, out, _ = runs(capsys)
    assert status == 0
    lines = out.splitlines()
    assert len(lines) == 4  # the header and one line per run
    assert "\x1b" not in out and "red \\x1b[31m\\nnext line" in lines[3]
    assert "2020-01-02 to ?" in lines[1] and lines[1].endswith("x" * 37 + "...")


@pytest.mark.parametrize("service", ["down", "silent", "not the feed service"])
def test_without_an_answering_service_the_status_is_the_records(records, capsys, service):
    for exception in (None, "KeyboardInterrupt", "SystemExit", "ValueError: boom", ""):
        insert_backtest(records, exception=exception)
    with contextlib.ExitStack() as stack:
        if service == "down":
            url = closed_port_url()
        elif service == "silent":  # takes the connection, never answers
            listener = stack.enter_context(socket.create_server(("127.0.0.1", 0)))
            url = f"http://127.0.0.1:{listener.getsockname()[1]}/api/v1/feedgroup"
        else:
            server = stack.enter_context(CaptureServer())
            url = server.url
        listed = runs_json(capsys, "--feed-url", url)
    assert [run["status"] for run in listed] == [
        "failed", "failed", "interrupted", "interrupted", "-"]


@pytest.mark.parametrize("limit, listed", [("99999999999999999999", 3), ("1", 1), ("0", 3)])
def test_any_whole_number_is_a_limit(records, capsys, limit, listed):
    for i in range(3):
        insert_backtest(records, comment=f"run {i}")
    assert len(runs_json(capsys, "--limit", limit)) == listed


@pytest.mark.parametrize("limit", ["-1", "-99999999999999999999", "ten", "1.5"])
def test_a_limit_that_is_no_count_is_a_usage_error(records, capsys, limit):
    with pytest.raises(SystemExit) as exited:
        main(["runs", "--limit", limit])
    assert exited.value.code == 2
    err = capsys.readouterr().err
    assert "usage:" in err and "--limit" in err and "Traceback" not in err


def test_runs_reads_without_waiting_for_a_run_that_is_writing(records, capsys):
    insert_backtest(records, comment="committed")
    writer = sqlite3.connect(records, isolation_level=None)
    try:
        writer.execute("BEGIN IMMEDIATE")
        writer.execute("INSERT INTO backtests (comment) VALUES ('not yet committed')")
        assert [run["comment"] for run in runs_json(capsys)] == ["committed"]
    finally:
        writer.execute("ROLLBACK")
        writer.close()


@pytest.mark.parametrize("make, expected", [
    (lambda home, tmp: None, "no settings file at"),
    (lambda home, tmp: write_settings(home, "bundle_path: x\n"), "gives no sqlite_path"),
    (lambda home, tmp: write_run_settings(home, tmp / "none" / "runs.sqlite3", tmp),
     "no run-record database at {tmp}/none/runs.sqlite3: `python -m kelvane_mod_pro init`"),
    (lambda home, tmp: write_run_settings(home, "~/runs.sqlite3", tmp),
     "a leading ~ is not your home"),
    (lambda home, tmp: (sqlite3.connect(tmp / "empty.sqlite3").close(),
                        write_run_settings(home, tmp / "empty.sqlite3", tmp)),
     "is not a run-record database (no such table: backtests)"),
    (lambda home, tmp: ((tmp / "text").write_text("not a database\n" * 100),
                        write_run_settings(home, tmp / "text", tmp)),
     "cannot read {tmp}/text: file is not a database"),
    (lambda home, tmp: write_run_settings(home, tmp, tmp), "is not a database file"),
], ids=["no-settings", "no-sqlite-path", "no-database", "tilde", "no-tables", "not-a-database",
        "a-folder"])
def test_what_keeps_runs_from_listing_is_named_and_exits_1(home, tmp_path, capsys, monkeypatch,
                                                           make, expected):
    monkeypatch.chdir(tmp_path)
    make(home, tmp_path)
    before = sorted(os.listdir(tmp_path))
    status, out, err = runs(capsys)
    assert (status, out) == (1, "")
    assert err.startswith("runs: ") and expected.format(tmp=tmp_path) in err, err
    assert sorted(os.listdir(tmp_path)) == before  # nothing created, not even a database


def test_the_console_script_runs_the_same_commands(records, home):
    script = os.path.join(os.path.dirname(sys.executable), "kelvane-mod-pro")
    if not os.path.exists(script):
        pytest.skip("the package is not installed with its console script here")
    done = subprocess.run([script, "runs"], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, HOME=str(home)))
    assert (done.returncode, done.stdout) == (0, f"no runs recorded in {records}\n"), done.stderr
