"""Starts the feed service as a child process for tests and benchmarks.

    with start_service(tmp_path / "feeds.sqlite3") as service:
        post_to(service.url)
        assert service.counts()["trade_feeds"] == 1
"""

import collections
import os
import pathlib
import queue
import signal
import subprocess
import sys
import threading

from .store import FeedStore

_PACKAGE_ROOT = str(pathlib.Path(__file__).resolve().parent.parent)
_READY = "feed service listening on "


class ServiceError(RuntimeError):
    """The feed service did not come up."""


def _pump(stream, lines, echo=None, first=None):
    """Reads a child's output to its end so the child never blocks on a full pipe."""
    for line in stream:
        if first is not None:
            first.put(line)
            first = None
            continue
        lines.append(line)
        if echo is not None:
            try:
                echo.write(line)
                echo.flush()
            except (ValueError, OSError):
                echo = None
    if first is not None:
        first.put(None)


class FeedService:
    """A running feed service child process; see start_service."""

    def __init__(self, proc, url, db_path, threads, stderr_tail):
        self._proc = proc
        self.url = url
        hostport = url.split("//", 1)[1].split("/", 1)[0]
        host, _, port = hostport.rpartition(":")
        self.host = host.strip("[]")
        self.port = int(port)
        self.db_path = db_path
        self._threads = threads
        self._stderr_tail = stderr_tail

    @property
    def pid(self):
        return self._proc.pid

    @property
    def returncode(self):
        return self._proc.poll()

    def wait(self, timeout=None):
        """Waits for the service to exit (after a signal sent by the caller); returns the code."""
        return self._proc.wait(timeout)

    def stop(self, timeout=10.0):
        """SIGTERM, wait, SIGKILL after `timeout` seconds; returns the exit code. Idempotent."""
        proc = self._proc
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for t in self._threads:
            t.join(5)
        for stream in (proc.stdout, proc.stderr):
            if stream is not None and not stream.closed:
                stream.close()
        return proc.returncode

    def stderr_text(self):
        """What the service wrote to its standard error so far (its last lines)."""
        return "".join(self._stderr_tail)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _read(self, fn):
        with FeedStore(self.db_path) as store:
            return fn(store)

    def counts(self):
        """{kind: number of feeds stored} for all seven kinds."""
        return self._read(FeedStore.counts)

    def rows(self, kind, group_id=None):
        """The stored feeds of `kind` as tuples of their field values, in arrival order."""
        return self._read(lambda s: s.rows(kind, group_id))

    def groups(self):
        """Number of feed groups received."""
        return self._read(FeedStore.groups)

    def group_list(self):
        """[(id, received_at, body_bytes, kinds), ...]."""
        return self._read(FeedStore.group_list)


def start_service(db_path, port=0, host="127.0.0.1", timeout=15.0, echo_stderr=True,
                  run_db=None, args=()):
    """Starts `python -m feedservice` storing into `db_path` and waits until it listens.
    `run_db`: the run-record database the pages read comments from; `args`: more options."""
    db_path = pathlib.Path(db_path).absolute()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (_PACKAGE_ROOT, env.get("PYTHONPATH")) if p)
    env["PYTHONUNBUFFERED"] = "1"
    cmd = [sys.executable, "-m", "feedservice", "--host", host, "--port", str(port),
           "--db", str(db_path)]
    if run_db is not None:
        cmd += ["--run-db", str(pathlib.Path(run_db).absolute())]
    cmd += list(args)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, text=True, encoding="utf-8",
                            errors="replace")
    first = queue.Queue()
    out_tail = collections.deque(maxlen=50)
    err_tail = collections.deque(maxlen=200)
    threads = [
        threading.Thread(target=_pump, args=(proc.stdout, out_tail, None, first), daemon=True),
        threading.Thread(target=_pump, args=(proc.stderr, err_tail,
                                             sys.stderr if echo_stderr else None), daemon=True),
    ]
    for t in threads:
        t.start()
    service = FeedService(proc, "http://invalid:0/", db_path, threads, err_tail)
    try:
        line = first.get(timeout=timeout)
    except queue.Empty:
        service.stop()
        raise ServiceError(f"feed service did not report ready within {timeout} s: "
                           f"{''.join(err_tail)[-2000:]}") from None
    if line is None or not line.startswith(_READY):
        code = service.stop()
        raise ServiceError(f"feed service failed to start (exit code {code}): "
                           f"{(line or '') + ''.join(err_tail)}"[-2000:])
    ready = FeedService(proc, line[len(_READY):].strip(), db_path, threads, err_tail)
    return ready
