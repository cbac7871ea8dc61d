"""Faults that plain Python code could provoke in the native classes: a re-entered or repeated
construction, a FIFO where a file is read or appended to, a calendar position beyond any array,
arrays replaced while a settlement runs, a database wait when the interpreter exits.

Each case runs in a child process (the dev build's modules, inherited through PYTHONPATH), so a
crash or a hang fails that case instead of taking the suite down."""

import importlib.resources
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCHEMA_FILE = importlib.resources.files("kelvane_mod_pro") / "run_records.sql"

# Shared by every child: a run-record database from the schema, settings pointing at it, a
# strategy file, and a host environment.
PRELUDE = '''
import gc, os, pathlib, sqlite3, sys
import kelvane_mod_pro.conf as conf_module
from kelvane.config import default_config
from kelvane.environment import Environment

TMP = pathlib.Path(os.environ["FAULT_TMP"])
DB = TMP / "runs.sqlite3"
with sqlite3.connect(DB) as db:
    db.executescript(pathlib.Path(os.environ["FAULT_SCHEMA"]).read_text(encoding="utf-8"))
STRATEGY = TMP / "strategy.py"
STRATEGY.write_text("def init(context):\\n    pass\\n")
PIDS = TMP / "pids"
conf_module.conf = {"sqlite_path": str(DB), "pid_path": str(PIDS)}

def make_env(strategy=STRATEGY):
    return Environment(default_config(base={"strategy_file": str(strategy)}))

def rows(name):
    with sqlite3.connect(DB) as db:
        return db.execute(f'SELECT count(*) FROM "{name}"').fetchone()[0]
'''


def run_child(tmp_path, script, timeout=60):
    """Runs PRELUDE + script in a fresh interpreter; returns its standard output."""
    env = dict(os.environ, FAULT_TMP=str(tmp_path),
               FAULT_SCHEMA=str(SCHEMA_FILE))
    code = PRELUDE + textwrap.dedent(script)
    try:
        done = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path, timeout=timeout,
                              capture_output=True, text=True)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child hung for {timeout} s")
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr[-4000:]}"
    return done.stdout


# --- construction ---------------------------------------------------------------------------

REENTERED = {
    # A host callback walks gc.get_objects() while the outer __init__ runs, and calls __init__
    # of every instance of the class it finds: the one under construction among them.
    "ProEnv": '''
        import kelvane_mod_pro.runenv as runenv

        class Config(dict):
            def __contains__(self, key):
                hostile()
                return dict.__contains__(self, key)

        class Failing(dict):
            def __contains__(self, key):
                raise KeyError(key)

        def hostile():
            for o in gc.get_objects():
                if type(o) is runenv.ProEnv:
                    try:
                        # Objects nothing else holds: a construction that fails half-way
                        # releases them while the outer call still uses the same slots.
                        o.__init__(object(), Failing())
                        outcomes.append("initialised")
                    except Exception as e:
                        outcomes.append(type(e).__name__)

        outcomes = []
        pro = runenv.ProEnv(make_env(), Config())
        assert pro.activate and pro.env.config.base.strategy_file == str(STRATEGY)
        assert rows("algorithms") == 1, rows("algorithms")
        print(sorted(set(outcomes)))
    ''',
    "Feeder": '''
        from kelvane_mod_pro.feeder.feeder import Feeder

        class RunEnv:
            @property
            def env(self):
                for o in gc.get_objects():
                    if type(o) is Feeder:
                        try:
                            o.__init__(Plain())
                            outcomes.append("initialised")
                        except Exception as e:
                            outcomes.append(type(e).__name__)
                return "outer env"

        class Plain:
            env = "inner env"

        outcomes = []
        feeder = Feeder(RunEnv())
        assert feeder._env == "outer env", feeder._env
        print(sorted(set(outcomes)))
    ''',
    "LogHandler": '''
        from kelvane_mod_pro.feeder.logtap import LogHandler

        class Level(str):
            # logbook looks a level name up in a dict: its hash runs host code.
            def __hash__(self):
                for o in gc.get_objects():
                    if type(o) is LogHandler:
                        try:
                            o.__init__(inner)
                            outcomes.append("initialised")
                        except Exception as e:
                            outcomes.append(type(e).__name__)
                return str.__hash__(self)

        def outer(*args): pass
        def inner(*args): pass

        outcomes = []
        handler = LogHandler(outer, level=Level("INFO"))
        assert handler.send_logtap is outer
        print(sorted(set(outcomes)))
    ''',
}


@pytest.mark.parametrize("cls", sorted(REENTERED))
def test_init_reentered_during_construction_is_refused(tmp_path, cls):
    out = run_child(tmp_path, REENTERED[cls])
    assert out.strip().splitlines()[-1] == "['RuntimeError']"


AGAIN = {
    # __init__ called again on a live object from Python code that one of its methods runs.
    "ProEnv": '''
        import kelvane_mod_pro.runenv as runenv
        pro = runenv.ProEnv(make_env(), {})

        class Failure(Exception):
            def __str__(self):
                try:
                    pro.__init__(make_env(), {})
                except Exception as e:
                    outcomes.append(type(e).__name__)
                return "the failure"

        outcomes = []
        pro.save_exception(Failure())
        with sqlite3.connect(DB) as db:
            assert db.execute("SELECT exception FROM backtests").fetchall() == [("the failure",)]
        print(outcomes)
    ''',
    "Feeder": '''
        from kelvane_mod_pro.feeder.feeder import Feeder

        class Writer:
            def write(self, key, arr):
                written.append((key, arr))

        class RunEnv:
            env = None
            feeds_writer = Writer()
            algorithm_id, backtest_id = 1, 2

        class When:
            def __str__(self):
                try:
                    feeder.__init__(RunEnv())
                except Exception as e:
                    outcomes.append(type(e).__name__)
                return "then"

        written, outcomes = [], []
        feeder = Feeder(RunEnv())
        feeder.send_log(When(), "line", 0)
        assert written == [("log_feeds", [[1, 2, "then", "line", 0]])], written
        print(outcomes)
    ''',
}


