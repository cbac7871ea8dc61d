"""Several processes on one run-record database and one identity folder, and a database
locked by another process."""

import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading

import pytest

from kelvane.config import default_config
from kelvane.environment import Environment

import kelvane_mod_pro.conf as conf_module
import kelvane_mod_pro.runenv as runenv


@pytest.fixture
def setup(tmp_path, run_records, monkeypatch):
    strategy = tmp_path / "strategy.py"
    strategy.write_text("def init(context):\n    pass\n", encoding="utf-8")
    settings = {"sqlite_path": str(run_records), "pid_path": str(tmp_path / "pids")}
    monkeypatch.setattr(conf_module, "conf", settings, raising=False)
    yield settings, strategy
    Environment.set_instance(None)


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def rows(db_path, name):
    with sqlite3.connect(db_path) as db:
        return db.execute(f"SELECT * FROM {name}").fetchall()


RECORDER = textwrap.dedent("""
    import json, os, sys, time
    import kelvane_mod_pro.conf as conf
    import kelvane_mod_pro.runenv as runenv
    from kelvane.config import default_config
    from kelvane.environment import Environment

    settings, strategy, go = sys.argv[1], sys.argv[2], sys.argv[3]
    conf.conf = json.loads(settings)
    env = Environment(default_config(base={"strategy_file": strategy}))
    while not os.path.exists(go):
        time.sleep(0.005)
    pro = runenv.ProEnv(env, {"comment": f"process {os.getpid()}"})
    print(json.dumps({"pid": os.getpid(), "algorithm_id": pro.algorithm_id,
                      "backtest_id": pro.backtest_id, "activate": pro.activate}))
""")


def test_eight_processes_record_runs_at_once(setup, tmp_path):
    settings, strategy = setup
    go = tmp_path / "go"
    children = [
        subprocess.Popen([sys.executable, "-c", RECORDER, json.dumps(settings), str(strategy),
                          str(go)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=child_env(), text=True)
        for _ in range(8)]
    try:
        go.touch()
        results = []
        for child in children:
            out, err = child.communicate(timeout=60)
            assert child.returncode == 0, err
            results.append(json.loads(out))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()

    assert all(r["activate"] for r in results)
    assert len({r["backtest_id"] for r in results}) == 8
    assert len({r["algorithm_id"] for r in results}) == 8
    with sqlite3.connect(settings["sqlite_path"]) as db:
        backtests = {row[0]: row for row in db.execute(
            "SELECT id, algorithm_id, comment, uuid FROM backtests")}
    assert len(rows(settings["sqlite_path"], "algorithms")) == 8
    pids = tmp_path / "pids"
    assert sorted(os.listdir(pids)) == sorted(f"{r['pid']}.identity" for r in results)
    for r in results:
        _, algorithm_id, comment, identity = backtests[r["backtest_id"]]
        assert algorithm_id == r["algorithm_id"]
        assert comment == f"process {r['pid']}"
        assert (pids / f"{r['pid']}.identity").read_text() == f"{identity} {r['backtest_id']}"


LOCKER = textwrap.dedent("""
    import sqlite3, sys, time
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    if sys.argv[3] == "writer":
        db.execute("BEGIN EXCLUSIVE")
    else:  # a reader in an open transaction keeps its shared lock: commits elsewhere must wait
        db.execute("BEGIN")
        db.execute("SELECT count(*) FROM algorithms").fetchall()
    print("locked", flush=True)
    time.sleep(float(sys.argv[2]))
    db.execute("ROLLBACK")
""")


def hold_lock(db_path, seconds, kind="writer"):
    child = subprocess.Popen([sys.executable, "-c", LOCKER, str(db_path), str(seconds), kind],
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "locked"
    return child


class Ticker:
    """Counts while the main thread waits inside SQLite: the wait must not hold the GIL."""

    def __init__(self):
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.wait(0.05):
            self.ticks += 1

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


# A writer makes the first insert wait and fail; a reader lets both inserts through and makes
# the commit fail.
@pytest.mark.parametrize("kind", ["writer", "reader"])
def test_database_locked_longer_than_the_busy_wait(setup, tmp_path, kind):
    settings, strategy = setup
    child = hold_lock(settings["sqlite_path"], 30, kind)
    try:
        with Ticker() as ticker:
            with pytest.raises(sqlite3.OperationalError, match="database is locked"):
                runenv.ProEnv(Environment(default_config(base={"strategy_file": str(strategy)})),
                              {})
        assert ticker.ticks > 20  # ran on while the construction waited ~5 s
    finally:
        child.kill()  # its lock goes with it
        child.wait(timeout=30)
    assert rows(settings["sqlite_path"], "algorithms") == []
    assert rows(settings["sqlite_path"], "backtests") == []
    assert not (tmp_path / "pids").exists()
    pro = runenv.ProEnv(Environment(default_config(base={"strategy_file": str(strategy)})), {})
    assert pro.activate and len(rows(settings["sqlite_path"], "backtests")) == 1


def test_database_locked_briefly_is_waited_for(setup):
    settings, strategy = setup
    child = hold_lock(settings["sqlite_path"], 1)
    try:
        pro = runenv.ProEnv(Environment(default_config(base={"strategy_file": str(strategy)})), {})
    finally:
        child.wait(timeout=30)
    assert pro.activate
    assert [r[0] for r in rows(settings["sqlite_path"], "backtests")] == [pro.backtest_id]


def test_save_exception_on_a_locked_database(setup):
    settings, strategy = setup
    pro = runenv.ProEnv(Environment(default_config(base={"strategy_file": str(strategy)})), {})
    child = hold_lock(settings["sqlite_path"], 30)
    try:
        with pytest.raises(sqlite3.OperationalError, match="database is locked"):
            pro.save_exception(ValueError("late"))
        assert not pro.conn.in_transaction
    finally:
        child.kill()
        child.wait(timeout=30)
    pro.save_exception(ValueError("in time"))
    with sqlite3.connect(settings["sqlite_path"]) as db:
        assert db.execute("SELECT exception FROM backtests").fetchall() == [("in time",)]
