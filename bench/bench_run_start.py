"""What recording a run costs at start-up: a ProEnv that records a new run (two rows, one
commit, the identity file, the info line), against its floors measured in the same run.

- first run of a process: the construction in a fresh interpreter that has imported the mod's
  modules (as the host has by then), so whatever the recording loads on first use is in it;
- later runs: the same construction again in a warm process;
- floor, joined run: a ProEnv given both ids (opens the database, makes the feed writer,
  records nothing);
- floor, the rows alone: Python's sqlite3 opening the file and storing the same two rows with
  one commit, as a script of its own would.

On a disk the commit's sync dominates every figure but the first; with the files on a memory
file system (TMPDIR=/dev/shm) the figures show the code's own cost.

    scripts/dev.sh python bench/bench_run_start.py [--runs 200] [--processes 15]
"""

import argparse
import contextlib
import importlib.resources
import json
import pathlib
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import logbook

SCHEMA = (importlib.resources.files("kelvane_mod_pro") / "run_records.sql").read_text(
    encoding="utf-8")
STRATEGY = "def init(context):\n    context.s = '中'\n\n\ndef handle_bar(context, bar):\n    pass\n"


def prepare(folder):
    db = folder / "runs.sqlite3"
    with contextlib.closing(sqlite3.connect(db)) as connection:
        connection.executescript(SCHEMA)
    strategy = folder / "strategy.py"
    strategy.write_text(STRATEGY, encoding="utf-8")
    settings = {"sqlite_path": str(db), "pid_path": str(folder / "pids")}
    return db, strategy, settings


def make_env(strategy):
    from kelvane.config import default_config
    from kelvane.environment import Environment

    return Environment(default_config(base={"strategy_file": str(strategy)}))


def per_run(fn, runs, repeat=5):
    """Least mean time per call of `repeat` rounds of `runs` calls."""
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        for _ in range(runs):
            fn()
        best = min(best, (time.perf_counter() - started) / runs)
    return best


def raw_rows(db, code, config):
    connection = sqlite3.connect(db)
    cursor = connection.cursor()
    cursor.execute('INSERT INTO "algorithms" ("name", "securities", "code", "config", '
                   '"last_modified") VALUES (?, ?, ?, ?, ?)',
                   ("外部回测", "stock", code, config, "2024-01-02 15:00:00"))
    cursor.execute('INSERT INTO "backtests" ("algorithm_id", "config", "state", "comment", '
                   '"time_spent", "uuid", "code") VALUES (?, ?, ?, ?, ?, ?, ?)',
                   (cursor.lastrowid, config, "executing", "Unknown kvl instance", 0,
                    "00000000-0000-1000-8000-000000000000", code))
    connection.commit()
    connection.close()


FIRST_RUN = textwrap.dedent("""
    import json, sys, time
    import logbook
    import kelvane_mod_pro.conf as conf
    import kelvane_mod_pro.runenv as runenv
    from kelvane.config import default_config
    from kelvane.environment import Environment

    conf.conf = json.loads(sys.argv[1])
    env = Environment(default_config(base={"strategy_file": sys.argv[2]}))
    with logbook.NullHandler():
        started = time.perf_counter()
        pro = runenv.ProEnv(env, {})
        print(time.perf_counter() - started)
    assert pro.activate
""")


def first_runs(settings, strategy, processes):
    times = []
    for _ in range(processes):
        out = subprocess.run([sys.executable, "-c", FIRST_RUN, json.dumps(settings),
                              str(strategy)], capture_output=True, text=True, check=True).stdout
        times.append(float(out))
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--processes", type=int, default=15)
    args = parser.parse_args()

    import kelvane_mod_pro.conf as conf
    import kelvane_mod_pro.runenv as runenv

    with tempfile.TemporaryDirectory() as tmp, logbook.NullHandler():
        folder = pathlib.Path(tmp)
        db, strategy, settings = prepare(folder)
        conf.conf = settings
        env = make_env(strategy)
        first = first_runs(settings, strategy, args.processes)
        recorded = per_run(lambda: runenv.ProEnv(env, {}), args.runs)
        joined = per_run(lambda: runenv.ProEnv(env, {"algorithm_id": 1, "backtest_id": 1}),
                         args.runs)
        config = json.loads(json.dumps({"start_date": "2019-01-02", "securities": "stock"}))
        rows = per_run(lambda: raw_rows(db, STRATEGY, json.dumps(config)), args.runs)

    print(f"run start (ProEnv recording a run), {args.runs} runs x 5, best mean; "
          f"first run: median of {args.processes} processes")
    lines = [("first run of a process", first),
             ("later runs", recorded),
             ("floor: joined run (open, writer, no rows)", joined),
             ("floor: sqlite3 alone (open, two rows, commit)", rows)]
    for label, seconds in lines:
        print(f"  {label:48s} {seconds * 1e3:8.3f} ms")
    print(f"  later runs / sqlite3 alone: ratio {recorded / rows:5.2f}; first run / later runs: "
          f"ratio {first / recorded:5.2f}")


if __name__ == "__main__":
    main()
