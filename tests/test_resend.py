"""`python -m kelvane_mod_pro resend`: the spooled groups are posted in order, byte for byte, and
only those answered 2xx leave their file."""

import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from conftest import write_run_settings
from support.answer_proxy import AnswerProxy
from support.capture_server import CaptureServer, closed_port_url

from kelvane_mod_pro.__main__ import main
from kelvane_mod_pro.feeder.feedpost import FeedWriter, _post_form


def log(text):
    return [1, 2, "2024-01-02 15:00:00", text, 0]


@pytest.fixture
def spool(home, tmp_path):
    """The spool folder of the settings' run-record database."""
    write_run_settings(home, tmp_path / "records" / "runs.sqlite3", tmp_path / "pids")
    return tmp_path / "records" / "unsent_feeds"


def spool_groups(spool, name, texts_per_group, refused_first=True):
    """Spools one group per entry of `texts_per_group` into the file of `name`, the way a run
    does: a refused group, then what tear-down found still queued. Returns the file's path."""
    writer = FeedWriter(closed_port_url())
    writer.spool_dir, writer.spool_name = str(spool), name
    for i, texts in enumerate(texts_per_group):
        writer.write("log_feeds", [log(t) for t in texts])
        writer.write("trade_feeds", [[1, 2, "t", "600000.XSHG", i]])
        if i == 0 and refused_first:
            with CaptureServer(mode=500) as refusing:
                writer.url = refusing.url
                writer.flush()
            writer.url = closed_port_url()
        else:
            writer.spool_queued()
    return spool / f"{name}-{os.getpid()}.jsonl"


def bodies(path):
    return [json.loads(line)["body"].encode() for line in path.read_bytes().splitlines()]


def test_service_up_gets_every_group_once_in_order_and_the_files_are_emptied(spool, capsys):
    first = spool_groups(spool, "1", [["a", "é"], ["b"], ["c"]])
    second = spool_groups(spool, "2", [["d"]], refused_first=False)
    expected = bodies(first) + bodies(second)
    with CaptureServer() as server:
        assert main(["resend", "--url", server.url]) == 0
        assert [r.body for r in server.requests] == expected
    assert not first.exists() and not second.exists()
    out = capsys.readouterr().out.splitlines()
    assert out == [f"{first}: sent 3 groups (7 feeds), left 0",
                   f"{second}: sent 1 groups (2 feeds), left 0"]


def test_service_down_keeps_everything_and_exits_1(spool, tmp_path):
    path = spool_groups(spool, "1", [["a"], ["b"]])
    before = bodies(path)
    untried = path.read_text(encoding="utf-8").splitlines()[1]
    url = closed_port_url()
    done = subprocess.run([sys.executable, "-m", "kelvane_mod_pro", "resend", "--url", url,
                           str(path)],
                          capture_output=True, text=True, env={**os.environ, "HOME": str(tmp_path)})
    assert done.returncode == 1
    assert done.stdout.startswith(f"{path}: sent 0 groups (0 feeds), left 2: ")
    assert url.split("/api")[0] in done.stdout
    assert bodies(path) == before
    first, second = path.read_text(encoding="utf-8").splitlines()
    assert json.loads(first)["why"]["error"].startswith(f"feed group POST to {url} failed")
    # Not tried once the service was found away (order is kept); a line spooled without a key
    # has been given one, to be posted under from now on.
    untried, second = json.loads(untried), json.loads(second)
    assert re.fullmatch("[0-9a-f]{32}", second["key"])
    assert {k: v for k, v in second.items() if k != "key"} == \
        {k: v for k, v in untried.items() if k != "key"}


def test_a_group_refused_again_stays_with_its_new_reason(spool, capsys):
    path = spool_groups(spool, "1", [["a"], ["b"]])
    first, second = path.read_text(encoding="utf-8").splitlines()
    with CaptureServer(mode=404) as refusing, CaptureServer() as taking:
        path.write_text(first.replace(json.loads(first)["url"], refusing.url) + "\n"
                        + second.replace(json.loads(second)["url"], taking.url) + "\n")
        assert main(["resend", str(path)]) == 1
        assert len(taking.requests) == 1 and len(refusing.requests) == 1
    (kept,) = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]
    assert kept["why"] == {"status": 404, "reason": "Refused Here"}
    assert kept["body"] == json.loads(first)["body"] and kept["url"] == refusing.url
    assert capsys.readouterr().out.strip().endswith("left 1: 404 Refused Here")


