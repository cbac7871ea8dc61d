"""The feed service a sweep (or its Dask worker plugin) starts ends with its owner, however the
owner ends."""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import ROOT

SWEEP = ROOT / "examples" / "sweep.py"
# Hundreds of runs: a sweep still under way when it is ended.
LONG = ["--start", "2019-01-02", "--end", "2021-12-31", "--fast", ",".join(map(str, range(2, 30))),
        "--slow", "30,40,50,60,70,80,90,100", "--weight", "0.25,0.5"]


def _cmdline(pid):
    """The process's arguments; [] once it has ended (a zombie too: where the pid namespace's
    first process does not reap orphans, an ended child stays one)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                return []
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")
    except (OSError, IndexError):
        return []


def _parent(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return int(f.read().rsplit(b")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def _pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def services_of(folder):
    """Pids of the feed service processes storing under folder."""
    marker = str(folder).encode()
    return [pid for pid in _pids()
            if b"feedservice" in _cmdline(pid) and any(marker in a for a in _cmdline(pid))]


def descendants(pid):
    found, todo = set(), {pid}
    while todo:
        todo = {p for p in _pids() if _parent(p) in todo} - found
        found |= todo
    return found


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"waited {timeout} s for {what}")
        time.sleep(0.1)


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_sweep_ended_by_a_signal_leaves_no_feed_service(tmp_path, sig):
    work = tmp_path / "sweep"
    proc = subprocess.Popen([sys.executable, str(SWEEP), "--port", "0", "--workdir", str(work),
                             "--processes", "2", *LONG],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    children = set()
    try:
        wait_for(lambda: services_of(work), 60, "the sweep's feed service")
        wait_for(lambda: (work / "runs.sqlite3").exists(), 60, "the runs")
        time.sleep(1)  # runs under way, posting
        children = descendants(proc.pid)
        assert proc.poll() is None, "the sweep ended before its signal"
        proc.send_signal(sig)
        proc.wait(30)
        wait_for(lambda: not services_of(work), 30, "the feed service to end")
    finally:
        proc.kill()
        proc.wait()
        kill_all(children | set(services_of(work)))  # the runs the pool had under way


def test_a_dask_worker_killed_mid_sweep_leaves_no_feed_service(tmp_path):
    distributed = pytest.importorskip("distributed", reason="Dask (distributed) not installed")

    work = tmp_path / "cluster"
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True,
                                  dashboard_address=":0") as cluster:
        proc = subprocess.Popen([sys.executable, str(SWEEP), "--scheduler",
                                 cluster.scheduler_address, "--port", "0", "--workdir",
                                 str(work), *LONG],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        runs = set()
        try:
            wait_for(lambda: services_of(work), 60, "the worker's feed service")
            (service,) = services_of(work)
            worker = _parent(service)
            time.sleep(1)  # runs under way
            runs = descendants(worker) - {service}
            assert proc.poll() is None, "the sweep ended before its worker was killed"
            os.kill(worker, signal.SIGKILL)
            wait_for(lambda: service not in services_of(work), 30,
                     "the killed worker's feed service to end")
        finally:
            proc.kill()
            proc.wait()
            kill_all(runs)
    # The worker the nanny started again, and its own service, ended with the cluster.
    wait_for(lambda: not services_of(work), 30, "every feed service of the sweep to end")


def test_a_child_started_to_end_with_its_parent_ends_when_the_parent_is_killed(tmp_path):
    # How the benches start the services that cannot watch a pipe (an older commit's, the one
    # that stores nothing).
    child_pid = tmp_path / "child"
    parent = subprocess.Popen([sys.executable, "-c", f"""
import pathlib, signal, subprocess, sys, time
from feedservice.testing import ends_with_parent
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"],
                         preexec_fn=ends_with_parent(signal.SIGKILL))
pathlib.Path({str(child_pid)!r}).write_text(str(child.pid))
time.sleep(300)
"""])
    child = None
    try:
        wait_for(lambda: child_pid.exists() and child_pid.read_text(), 30, "the child")
        child = int(child_pid.read_text())
        parent.kill()
        parent.wait(30)
        wait_for(lambda: not _cmdline(child), 30, "the child to end")
    finally:
        parent.kill()
        parent.wait()
        if child is not None:
            kill_all([child])
