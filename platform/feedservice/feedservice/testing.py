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
import weakref

from .store import FeedStore

_PACKAGE_ROOT = str(pathlib.Path(__file__).resolve().parent.parent)
_READY = "feed service listening on "


# The services this process started, each holding the writing end of the pipe the service
# watches. A child forked from this process must not hold them too, or a service would outlive
# its owner for as long as the child lives.
_STARTED = weakref.WeakSet()


def _forget_owner_ends():
    for service in list(_STARTED):
        service._close_owner_end()


os.register_at_fork(after_in_child=_forget_owner_ends)


_PR_SET_PDEATHSIG = 1


def ends_with_parent(sig=signal.SIGTERM):
    """A preexec_fn for subprocess.Popen: the child gets `sig` when the thread that started it
    ends (on Linux; elsewhere nothing), for children that cannot watch a pipe of their own.
    Start them from a thread that lives as long as the child's owner, the main thread."""
    import ctypes

    parent_pid = os.getpid()
    try:  # looked up here: the child between fork and exec only makes the call
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        prctl = None

    def preexec():
        if prctl is None:
            return
        prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
        if os.getppid() != parent_pid:  # the parent ended before the signal was arranged
            os._exit(1)

    return preexec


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

    def __init__(self, proc, url, db_path, threads, stderr_tail, owner_end=None):
        self._proc = proc
        self._owner_end = owner_end
        if owner_end is not None:
            _STARTED.add(self)
        self.url = url
        self._set_address()
        self.db_path = db_path
        self._threads = threads
        self._stderr_tail = stderr_tail

    def _set_address(self):
        hostport = self.url.split("//", 1)[1].split("/", 1)[0]
        host, _, port = hostport.rpartition(":")
        self.host = host.strip("[]")
        self.port = int(port)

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
        self._close_owner_end()
        for t in self._threads:
            t.join(5)
        for stream in (proc.stdout, proc.stderr):
            if stream is not None and not stream.closed:
                stream.close()
        return proc.returncode

    def _close_owner_end(self):
        if self._owner_end is not None:
            os.close(self._owner_end)
            self._owner_end = None
            _STARTED.discard(self)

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
    `run_db`: the run-record database the pages read comments from; `args`: more options.

    The service stops when this process ends, however it ends: it watches a pipe whose other
    end only this process holds."""
    db_path = pathlib.Path(db_path).absolute()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (_PACKAGE_ROOT, env.get("PYTHONPATH")) if p)
    env["PYTHONUNBUFFERED"] = "1"
    cmd = [sys.executable, "-m", "feedservice", "--host", host, "--port", str(port),
           "--db", str(db_path)]
    if run_db is not None:
        cmd += ["--run-db", str(pathlib.Path(run_db).absolute())]
    cmd += list(args)
    watched, owner_end = os.pipe()
    try:
        proc = subprocess.Popen(cmd + ["--owner-fd", str(watched)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                text=True, encoding="utf-8", errors="replace",
                                pass_fds=(watched,))
    except BaseException:
        os.close(owner_end)
        raise
    finally:
        os.close(watched)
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
    service = FeedService(proc, "http://invalid:0/", db_path, threads, err_tail, owner_end)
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
    service.url = line[len(_READY):].strip()
    service._set_address()
    return service
