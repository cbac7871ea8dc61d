"""examples/sweep.py: a grid of the example strategy with the mod, in a process pool and on a
Dask cluster, every run recorded and streamed with all its feeds."""

import json
import sqlite3
import subprocess
import sys

import pytest

from conftest import ROOT
from feedservice.testing import start_service

SWEEP = ROOT / "examples" / "sweep.py"
SHORT = ["--start", "2019-01-02", "--end", "2019-03-29"]


def sweep(*args, timeout=240):
    done = subprocess.run([sys.executable, str(SWEEP), *args], capture_output=True, text=True,
                          timeout=timeout, check=False)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


def runs_listed(feeds_db, run_db):
    """The runs on the service's list, from a service started again on the sweep's store."""
    import urllib.request

    with start_service(feeds_db, run_db=run_db) as service:
        base = service.url.rsplit("/api/", 1)[0]
        with urllib.request.urlopen(base + "/api/runs", timeout=30) as answer:
            return json.load(answer)["runs"]


def assert_all_feeds(outcome, summary):
    """A run's feeds as the host's run says they must be: one risk feed a day, strategy and
    benchmark portfolio, both accounts, every trade, and its log lines."""
    days = outcome["days"]
    assert outcome["ok"] and days > 30
    feeds = summary["feeds"]
    assert (feeds["risk_feeds"], feeds["portfolio_feeds"], feeds["account_feeds"]) == (
        days, 2 * days, 2 * days)
    assert feeds["trade_feeds"] == summary["trades"] == outcome["trades"]
    assert feeds["log_feeds"] > 0 and feeds["plot_feeds"] > 0
    assert summary["last_day"] == "2019-03-29" and summary["receiving"] in (True, False)


def test_a_sweep_of_16_runs_leaves_16_records_and_16_runs_with_all_their_feeds(tmp_path):
    work = tmp_path / "sweep"
    out = sweep("--port", "0", "--workdir", str(work), "--processes", "8",
                "--fast", "5,8,10,15", "--slow", "20,30", "--weight", "0.25,0.5", *SHORT,
                "--json", str(tmp_path / "runs.json"))
    assert "16 runs in" in out
    outcomes = json.loads((tmp_path / "runs.json").read_text())
    assert len(outcomes) == 16
    assert len({o["pid"] for o in outcomes}) > 1  # ran in several processes
    assert sum(o["trades"] for o in outcomes) > 0

    with sqlite3.connect(work / "runs.sqlite3") as db:
        records = dict(db.execute("SELECT id, comment FROM backtests").fetchall())
    assert sorted(records) == sorted(o["backtest_id"] for o in outcomes)
    assert sorted(records.values()) == sorted(
        f"sweep fast={o['point']['fast']} slow={o['point']['slow']} "
        f"weight={o['point']['weight']}" for o in outcomes)

    listed = {r["backtest_id"]: r for r in runs_listed(work / "feeds.sqlite3",
                                                       work / "runs.sqlite3")}
    assert sorted(listed) == sorted(records)
    for outcome in outcomes:
        run = listed[outcome["backtest_id"]]
        assert run["comment"] == records[outcome["backtest_id"]]
        assert_all_feeds(outcome, run)
        assert outcome["summary"]["feeds"] == run["feeds"]  # the table's figures


def test_the_sweep_runs_on_a_dask_cluster_each_worker_with_its_own_service(tmp_path):
    distributed = pytest.importorskip("distributed", reason="Dask (distributed) not installed")

    work = tmp_path / "cluster"
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=None) as cluster:
        out = sweep("--scheduler", cluster.scheduler_address, "--port", "0",
                    "--workdir", str(work), "--fast", "5,10", "--slow", "30",
                    "--weight", "0.25,0.5", *SHORT, "--json", str(tmp_path / "runs.json"))
    assert "4 runs in" in out
    outcomes = json.loads((tmp_path / "runs.json").read_text())
    assert len(outcomes) == 4
    for outcome in outcomes:
        assert_all_feeds(outcome, outcome["summary"])

    # Each worker recorded its runs in its own database and streamed them to its own service.
    folders = sorted(p for p in work.iterdir() if p.is_dir())
    assert len(folders) == 2
    recorded = 0
    for folder in folders:
        with sqlite3.connect(folder / "runs.sqlite3") as db:
            ids = sorted(i for (i,) in db.execute("SELECT id FROM backtests"))
        if ids:
            listed = runs_listed(folder / "feeds.sqlite3", folder / "runs.sqlite3")
            assert sorted(r["backtest_id"] for r in listed) == ids
        recorded += len(ids)
    assert recorded == 4
