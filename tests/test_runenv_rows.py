"""The rows that recorded runs leave, byte for byte: every column of both tables, with its
storage class, against the rows that earlier builds of the run environment stored for the same
runs (tests/support/run_rows.json). Only the process identity (`uuid`) and the time stamp
(`last_modified`) differ from run to run; they are checked for their form instead."""

import datetime
import json
import pathlib
import re
import sqlite3
import uuid

import pytest

from kelvane.config import default_config
from kelvane.environment import Environment

import kelvane_mod_pro.conf as conf_module
import kelvane_mod_pro.runenv as runenv

REFERENCE = pathlib.Path(__file__).parent / "support" / "run_rows.json"
STRATEGY = "\ufeff# 策略\r\ndef init(context):\r\n    context.s = '中'\n"
VARYING = {"uuid", "last_modified"}


class TradeDate(datetime.date):
    pass


def exotic_env(strategy):
    env = Environment(default_config(base={
        "strategy_file": str(strategy), "benchmark": "沪深300 “idx” \U0001f4c8",
        "accounts": {"STOCK": 1e-9, "FUTURE": -0.0}, "start_date": TradeDate(987, 6, 5),
        "end_date": datetime.datetime(2020, 12, 31, 15, 0), "frequency": "1m"}))
    env.config.mod.sys_risk.validate_position = False
    env.config.mod.sys_simulation.slippage = 0.002
    env.config.base.margin_multiplier = 3
    return env


def plain_env(strategy):
    return Environment(default_config(base={"strategy_file": str(strategy),
                                            "accounts": {"STOCK": 500, "FUTURE": 300.5}}))


# (environment, mod configuration, exceptions stored afterwards), in the order they run.
RUNS = [
    (exotic_env, {}, [RuntimeError('第二 "quoted" \'; DROP TABLE backtests; --')]),
    (plain_env, {"comment": "nightly 夜"}, []),
    (plain_env, {"comment": 42}, [ValueError("first"), 42]),
    (plain_env, {"comment": True}, []),
    (plain_env, {"comment": 2.5}, [KeyError("k")]),
    (plain_env, {"comment": b"\x00raw"}, []),
    (plain_env, {"comment": memoryview(b"mv")}, [""]),
    (plain_env, {"comment": ""}, []),
]


def record_runs(tmp_path, db):
    strategy = tmp_path / "strategy.py"
    strategy.write_bytes(STRATEGY.encode("utf-8"))
    conf_module.conf = {"sqlite_path": str(db), "pid_path": str(tmp_path / "pids")}
    for make_env, mod_config, exceptions in RUNS:
        pro = runenv.ProEnv(make_env(strategy), mod_config)
        for exception in exceptions:
            pro.save_exception(exception)
        Environment.set_instance(None)


def encoded(kind, value):
    """A stored value as JSON keeps it exactly: reals as hex floats, text and blobs as the hex
    digits of their bytes."""
    return value.hex() if kind in ("real", "text", "blob") else value


def stored_rows(db):
    """{table: [{column: [storage class, value]}]} of both tables, in row id order."""
    out = {}
    with sqlite3.connect(db) as connection:
        connection.text_factory = bytes  # the stored UTF-8 bytes, not a decoding of them
        for table in ("algorithms", "backtests"):
            columns = [row[1].decode() for row in connection.execute(f"PRAGMA table_info({table})")]
            picks = ", ".join(f'typeof("{c}"), "{c}"' for c in columns)
            rows = []
            for row in connection.execute(f"SELECT {picks} FROM {table} ORDER BY id"):
                cells = {}
                for i, column in enumerate(columns):
                    kind = row[2 * i].decode()
                    cells[column] = [kind, encoded(kind, row[2 * i + 1])]
                rows.append(cells)
            out[table] = rows
    return out


@pytest.fixture
def recorded(tmp_path, run_records, monkeypatch):
    monkeypatch.setattr(conf_module, "conf", None, raising=False)
    record_runs(tmp_path, run_records)
    yield stored_rows(run_records)
    Environment.set_instance(None)


def test_rows_match_the_reference_byte_for_byte(recorded):
    reference = json.loads(REFERENCE.read_text(encoding="utf-8"))
    for table, rows in recorded.items():
        assert len(rows) == len(reference[table]) == len(RUNS)
        for got, want in zip(rows, reference[table]):
            assert set(got) == set(want)
            for column in got:
                if column in VARYING:
                    assert got[column][0] == want[column][0] == "text"
                else:
                    assert got[column] == want[column], (table, got["id"], column)


def test_varying_columns_have_their_form(recorded):
    for row in recorded["backtests"]:
        text = bytes.fromhex(row["uuid"][1]).decode()
        assert uuid.UUID(text).version == 1 and str(uuid.UUID(text)) == text
    for row in recorded["algorithms"]:
        text = bytes.fromhex(row["last_modified"][1]).decode()
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", text)
