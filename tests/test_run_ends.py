"""How a run ended, told by its tear-down's last group in the Kmp-Run-End header: the writer's
side (the header on the right group, once, also when empty and in the background), the feed
service's (parsed, refused with a reason, stored with its group once) and the status derived
from it."""

import contextlib
import http.client
import math
import sqlite3
import time
import urllib.parse

import pytest

from feedservice.run_ends import parse_run_end, read_run_ends, run_status
from support.capture_server import CaptureServer

from kelvane_mod_pro.feeder.feedpost import FeedWriter

LOG = [1, 7, "2024-01-02 15:00:00", "a line", 0]


def quiet_writer(url, mode="inline"):
    w = FeedWriter(url)
    w.last_flush_time = time.time() + 3600
    w.feed_delivery = mode
    return w


def run_end_headers(requests):
    return [r.headers.get("kmp-run-end") for r in requests]


@pytest.mark.parametrize("mode", ["inline", "background"])
def test_the_end_goes_once_on_the_last_group_of_the_next_flush_even_empty(mode):
    with CaptureServer() as server:
        w = quiet_writer(server.url, mode)
        w.write("log_feeds", [LOG])
        w.flush()
        w.tell_run_end("failed", 3, 7)
        assert w.run_end == "end=failed&algorithm_id=3&backtest_id=7"
        w.flush()  # nothing queued: an empty group carries it
        w.write("log_feeds", [LOG])
        w.flush()
        w.feed_delivery = "inline"
        requests = server.wait_for(3)
    assert run_end_headers(requests) == [None, "end=failed&algorithm_id=3&backtest_id=7", None]
    assert requests[1].body == b""
    assert w.run_end is None


@pytest.mark.parametrize("algorithm_id, backtest_id, value", [
    (3, 7, "end=interrupted&algorithm_id=3&backtest_id=7"),
    ("3", "7", "end=interrupted&algorithm_id=%223%22&backtest_id=%227%22"),
    (2**70, "a b&c=é", "end=interrupted&algorithm_id=1180591620717411303424"
                       "&backtest_id=%22a+b%26c%3D%5Cu00e9%22"),
])
def test_ids_are_told_as_the_json_the_feeds_carry_form_encoded(algorithm_id, backtest_id, value):
    w = FeedWriter("http://127.0.0.1:9/")
    w.tell_run_end("interrupted", algorithm_id, backtest_id)
    assert w.run_end == value
    assert parse_run_end(value) == ("interrupted", algorithm_id, backtest_id)


@pytest.mark.parametrize("end, ids, error", [
    ("done", (1, 2), ValueError),
    ("", (1, 2), ValueError),
    ("finished", (object(), 2), TypeError),
])
def test_tell_run_end_refuses_what_cannot_be_told(end, ids, error):
    w = FeedWriter("http://127.0.0.1:9/")
    with pytest.raises(error):
        w.tell_run_end(end, *ids)
    assert w.run_end is None


# --- the feed service ----------------------------------------------------------------------------

def post(service, body=b"", headers=()):
    url = urllib.parse.urlsplit(service.url)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
    try:
        conn.request("POST", url.path, body=body,
                     headers={"Content-Type": "application/x-www-form-urlencoded", **dict(headers)})
        answer = conn.getresponse()
        return answer.status, answer.read().decode()
    finally:
        conn.close()


def stored_ends(service):
    with contextlib.closing(sqlite3.connect(service.db_path)) as db:
        return db.execute("SELECT group_id, algorithm_id, backtest_id, end FROM run_ends "
                          "ORDER BY rowid").fetchall()


def test_the_service_stores_an_end_with_its_group_once_per_key(feed_service):
    end = {"Kmp-Run-End": "end=finished&algorithm_id=1&backtest_id=%227%22"}
    assert post(feed_service, headers={"Idempotency-Key": "k1", **end})[0] == 200
    assert post(feed_service, headers={"Idempotency-Key": "k1", **end})[0] == 200  # again
    assert post(feed_service, headers={"Idempotency-Key": "k2"})[0] == 200
    later = {"Kmp-Run-End": "end=failed&algorithm_id=1&backtest_id=7"}
    assert post(feed_service, headers={"Idempotency-Key": "k3", **later})[0] == 200
    ends = stored_ends(feed_service)
    assert [row[1:] for row in ends] == [(1, "7", "finished"), (1, 7, "failed")]
    with contextlib.closing(sqlite3.connect(feed_service.db_path)) as db:
        groups = [row[0] for row in db.execute("SELECT id FROM feed_groups ORDER BY id")]
        assert [row[0] for row in ends] == [groups[0], groups[2]]
        told = read_run_ends(db)
    # An int id and a digit string are two runs.
    assert {k: v["end"] for k, v in told.items()} == {"7": "finished", 7: "failed"}


@pytest.mark.parametrize("value", [
    "end=finished&algorithm_id=1",
    "end=finished&algorithm_id=1&backtest_id=7&extra=1",
    "end=finished&algorithm_id=1&backtest_id=7&end=failed",
    "end=done&algorithm_id=1&backtest_id=7",
    "end=finished&algorithm_id=1&backtest_id=seven",
    "end=finished&algorithm_id=true&backtest_id=7",
    "end=finished&algorithm_id=1&backtest_id=%5B7%5D",
    "end=finished&algorithm_id=1&backtest_id=%FF",
    "end=finished&algorithm_id=1&backtest_id=" + "9" * 5000,
    "finished",
])
def test_the_service_refuses_a_run_end_it_cannot_read_with_a_reason(feed_service, value):
    status, text = post(feed_service, headers={"Kmp-Run-End": value})
    assert status == 400 and "Kmp-Run-End" in text
    assert stored_ends(feed_service) == [] and feed_service.groups() == 0


@pytest.mark.parametrize("end, exception, age, status", [
    ("finished", None, 1.0, "finished"),
    ("interrupted", None, 999.0, "interrupted"),
    ("failed", None, 1.0, "failed"),
    (None, "ZeroDivisionError: division by zero", 999.0, "failed"),
    (None, "KeyboardInterrupt", 1.0, "interrupted"),
    (None, "SystemExit", 999.0, "interrupted"),
    (None, None, 3.0, "running"),
    (None, None, 10.0, "running"),
    (None, None, 10.5, "ended without tear-down"),
    (None, None, math.inf, "ended without tear-down"),
    (None, None, None, "ended without tear-down"),
])
def test_run_status(end, exception, age, status):
    assert run_status(end, exception, age, 10.0) == status