def test_a_torn_last_line_is_skipped_with_a_warning(spool, capsys):
    path = spool_groups(spool, "1", [["a"], ["b"]])
    expected = bodies(path)
    with open(path, "ab") as f:
        f.write(b'{"url": "http://127.0.0.1:1/", "body": "log_fe')
    with CaptureServer() as server:
        assert main(["resend", "--url", server.url, str(spool)]) == 0
        assert [r.body for r in server.requests] == expected
    assert "torn" in capsys.readouterr().err and not path.exists()


def test_groups_spooled_while_a_resend_runs_are_kept(spool, monkeypatch):
    path = spool_groups(spool, "1", [["a"], ["b"]])
    writer = FeedWriter(closed_port_url())
    writer.spool_dir, writer.spool_name = str(spool), "1"
    from kelvane_mod_pro.feeder import feedpost

    real_post = feedpost._post_form

    def post_and_spool_another(*args, **keywords):
        writer.write("log_feeds", [log("spooled meanwhile")])
        writer.spool_queued()
        return real_post(*args, **keywords)

    monkeypatch.setattr(feedpost, "_post_form", post_and_spool_another)
    with CaptureServer() as server:
        assert main(["resend", "--url", server.url, str(path)]) == 1  # two more came in
    left = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]
    assert [g["feeds"] for g in left] == [{"log_feeds": 1}, {"log_feeds": 1}]


def test_nothing_to_send_and_a_file_that_is_not_there(spool, capsys):
    assert main(["resend"]) == 0
    assert "no spooled feed groups" in capsys.readouterr().out
    assert main(["resend", str(spool / "typo.jsonl")]) == 2
    assert "no such spool file" in capsys.readouterr().err