@pytest.mark.parametrize("cls", sorted(AGAIN))
def test_init_on_a_live_object_is_refused(tmp_path, cls):
    out = run_child(tmp_path, AGAIN[cls])
    assert out.strip().splitlines()[-1] == "['RuntimeError']"


# --- files that are not regular files ---------------------------------------------------------

def test_fifo_as_strategy_file_is_refused_at_once(tmp_path):
    out = run_child(tmp_path, '''
        import kelvane_mod_pro.runenv as runenv
        fifo = TMP / "strategy.fifo"
        os.mkfifo(fifo)
        try:
            runenv.ProEnv(make_env(fifo), {})
        except OSError as e:
            assert e.filename == str(fifo) and "FIFO" in str(e), e
            print("refused", rows("algorithms"))
    ''', timeout=20)
    assert out.split()[-2:] == ["refused", "0"]


def test_fifo_at_identity_path_is_refused_before_the_rows_are_stored(tmp_path):
    out = run_child(tmp_path, '''
        import kelvane_mod_pro.runenv as runenv
        PIDS.mkdir()
        fifo = PIDS / f"{os.getpid()}.identity"
        os.mkfifo(fifo)
        try:
            runenv.ProEnv(make_env(), {})
        except OSError as e:
            assert e.filename == str(fifo) and "FIFO" in str(e), e
            print("refused", rows("algorithms"), rows("backtests"))
    ''', timeout=20)
    assert out.split()[-3:] == ["refused", "0", "0"]


# --- settlement -----------------------------------------------------------------------------

SETTLEMENT = '''
import datetime
import kelvane.utils.risk
from kelvane.data import DataProxy
from kelvane.model import Portfolio
from kelvane_mod_pro.feeder.feeder import Feeder

class Writer:
    def write(self, key, arr):
        pass

class RunEnv:
    feeds_writer = Writer()
    algorithm_id, backtest_id = 1, 2

class Risk:
    def __init__(self, d, b, r, days):
        for name in ("alpha", "beta", "sharpe", "sortino", "information_ratio",
                     "annual_volatility", "max_drawdown", "annual_tracking_error",
                     "annual_downside_risk"):
            setattr(self, name, 0.0)

kelvane.utils.risk.Risk = Risk
day = datetime.date(2024, 1, 2)
env = Environment(default_config(base={"start_date": day, "end_date": day}))
env.data_proxy = DataProxy(risk_free_rate=0.03)
env.portfolio = Portfolio(daily_returns=0.25)
env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 2, 15, 0)
run = RunEnv()
run.env = env
feeder = Feeder(run)
feeder._on_post_system_init(None)
'''


@pytest.mark.parametrize("position", [2**62, 2**63 - 1, 2**100])
def test_calendar_position_beyond_any_array_is_a_value_error(tmp_path, position):
    out = run_child(tmp_path, SETTLEMENT + f'''
class Calendar(list):
    def searchsorted(self, value):
        return {position}

feeder._trading_calendar = Calendar([day])
try:
    feeder._on_pre_settlement(None)
except ValueError as e:
    assert "past its end" in str(e), e
    print("refused", len(feeder._daily_returns))
''')
    assert out.split()[-2:] == ["refused", "1"]


def test_arrays_replaced_by_the_calendar_search_get_the_value(tmp_path):
    out = run_child(tmp_path, SETTLEMENT + '''
import numpy as np

class Calendar(list):
    def searchsorted(self, value):
        feeder._daily_returns = np.zeros(1)
        return 0

feeder._trading_calendar = Calendar([day])
feeder._on_pre_settlement(None)
print(feeder._daily_returns.tolist())
''')
    assert out.split()[-1] == "[0.25]"


# --- interpreter exit -----------------------------------------------------------------------

# A daemon thread waits inside the run environment (recording a run, or storing a failure) for a
# write lock that another connection holds while the main thread ends the interpreter. The lock
# is freed at exit, and a long call in C keeps the GIL meanwhile, so that the waiting statement
# returns and its thread takes the GIL back only once the interpreter is finalizing.
@pytest.mark.parametrize("step", ["record", "save_exception"])
def test_exit_during_a_database_wait_does_not_abort(tmp_path, step):
    out = run_child(tmp_path, f'''
        import atexit, threading, time
        import kelvane_mod_pro.runenv as runenv
        holder = sqlite3.connect(DB, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        atexit.register(sum, range(30_000_000))  # exit handlers run last to first
        atexit.register(holder.close)
        waiting = threading.Event()

        def wait_for_lock():
            if {step!r} == "record":
                waiting.set()
                runenv.ProEnv(make_env(), {{}})
            else:
                pro = runenv.ProEnv(make_env(), {{"algorithm_id": 1, "backtest_id": 1}})
                waiting.set()
                pro.save_exception(ValueError("late"))

        threading.Thread(target=wait_for_lock, daemon=True).start()
        waiting.wait()
        time.sleep(0.3)
        print("exiting")
    ''')
    assert out.split()[-1] == "exiting"
