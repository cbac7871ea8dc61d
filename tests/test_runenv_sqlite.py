"""The run environment's connection, cursor and statement compiler, used from Python."""

import sqlite3
import threading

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


# --- connection and cursor ---------------------------------------------------------------------

def test_values_round_trip(conn):
    conn.execute("CREATE TABLE v (a, b, c, d, e, f, g)")
    big = 2**63 - 1
    row = (None, -big - 1, 2.5, "中文 \u0000 end", b"\x00\xff", True, bytearray(b"ba"))
    cur = conn.execute("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?)", row)
    assert cur.rowcount == 1 and cur.lastrowid == 1
    assert conn.execute("SELECT * FROM v").fetchone() == (
        None, -big - 1, 2.5, "中文 \u0000 end", b"\x00\xff", 1, b"ba")
    conn.execute("INSERT INTO v (a, b) VALUES (:a, :b)", {"a": big, "b": float("inf")})
    assert conn.execute("SELECT a, b FROM v WHERE rowid = 2").fetchall() == [(big, float("inf"))]


def test_cursor_reading(conn):
    conn.execute("CREATE TABLE r (id INTEGER PRIMARY KEY, name TEXT)")
    cur = conn.cursor()
    assert cur.lastrowid is None and cur.rowcount == -1 and cur.description is None
    for name in "abc":
        cur.execute("INSERT INTO r (name) VALUES (?)", (name,))
    assert cur.lastrowid == 3
    cur = conn.execute("SELECT id, name FROM r ORDER BY id")
    assert [d[0] for d in cur.description] == ["id", "name"]
    assert cur.rowcount == -1
    assert cur.fetchone() == (1, "a")
    assert cur.fetchmany(1) == [(2, "b")]
    assert list(cur) == [(3, "c")]
    assert cur.fetchone() is None and cur.fetchall() == []
    assert conn.execute("UPDATE r SET name = 'z' WHERE id > 1").rowcount == 2
    assert conn.execute("SELECT name FROM r WHERE id = ?", [2]).fetchall() == [("z",)]
    assert conn.execute("  -- nothing but a comment\n").fetchall() == []


@pytest.mark.parametrize("sql, parameters, error, message", [
    ("SELECT * FROM nowhere", (), sqlite3.OperationalError, "no such table: nowhere"),
    ("SELEC 1", (), sqlite3.OperationalError, 'near "SELEC": syntax error'),
    ("INSERT INTO algorithms (id) VALUES (1), (1)", (), sqlite3.IntegrityError,
     "UNIQUE constraint failed: algorithms.id"),
    ("SELECT ?", (), sqlite3.ProgrammingError, "Incorrect number of bindings"),
    ("SELECT ?", (1, 2), sqlite3.ProgrammingError, "Incorrect number of bindings"),
    ("SELECT :a", {"b": 1}, sqlite3.ProgrammingError, "binding parameter :a"),
    ("SELECT ?", ([1],), sqlite3.ProgrammingError, "type 'list' is not supported"),
    ("SELECT ?", (2**63,), OverflowError, "too large"),
    ("SELECT 1; SELECT 2", (), sqlite3.ProgrammingError, "one statement at a time"),
    ("SELECT 1\0", (), sqlite3.ProgrammingError, "null character"),
    ("SELECT ?", ("\ud800",), UnicodeEncodeError, "surrogate"),
    ("SELECT ?", "ab", sqlite3.ProgrammingError, "unsupported type"),
])
def test_errors_are_sqlite3_classes(conn, sql, parameters, error, message):
    with pytest.raises(error, match=message):
        conn.execute(sql, parameters)
    assert conn.execute("SELECT 7").fetchone() == (7,)


def test_error_carries_sqlite_code(conn):
    with pytest.raises(sqlite3.IntegrityError) as caught:
        conn.execute("INSERT INTO algorithms (id) VALUES (1), (1)")
    # SQLITE_CONSTRAINT_PRIMARYKEY (the sqlite3 module names it from Python 3.11 on)
    assert caught.value.sqlite_errorcode == 1555


def test_transactions(conn, db_path):
    other = sqlite3.connect(db_path)
    assert not conn.in_transaction
    conn.execute("INSERT INTO algorithms (name) VALUES ('rolled back')")
    assert conn.in_transaction
    conn.rollback()
    conn.execute("INSERT INTO algorithms (name) VALUES ('kept')")
    assert other.execute("SELECT name FROM algorithms").fetchall() == []
    conn.commit()
    assert not conn.in_transaction
    assert other.execute("SELECT name FROM algorithms").fetchall() == [("kept",)]
    conn.commit()  # nothing open: no error
    conn.rollback()
    with conn:
        conn.execute("INSERT INTO algorithms (name) VALUES ('by context')")
    with pytest.raises(ZeroDivisionError):
        with conn:
            conn.execute("INSERT INTO algorithms (name) VALUES ('undone')")
            1 / 0
    assert [r[0] for r in other.execute("SELECT name FROM algorithms")] == ["kept", "by context"]
    other.close()


def test_closed_connection_and_cursor(conn):
    cur = conn.execute("SELECT 1")
    cur.close()
    with pytest.raises(sqlite3.ProgrammingError, match="closed cursor"):
        cur.fetchone()
    conn.close()
    with pytest.raises(sqlite3.ProgrammingError, match="closed database"):
        conn.execute("SELECT 1")
    with pytest.raises(sqlite3.ProgrammingError, match="closed database"):
        conn.commit()
    conn.close()


def test_threads_share_a_connection(conn, db_path):
    conn.execute("CREATE TABLE t (thread INTEGER, n INTEGER)")
    conn.commit()
    errors = []

    def work(k):
        try:
            for n in range(200):
                conn.execute("INSERT INTO t VALUES (?, ?)", (k, n))
                if n % 50 == 0:
                    conn.execute("SELECT count(*) FROM t").fetchone()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    conn.commit()
    assert errors == []
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT thread, count(*) FROM t GROUP BY thread").fetchall() == [
            (k, 200) for k in range(8)]


def test_text_that_is_not_utf8(conn):
    cur = conn.execute("SELECT CAST(x'61ff' AS TEXT) AS bad, 1 UNION ALL SELECT 'fine', 2")
    # A row that fails to convert is not consumed: it fails again, and nothing is skipped.
    for _ in range(2):
        with pytest.raises(sqlite3.OperationalError, match="column 'bad'"):
            cur.fetchone()