def test_ctrl_c_during_a_resend_post_aborts_it_and_keeps_the_file(spool):
    path = spool_groups(spool, "1", [["a"]])
    before = bodies(path)
    with CaptureServer(mode="stall") as server:
        proc = subprocess.Popen(
            [sys.executable, "-m", "kelvane_mod_pro", "resend", "--url", server.url, str(path)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            # as from a terminal: a job a shell starts in the background has SIGINT ignored
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        server.wait_for(1)
        proc.send_signal(signal.SIGINT)
        try:
            _, err = proc.communicate(timeout=15)  # far below the POST's 60 s time-out
        except subprocess.TimeoutExpired:
            proc.kill()
            pytest.fail("the POST was not aborted by Ctrl-C")
    assert proc.returncode != 0 and "KeyboardInterrupt" in err, err
    assert bodies(path) == before


@pytest.mark.parametrize("key, sent", [(None, None), ("0123456789abcdef0123456789abcdef",
                                                      "0123456789abcdef0123456789abcdef")])
def test_post_form_sends_the_group_key_only_when_given(key, sent):
    with CaptureServer() as server:
        assert _post_form(server.url, b"a=1", idempotency_key=key) == (200, "OK")
        (request,) = server.wait_for(1)
    assert request.headers.get("idempotency-key") == sent


@pytest.mark.parametrize("key", ["a\r\nX-Evil: 1", "a\x00b", " lead", "trail ", "caf\u00e9"])
def test_post_form_refuses_a_key_that_is_no_header_value(key):
    with pytest.raises(ValueError, match="idempotency key"):
        _post_form("http://127.0.0.1:9/", b"", idempotency_key=key)


# At most once: a claim per file, each 2xx made durable at once, groups posted under their keys

def spool_logs(spool, name, texts):
    """Spools one group of one log feed per text into the file of `name`; returns its path."""
    writer = FeedWriter(closed_port_url())
    writer.spool_dir, writer.spool_name = str(spool), name
    for text in texts:
        writer.write("log_feeds", [log(text)])
        writer.spool_queued()
    return spool / f"{name}-{os.getpid()}.jsonl"


def stored_texts(service):
    return [row[3] for row in service.rows("log_feeds")]


def left_texts(path):
    if not path.exists():
        return []
    return [form_texts(json.loads(line)["body"]) for line in path.read_bytes().splitlines()
            if line.strip()]


def form_texts(body):
    (feeds,) = [json.loads(v) for k, v in urllib.parse.parse_qsl(body) if k == "log_feeds"]
    (feed,) = feeds
    return feed[3]


def resend_command(url, path):
    return [sys.executable, "-m", "kelvane_mod_pro", "resend", "--url", url, str(path)]


def terminal_sigint():
    # as from a terminal: a job a shell starts in the background has SIGINT ignored
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_a_group_whose_answer_was_lost_is_stored_once(spool, feed_service):
    path = spool_logs(spool, "1", "abc")
    # Every answer after the first is lost (the client's own re-post of b on a new connection
    # too): the service has stored b, the resend does not know it.
    with AnswerProxy(feed_service, drop=lambda number: number >= 2) as proxy:
        assert main(["resend", "--url", proxy.url, str(path)]) == 1
    assert stored_texts(feed_service) == ["a", "b"]
    assert main(["resend", "--url", feed_service.url, str(path)]) == 0
    assert stored_texts(feed_service) == ["a", "b", "c"]
    assert not path.exists()


def test_a_second_resend_leaves_a_busy_file_and_a_writer_appends_meanwhile(spool, feed_service):
    path = spool_logs(spool, "1", "abc")
    hold = threading.Event()
    with AnswerProxy(feed_service, hold=hold) as proxy:
        first = subprocess.Popen(resend_command(proxy.url, path), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        assert proxy.wait_for(1)  # the first resend holds the file, its first POST held here
        second = subprocess.run(resend_command(feed_service.url, path), capture_output=True,
                                text=True, timeout=30)
        assert second.returncode == 1
        assert second.stdout == f"{path}: busy: another resend is sending it; left as it is\n"

        appending = threading.Thread(target=spool_logs, args=(spool, "1", "d"))
        appending.start()
        appending.join(10)
        assert not appending.is_alive()  # the writer did not wait for the resend
        hold.set()
        out, err = first.communicate(timeout=30)
    assert first.returncode == 1, err
    assert out == f"{path}: sent 3 groups (3 feeds), left 1: groups spooled while this resend ran\n"
    assert stored_texts(feed_service) == ["a", "b", "c"]
    assert left_texts(path) == ["d"]


def test_ctrl_c_at_random_points_leaves_only_what_was_not_answered(spool, feed_service):
    texts_of = lambda round_: [f"{round_}-{i}" for i in range(150)]  # noqa: E731
    # How long a whole resend takes here, start-up included: Ctrl-C comes within that.
    started = time.monotonic()
    subprocess.run(resend_command(feed_service.url, spool_logs(spool, "whole", texts_of("w"))),
                   capture_output=True, check=True, timeout=60)
    whole = time.monotonic() - started
    rng = random.Random()
    seed = rng.randrange(1 << 30)
    rng.seed(seed)
    for round_ in range(6):
        texts = texts_of(round_)
        path = spool_logs(spool, f"r{round_}", texts)
        proc = subprocess.Popen(resend_command(feed_service.url, path), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=terminal_sigint)
        time.sleep(rng.uniform(0, whole))
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=30)
        stored = [t for t in stored_texts(feed_service) if t.startswith(f"{round_}-")]
        left = left_texts(path)
        note = f"seed {seed}, round {round_}: {len(stored)} stored, {len(left)} left"
        assert stored == texts[:len(stored)], note  # in order, each once
        assert set(stored) | set(left) == set(texts), note
        # Only the group whose answer was on its way when Ctrl-C came may be both.
        assert len(set(stored) & set(left)) <= 1, note
        if path.exists():
            assert main(["resend", "--url", feed_service.url, str(path)]) == 0
        stored = [t for t in stored_texts(feed_service) if t.startswith(f"{round_}-")]
        assert stored == texts, note


def test_rewrites_left_by_a_killed_resend_go_with_the_next_one(spool):
    path = spool_groups(spool, "7", [["a"], ["b"]])
    left = [spool / f".{path.name}.{middle}.resend" for middle in ("k1l_ed0x", "2abcdefg")]
    # Not rewrites of this file: another file's, and names a rewrite never has.
    others = [spool / f".{path.name}.x.abcdefgh.resend", spool / f".{path.name}.short.resend",
              spool / f".{path.name}x.abcdefgh.resend"]
    for p in left + others:
        p.write_bytes(b"{}\n")
    with CaptureServer() as server:
        assert main(["resend", "--url", server.url, str(path)]) == 0
        assert len(server.requests) == 2
    assert not path.exists()
    assert not any(p.exists() for p in left)
    assert all(p.exists() for p in others)
