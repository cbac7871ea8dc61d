"""Sixteen backtests at once, in sixteen processes, sharing one run-record database, one identity
folder and one feed service: every run is recorded whole and every feed of every run arrives."""

import collections
import contextlib
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import time

from conftest import write_run_settings
from feedservice.layouts import KINDS

RUNS = 16

# Trades every day (a buy and a sell on alternate stocks), plots and logs a line each day.
STRATEGY = textwrap.dedent("""
    STOCKS = ["STK001", "STK002", "STK003", "STK004"]

    def init(context):
        context.day = 0

    def handle_bar(context, bar_dict):
        context.day += 1
        stock = STOCKS[context.day % len(STOCKS)]
        order_shares(stock, 100)
        order_shares(STOCKS[(context.day + 1) % len(STOCKS)], -100)
        plot("day", context.day)
        logger.info(f"day {context.day}: traded {stock}")
""")

CHILD = textwrap.dedent("""
    import datetime, json, os, sys, time
    import kelvane_mod_pro
    import kelvane_mod_pro.runenv as runenv
    from kelvane.config import default_config
    from kelvane.run import run_backtest

    url, go = sys.argv[1], sys.argv[2]
    runenv.FEED_SERVICE_URL = url
    config = default_config(
        base={"start_date": datetime.date(2019, 1, 2), "end_date": datetime.date(2019, 12, 31),
              "benchmark": "KVIDX", "accounts": {"STOCK": 1_000_000}},
        mod={"kelvane_mod_pro": {"comment": f"load {os.getpid()}"}})
    mod = kelvane_mod_pro.load_mod()
    while not os.path.exists(go):
        time.sleep(0.005)
    result = run_backtest(config, mods=[("kelvane_mod_pro", mod)],
                          strategy_file=sys.argv[3], log_level="NONE")
    print(json.dumps({"pid": os.getpid(), "ok": result.ok, "error": repr(result.exception),
                      "algorithm_id": mod.runenv.algorithm_id,
                      "backtest_id": mod.runenv.backtest_id,
                      "trades": result.trade_count, "days": len(result.dates)}))
""")


def test_sixteen_backtests_at_once(home, tmp_path, run_records, feed_service):
    pids = tmp_path / "pids"
    strategy = tmp_path / "daily_trader.py"
    strategy.write_text(STRATEGY, encoding="utf-8")
    write_run_settings(home, run_records, pids)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    go = tmp_path / "go"
    children = [subprocess.Popen(
        [sys.executable, "-c", CHILD, feed_service.url, str(go),
         str(strategy)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        for _ in range(RUNS)]
    time.sleep(0.5)  # let them all get to the start line
    go.touch()
    runs = []
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err[-2000:]
        runs.append(json.loads(out.strip().splitlines()[-1]))

    assert all(r["ok"] for r in runs), [r["error"] for r in runs if not r["ok"]]
    ids = {r["backtest_id"] for r in runs}
    assert len(ids) == RUNS and len({r["algorithm_id"] for r in runs}) == RUNS

    with contextlib.closing(sqlite3.connect(run_records)) as db:
        backtests = {row[0]: row for row in db.execute(
            "SELECT id, algorithm_id, uuid, comment FROM backtests")}
        algorithms = {row[0] for row in db.execute("SELECT id FROM algorithms")}
    assert set(backtests) == ids
    assert algorithms == {r["algorithm_id"] for r in runs}
    assert len({row[2] for row in backtests.values()}) == RUNS  # one process identity each
    for r in runs:
        row = backtests[r["backtest_id"]]
        assert row[1] == r["algorithm_id"] and row[3] == f"load {r['pid']}"
        identity = (pids / f"{r['pid']}.identity").read_text(encoding="utf-8")
        assert identity == f"{row[2]} {r['backtest_id']}"

    per_run = collections.defaultdict(collections.Counter)
    for kind in KINDS:
        for row in feed_service.rows(kind):
            per_run[row[1]][kind] += 1
    assert set(per_run) == ids
    totals = sum(per_run.values(), collections.Counter())
    print(f"{RUNS} runs, {sum(r['days'] for r in runs)} days, {sum(r['trades'] for r in runs)} "
          f"trades; feeds received: {dict(totals)}; {feed_service.groups()} feed groups")
    for r in runs:
        got = per_run[r["backtest_id"]]
        assert got["trade_feeds"] == r["trades"] > r["days"]
        assert got["risk_feeds"] == r["days"] > 200
        assert got["plot_feeds"] == r["days"]
        assert got["portfolio_feeds"] == 2 * r["days"]  # strategy and benchmark
        assert got["account_feeds"] == r["days"]  # the one stock account
        assert got["log_feeds"] >= r["days"]  # the strategy's lines, and the host's
