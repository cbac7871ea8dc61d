"""The stand-in feed service stores a group posted under an Idempotency-Key once: the key is kept
with the group, in its transaction, so a repeat is answered 200 and stores nothing, after a
restart too."""

import http.client
import json
import urllib.parse

import pytest

from feedservice.testing import start_service

PATH = "/api/v1/feedgroup"


def group(text):
    feeds = [[1, 2, "2024-01-02 15:00:00", text, 0]]
    return f"log_feeds={urllib.parse.quote_plus(json.dumps(feeds))}".encode()


def post(svc, body, *keys):
    conn = http.client.HTTPConnection(svc.host, svc.port, timeout=10)
    try:
        conn.putrequest("POST", PATH)
        conn.putheader("Content-Type", "application/x-www-form-urlencoded")
        conn.putheader("Content-Length", str(len(body)))
        for key in keys:
            conn.putheader("Idempotency-Key", key)
        conn.endheaders(body)
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


def texts(svc):
    return [row[3] for row in svc.rows("log_feeds")]


def test_a_repeated_key_stores_nothing_even_after_a_restart(tmp_path):
    db = tmp_path / "feeds.sqlite3"
    key = "0f" * 16
    with start_service(db) as svc:
        assert post(svc, group("first"), key)[0] == 200
        status, text = post(svc, group("first"), key)
        assert status == 200 and "nothing stored" in text
        assert post(svc, group("other key"), "1" * 32)[0] == 200
        assert post(svc, group("no key"))[0] == 200
        assert post(svc, group("no key"))[0] == 200  # without a key, every POST is a new group
    with start_service(db) as svc:
        assert post(svc, group("first"), key)[0] == 200
        assert texts(svc) == ["first", "other key", "no key", "no key"]
        assert svc.groups() == 4


@pytest.mark.parametrize("keys", [("",), ("k" * 256,), ("a\x01b",), ("é",), ("one", "two")],
                         ids=["empty", "too-long", "control", "not-ascii", "conflicting"])
def test_a_key_that_is_no_key_is_refused_and_nothing_stored(tmp_path, keys):
    with start_service(tmp_path / "feeds.sqlite3") as svc:
        status, text = post(svc, group("x"), *keys)
        assert status == 400 and "Idempotency-Key" in text
        assert svc.groups() == 0
