"""Each feed group carries a key (the Idempotency-Key header): a group posted again after a lost
answer goes under the same key with the same feeds, so that a service that stored it the first
time can store it once; feeds written since go as a group with a key of its own."""

import json
import re
import time
import urllib.parse

import pytest

from support.capture_server import CaptureServer

from kelvane_mod_pro.feeder.feedpost import FeedWriter

KEY = re.compile(r"[0-9a-f]{32}")


def log(text):
    return [1, 2, "2024-01-02 15:00:00", text, 0]


def quiet_writer(url, spool=None):
    w = FeedWriter(url)
    w.last_flush_time = time.time() + 3600
    w.timeout = 2.0
    if spool is not None:
        w.spool_dir, w.spool_name = str(spool), "7"
    return w


def key_of(request):
    return request.headers["idempotency-key"]


def logs_of(body):
    fields = urllib.parse.parse_qs(body.decode("ascii") if isinstance(body, bytes) else body)
    return [feed[3] for feed in json.loads(fields["log_feeds"][0])] if "log_feeds" in fields else []


@pytest.fixture
def lossy():
    """A service that takes each request whole and then resets the connection unanswered, as one
    that stored a group and lost its answer."""
    with CaptureServer(mode="reset") as server:
        yield server


def test_every_group_has_a_key_of_its_own():
    with CaptureServer() as server:
        w = quiet_writer(server.url)
        for i in range(3):
            w.write("log_feeds", [log(f"l{i}")])
            w.flush()
        keys = [key_of(r) for r in server.requests]
    assert all(KEY.fullmatch(k) for k in keys) and len(set(keys)) == 3


def test_a_group_whose_answer_was_lost_goes_again_whole_under_its_key(lossy):
    w = quiet_writer(lossy.url)
    w.write("log_feeds", [log("a"), log("b")])
    w.write("trade_feeds", [[1, 2, "t", "x"]])
    with pytest.raises(ConnectionError):
        w.flush()
    lost = lossy.requests  # the client's own re-post on a fresh connection included
    assert len({key_of(r) for r in lost}) == 1 and len({r.body for r in lost}) == 1

    w.write("log_feeds", [log("c")])
    lossy.mode = "ok"
    w.flush()
    retry, rest = lossy.requests[len(lost):]
    assert (key_of(retry), retry.body) == (key_of(lost[0]), lost[0].body)
    assert logs_of(rest.body) == ["c"] and key_of(rest) != key_of(retry)
    # Both stored: nothing more goes next time.
    w.flush()
    assert lossy.requests[-1].body == b"" and key_of(lossy.requests[-1]) not in {
        key_of(retry), key_of(rest)}


def test_the_retry_takes_the_failed_groups_number_of_feeds_from_the_front(lossy):
    """Where Python code changed the lists in between, what stands at their front goes."""
    w = quiet_writer(lossy.url)
    w.write("log_feeds", [log("a"), log("b"), log("c")])
    with pytest.raises(ConnectionError):
        w.flush()
    lost = lossy.requests
    key = key_of(lost[0])
    del w.feeds_queue["log_feeds"][0]
    w.write("log_feeds", [log("d"), log("e")])
    lossy.mode = "ok"
    w.flush()
    retry, rest = lossy.requests[len(lost):]
    assert (key_of(retry), logs_of(retry.body)) == (key, ["b", "c", "d"])
    assert logs_of(rest.body) == ["e"] and key_of(rest) != key


def test_a_retry_that_fails_again_keeps_its_key_and_the_later_feeds_wait(lossy):
    w = quiet_writer(lossy.url)
    w.write("log_feeds", [log("a")])
    with pytest.raises(ConnectionError):
        w.flush()
    w.write("log_feeds", [log("b")])
    with pytest.raises(ConnectionError):
        w.flush()
    keys = {key_of(r) for r in lossy.requests}
    assert len(keys) == 1 and {logs_of(r.body)[0] for r in lossy.requests} == {"a"}
    assert [f[3] for f in w.feeds_queue["log_feeds"]] == ["a", "b"]


