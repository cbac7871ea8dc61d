"""The feed service as several worker processes on one listening socket (`--workers N`): every
group stored once whichever worker takes it, and the workers stop with the service."""

import concurrent.futures
import http.client
import json
import os
import signal
import subprocess
import sys
import time
import urllib.parse

import pytest

from feedservice.testing import start_service

PATH = "/api/v1/feedgroup"


def group(text):
    feeds = [[1, 2, "2024-01-02 15:00:00", text, 0]]
    return f"log_feeds={urllib.parse.quote_plus(json.dumps(feeds))}".encode()


def post(conn, body, key):
    conn.request("POST", PATH, body, {"Content-Type": "application/x-www-form-urlencoded",
                                      "Idempotency-Key": key})
    answer = conn.getresponse()
    return answer.status, answer.read().decode()


def workers_of(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as children:
        return [int(child) for child in children.read().split()]


def gone(pid, within=5.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


@pytest.fixture
def service(tmp_path):
    with start_service(tmp_path / "feeds.sqlite3", args=["--workers", "3"]) as svc:
        yield svc


def test_groups_from_many_connections_are_each_stored_once_in_order(service):
    # Each client posts its groups in turn on its own keep-alive connection, and each group a
    # second time under its key on a fresh connection, which the kernel may hand to any worker.
    def client(name):
        conn = http.client.HTTPConnection(service.host, service.port, timeout=30)
        try:
            for i in range(20):
                body, key = group(f"{name}-{i:02d}"), f"{name}-{i}"
                assert post(conn, body, key)[0] == 200
                again = http.client.HTTPConnection(service.host, service.port, timeout=30)
                try:
                    status, text = post(again, body, key)
                finally:
                    again.close()
                assert status == 200 and "nothing stored" in text
        finally:
            conn.close()

    names = [f"c{n}" for n in range(8)]
    with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
        list(pool.map(client, names))
    stored = [row[3] for row in service.rows("log_feeds")]
    assert sorted(stored) == sorted(f"{name}-{i:02d}" for name in names for i in range(20))
    for name in names:
        assert [t for t in stored if t.startswith(name + "-")] == [f"{name}-{i:02d}"
                                                                   for i in range(20)]
    assert service.groups() == len(stored)
    assert len(workers_of(service.pid)) == 3


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stopping_the_service_stops_its_workers_after_the_request_under_way(service, sig):
    workers = workers_of(service.pid)
    conn = http.client.HTTPConnection(service.host, service.port, timeout=30)
    body = group("x" * 5000)
    conn.putrequest("POST", PATH)
    conn.putheader("Content-Type", "application/x-www-form-urlencoded")
    conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body[:len(body) // 2])
    time.sleep(0.3)
    os.kill(service.pid, sig)
    time.sleep(0.3)
    conn.send(body[len(body) // 2:])
    answer = conn.getresponse()
    assert answer.status == 200 and answer.getheader("Connection") == "close"
    assert service.wait(20) == 0
    assert all(gone(pid) for pid in workers)
    assert [row[3] for row in service.rows("log_feeds")] == ["x" * 5000]


def test_a_worker_that_ends_stops_the_service(service):
    first, *others = workers_of(service.pid)
    os.kill(first, signal.SIGKILL)
    assert service.wait(20) == 1
    assert f"worker {first} ended" in service.stderr_text()
    assert all(gone(pid) for pid in others)


def test_workers_stop_when_the_service_process_is_killed(service):
    workers = workers_of(service.pid)
    os.kill(service.pid, signal.SIGKILL)
    service.wait(5)
    assert all(gone(pid, within=10) for pid in workers)


@pytest.mark.parametrize("value", ["0", "-2", "many"])
def test_a_worker_count_that_is_not_positive_is_refused(tmp_path, value):
    done = subprocess.run([sys.executable, "-m", "feedservice", "--workers", value, "--db",
                           str(tmp_path / "feeds.sqlite3")], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 2 and "--workers" in done.stderr
    assert not (tmp_path / "feeds.sqlite3").exists()
