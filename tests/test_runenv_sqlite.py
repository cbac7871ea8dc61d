"""The run environment's connection (Python's own sqlite3 connection, as sqlite3.connect(path)
opens it) and its statement compiler."""

import sqlite3
import threading
import time

import pytest

from kelvane.config import default_config
from kelvane.environment import Environment

import kelvane_mod_pro.conf as conf_module
import kelvane_mod_pro.runenv as runenv


@pytest.fixture
def db_path(run_records):
    return run_records


@pytest.fixture
def conn(db_path, tmp_path, monkeypatch):
    """The connection of a run environment whose identity was given (so nothing is written)."""
    monkeypatch.setattr(conf_module, "conf",
                        {"sqlite_path": str(db_path), "pid_path": str(tmp_path / "pids")},
                        raising=False)
    env = Environment(default_config())
    pro = runenv.ProEnv(env, {"algorithm_id": 1, "backtest_id": 1})
    yield pro.conn
    Environment.set_instance(None)


@pytest.fixture
def compiler():
    return runenv.SqliteCompiler()


# --- statement compiler ------------------------------------------------------------------------

def test_compile_insert(compiler):
    sql, values = compiler.compile_insert("algorithms", {"name": "n", "code": None, "x": 1.5})
    assert sql == 'INSERT INTO "algorithms" ("name", "code", "x") VALUES (?, ?, ?)'
    assert values == ["n", None, 1.5]
    assert compiler.compile_insert("t", {}) == ('INSERT INTO "t" DEFAULT VALUES', [])


def test_compile_update(compiler):
    sql, values = compiler.compile_update("backtests", {"exception": "boom", "state": "x"}, 12)
    assert sql == 'UPDATE "backtests" SET "exception" = ?, "state" = ? WHERE "id" = ?'
    assert values == ["boom", "x", 12]
    assert compiler.compile_update("b", {"e": 1}, None)[1] == [1, None]
    with pytest.raises(ValueError):
        compiler.compile_update("b", {}, 1)


@pytest.mark.parametrize("name, quoted", [
    ("plain", '"plain"'),
    ('we"ird', '"we""ird"'),
    ('x"); DROP TABLE algorithms; --', '"x""); DROP TABLE algorithms; --"'),
    ("表", '"表"'),
    ("", '""'),
])
def test_quote_identifier(compiler, name, quoted):
    assert runenv.SqliteCompiler.quote_identifier(name) == quoted
    assert compiler.compile_insert(name, {name: 1})[0] == (
        f"INSERT INTO {quoted} ({quoted}) VALUES (?)")


@pytest.mark.parametrize("call, error", [
    (lambda c: c.compile_insert(3, {}), TypeError),
    (lambda c: c.compile_insert("t", {1: 2}), TypeError),
    (lambda c: c.compile_insert("t", [("a", 1)]), TypeError),
    (lambda c: c.compile_insert("t\0", {}), ValueError),
    (lambda c: c.compile_insert("t", {"\ud800": 1}), UnicodeEncodeError),
])
def test_compiler_rejects(compiler, call, error):
    with pytest.raises(error):
        call(compiler)


def test_hostile_identifiers_stay_identifiers(conn, compiler, db_path):
    column = 'x"); DROP TABLE algorithms; --'
    conn.execute(f"CREATE TABLE odd ({runenv.SqliteCompiler.quote_identifier(column)})")
    sql, values = compiler.compile_insert("odd", {column: "v"})
    conn.execute(sql, values)
    conn.commit()
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT * FROM odd").fetchall() == [("v",)]
        assert db.execute("SELECT count(*) FROM algorithms").fetchone() == (0,)


# --- the connection ----------------------------------------------------------------------------

def test_conn_is_sqlite3s_own_default_connection(conn, db_path):
    assert type(conn) is sqlite3.Connection
    assert conn.isolation_level == ""  # statements that change data open a transaction
    assert conn.execute("PRAGMA busy_timeout").fetchone() == (5000,)
    [(_, _, file)] = conn.execute("PRAGMA database_list").fetchall()
    assert file == str(db_path)
    conn.execute("INSERT INTO algorithms (name) VALUES ('open')")
    assert conn.in_transaction
    conn.rollback()
    assert not conn.in_transaction


def test_conn_belongs_to_the_thread_that_made_it(conn):
    # sqlite3.connect's default: the run's statements all run on the host's thread.
    failures = []

    def use():
        try:
            conn.execute("SELECT 1")
        except sqlite3.ProgrammingError as exc:
            failures.append(exc)

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    assert len(failures) == 1 and "same thread" in str(failures[0])


def test_second_connection_in_the_process_waits_on_the_runs_transaction(conn, db_path):
    # One SQLite library in the process: its locks hold between connections of the process.
    conn.execute("INSERT INTO algorithms (name) VALUES ('uncommitted')")
    other = sqlite3.connect(db_path, timeout=0.2)
    try:
        assert other.execute("SELECT name FROM algorithms").fetchall() == []
        started = time.monotonic()
        with pytest.raises(sqlite3.OperationalError, match="database is locked"):
            other.execute("INSERT INTO algorithms (name) VALUES ('other')")
        assert time.monotonic() - started >= 0.15
        other.rollback()
        conn.commit()
        assert other.execute("SELECT name FROM algorithms").fetchall() == [("uncommitted",)]
        other.execute("INSERT INTO algorithms (name) VALUES ('other')")
        other.commit()
    finally:
        other.close()


def test_run_waits_on_a_second_connection_in_the_process(db_path, tmp_path, monkeypatch):
    strategy = tmp_path / "strategy.py"
    strategy.write_text("x = 1\n")
    monkeypatch.setattr(conf_module, "conf",
                        {"sqlite_path": str(db_path), "pid_path": str(tmp_path / "pids")},
                        raising=False)
    holder = sqlite3.connect(db_path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN EXCLUSIVE")
    release = threading.Timer(0.5, holder.execute, ("COMMIT",))
    release.start()
    try:
        started = time.monotonic()
        pro = runenv.ProEnv(Environment(default_config(base={"strategy_file": str(strategy)})),
                            {})
        waited = time.monotonic() - started
    finally:
        release.join()
        holder.close()
        Environment.set_instance(None)
    assert pro.activate and waited >= 0.4
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT id FROM backtests").fetchall() == [(pro.backtest_id,)]
