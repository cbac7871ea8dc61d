"""Files the mod creates or appends to (spool files, the identity file, the spool file `resend`
rewrites) are its own regular files: whatever else stands at their path is refused with an
OSError naming it, and nothing is written through it."""

import errno
import json
import os
import sqlite3
import stat

import pytest

from conftest import write_run_settings
from kelvane.config import default_config
from kelvane.environment import Environment
from support.capture_server import CaptureServer

import kelvane_mod_pro.conf as conf_module
import kelvane_mod_pro.runenv as runenv
from kelvane_mod_pro.__main__ import main
from kelvane_mod_pro.feeder.feedpost import FeedWriter

LOG = [1, 2, "2024-01-02 15:00:00", "a log line", 0]
PRECIOUS = b"someone else's file\n"


def link_to_a_file(path, tmp_path):
    (tmp_path / "victim").write_bytes(PRECIOUS)
    path.symlink_to(tmp_path / "victim")
    return errno.ELOOP


def link_to_dev_null(path, tmp_path):
    path.symlink_to("/dev/null")
    return errno.ELOOP


def fifo(path, tmp_path):
    os.mkfifo(path)  # nobody reads it: a blocking open or write would wait for ever
    return errno.EINVAL


def directory(path, tmp_path):
    path.mkdir()
    return errno.EISDIR


def dangling_link(path, tmp_path):
    path.symlink_to(tmp_path / "nowhere")  # O_CREAT through it would make the target
    return errno.ELOOP


PLANTED = [link_to_a_file, link_to_dev_null, fifo, directory, dangling_link]


def assert_nothing_written_through(tmp_path):
    victim = tmp_path / "victim"
    assert not victim.exists() or victim.read_bytes() == PRECIOUS
    assert not os.path.lexists(tmp_path / "nowhere")


@pytest.fixture(autouse=True)
def no_current_environment():
    yield
    Environment.set_instance(None)


@pytest.mark.parametrize("plant", PLANTED)
def test_a_spool_file_that_is_not_ours_is_refused_and_the_group_named_on_the_log(
        tmp_path, system_log, plant):
    folder = tmp_path / "unsent_feeds"
    folder.mkdir()
    path = folder / f"7-{os.getpid()}.jsonl"
    expected = plant(path, tmp_path)
    writer = FeedWriter("http://127.0.0.1:9/unused")
    writer.spool_dir, writer.spool_name = str(folder), "7"
    with CaptureServer(mode=500) as refusing:
        writer.url = refusing.url
        writer.write("log_feeds", [LOG])
        with pytest.raises(OSError) as refused:
            writer.flush()
    assert (refused.value.errno, refused.value.filename) == (expected, str(path))
    assert "could not be kept" in system_log.records[-1].message
    assert_nothing_written_through(tmp_path)


def test_the_spool_folder_is_made_private_and_never_reached_through_a_link(tmp_path):
    writer = FeedWriter("http://127.0.0.1:9/unused")
    writer.spool_name = "7"
    old_mask = os.umask(0)
    try:
        writer.spool_dir = str(tmp_path / "records" / "unsent_feeds")
        writer.write("log_feeds", [LOG])
        writer.spool_queued()
    finally:
        os.umask(old_mask)
    assert stat.S_IMODE((tmp_path / "records" / "unsent_feeds").stat().st_mode) == 0o700

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (tmp_path / "linked").symlink_to(elsewhere)
    writer.spool_dir = str(tmp_path / "linked")
    writer.write("log_feeds", [LOG])
    with pytest.raises(OSError) as refused:
        writer.spool_queued()
    assert (refused.value.errno, refused.value.filename) == (errno.ELOOP, str(tmp_path / "linked"))
    assert list(elsewhere.iterdir()) == [] and writer.feeds_queue["log_feeds"] == [LOG]


@pytest.mark.parametrize("plant", PLANTED)
def test_an_identity_file_that_is_not_ours_is_refused_before_the_run_is_recorded(
        tmp_path, run_records, monkeypatch, plant):
    pids = tmp_path / "pids"
    pids.mkdir()
    path = pids / f"{os.getpid()}.identity"
    expected = plant(path, tmp_path)
    monkeypatch.setattr(conf_module, "conf",
                        {"sqlite_path": str(run_records), "pid_path": str(pids)}, raising=False)
    strategy = tmp_path / "strategy.py"
    strategy.write_text("def init(context):\n    pass\n")
    env = Environment(default_config(base={"strategy_file": str(strategy)}))
    with pytest.raises(OSError) as refused:
        runenv.ProEnv(env, {})
    assert (refused.value.errno, refused.value.filename) == (expected, str(path))
    with sqlite3.connect(run_records) as db:
        assert db.execute("SELECT count(*) FROM backtests").fetchone() == (0,)
    assert_nothing_written_through(tmp_path)


@pytest.mark.parametrize("plant", [link_to_a_file, link_to_dev_null, fifo])
def test_resend_refuses_a_spool_path_that_is_not_a_plain_file(home, tmp_path, capsys, plant):
    write_run_settings(home, tmp_path / "runs.sqlite3", tmp_path / "pids")
    path = tmp_path / "planted.jsonl"
    if plant is link_to_a_file:  # a spool line, so that a resend through the link would send it
        line = {"url": "http://127.0.0.1:9/x", "why": {"status": 500}, "feeds": {}, "body": ""}
        (tmp_path / "victim").write_bytes(json.dumps(line).encode() + b"\n")
        path.symlink_to(tmp_path / "victim")
        before = (tmp_path / "victim").read_bytes()
    else:
        plant(path, tmp_path)
        before = None
    with CaptureServer() as server:
        assert main(["resend", "--url", server.url, str(path)]) == 1
        assert server.requests == []
    assert "not a regular file" in capsys.readouterr().out
    if before is not None:
        assert (tmp_path / "victim").read_bytes() == before


def test_resend_s_rewrite_takes_no_name_someone_else_could_have_planted(home, tmp_path):
    write_run_settings(home, tmp_path / "runs.sqlite3", tmp_path / "pids")
    folder = tmp_path / "unsent_feeds"
    writer = FeedWriter("http://127.0.0.1:9/unused")
    writer.spool_dir, writer.spool_name = str(folder), "7"
    for _ in range(2):
        writer.write("log_feeds", [LOG])
        path = writer.spool_queued()
    (tmp_path / "victim").write_bytes(PRECIOUS)
    # A name made from the file's name and the process id is a name anyone can plant a link at.
    (folder / f".{os.path.basename(path)}.resend-{os.getpid()}").symlink_to(tmp_path / "victim")
    with CaptureServer(mode=500) as refusing:
        assert main(["resend", "--url", refusing.url, path]) == 1  # both refused: rewritten
    assert (tmp_path / "victim").read_bytes() == PRECIOUS
    assert [json.loads(line)["why"]["status"] for line in open(path, "rb")] == [500, 500]