def test_spooled_groups_keep_their_keys(lossy, tmp_path):
    w = quiet_writer(lossy.url, spool=tmp_path)
    w.write("log_feeds", [log("a")])
    with pytest.raises(ConnectionError):
        w.flush()
    key = key_of(lossy.requests[0])
    w.write("log_feeds", [log("b")])
    path = w.spool_queued()
    with open(path, encoding="utf-8") as f:
        lines = [json.loads(line) for line in f]
    assert [(logs_of(g["body"]), g["key"] == key) for g in lines] == [(["a"], True), (["b"], False)]
    assert KEY.fullmatch(lines[1]["key"])
    assert w.feeds_queue["log_feeds"] == [] and w.spool_queued() is None


def test_a_refused_group_is_spooled_under_the_key_it_was_posted_with(tmp_path, system_log):
    with CaptureServer(mode=400) as server:
        w = quiet_writer(server.url, spool=tmp_path)
        w.write("log_feeds", [log("a")])
        w.flush()
        (request,) = server.requests
    (spooled,) = [json.loads(line) for p in tmp_path.iterdir() for line in p.open()]
    assert spooled["key"] == key_of(request) and spooled["why"]["status"] == 400


# --- a whole run through a service whose answers get lost ----------------------------------------

class RecordingWriter:
    """Stands between the feeder and the real writer and keeps every feed written, by kind."""

    def __init__(self, real):
        self.real, self.feeds = real, {}

    def write(self, key, arr):
        self.feeds.setdefault(key, []).extend(list(feed) for feed in arr)
        self.real.write(key, arr)

    def __getattr__(self, name):
        return getattr(self.real, name)


class Recording:
    def __init__(self, pro):
        self.pro, self.writer = pro, None

    def start_up(self, env, mod_config):
        self.writer = RecordingWriter(self.pro.runenv.feeds_writer)
        self.pro.runenv.feeds_writer = self.writer

    def tear_down(self, code, exception=None):
        pass


@pytest.mark.parametrize("delivery", ["inline", "background"])
def test_a_run_through_a_service_that_loses_every_third_answer_stores_each_feed_once(
        home, tmp_path, monkeypatch, feed_service, delivery):
    import datetime

    from conftest import ROOT, create_run_records, write_run_settings
    from kelvane.config import default_config
    from kelvane.run import run_backtest
    from support.answer_proxy import AnswerProxy

    import kelvane_mod_pro
    import kelvane_mod_pro.runenv as runenv

    records = create_run_records(tmp_path / "records" / "runs.sqlite3")
    write_run_settings(home, records, tmp_path / "pids", extra=f"""\
feed_delivery: {delivery}
""")
    with AnswerProxy(feed_service, drop=lambda number: number % 3 == 0) as proxy:
        monkeypatch.setattr(runenv, "FEED_SERVICE_URL", proxy.url)
        pro = kelvane_mod_pro.load_mod()
        recording = Recording(pro)
        config = default_config(base={"start_date": datetime.date(2019, 1, 2),
                                      "end_date": datetime.date(2019, 12, 31),
                                      "benchmark": "KVIDX"})
        result = run_backtest(config, mods=[("kelvane_mod_pro", pro), ("extra", recording)],
                              strategy_file=ROOT / "examples" / "strategy.py", log_level="NONE")
        posted = proxy.requests
    assert result.ok and not result.teardown_errors, (result.exception, result.teardown_errors)
    assert posted >= 9  # answers were lost (every third), and groups posted again
    assert feed_service.groups() <= posted - posted // 3  # a repeated key stored nothing
    assert not (tmp_path / "records" / "unsent_feeds").exists() or not any(
        (tmp_path / "records" / "unsent_feeds").iterdir())
    written = recording.writer.feeds
    received = feed_service.counts()
    held = {k: len(v) for k, v in pro.runenv.feeds_writer.feeds_queue.items()}
    for kind in FeedWriter.keys:
        assert received[kind] + held[kind] == len(written.get(kind, [])), kind
    texts = [row[3] for row in feed_service.rows("log_feeds")]
    assert texts == [feed[3] for feed in written["log_feeds"]][:len(texts)]
