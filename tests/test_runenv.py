"""The run environment: the three outcomes of construction, the recorded rows, the
configuration snapshot, the time stamp, the strategy source, the identity file and the
failures that must leave nothing half-written."""

import datetime
import errno
import gc
import json
import os
import re
import shlex
import sqlite3
import subprocess
import sys
import textwrap
import time
import uuid
import weakref
import zoneinfo
from types import SimpleNamespace

import logbook
import pytest
from hypothesis import given, settings, strategies as st

from kelvane.config import ConfigTree, default_config
from kelvane.environment import Environment

import kelvane_mod_pro.conf as conf_module
import kelvane_mod_pro.feeder.feedpost as feedpost
import kelvane_mod_pro.runenv as runenv

SHANGHAI = zoneinfo.ZoneInfo("Asia/Shanghai")
# Where zone databases are looked for: zoneinfo's path and the usual system folder.
ZONE_FOLDERS = sorted({p for p in (*zoneinfo.TZPATH, "/usr/share/zoneinfo") if os.path.isdir(p)})
STRATEGY = b"def init(context):\n    context.s = '\xe4\xb8\xad'\n"


@pytest.fixture(autouse=True)
def no_current_environment():
    yield
    Environment.set_instance(None)


@pytest.fixture
def paths(tmp_path, run_records, monkeypatch):
    """Settings pointing at a schema-made database and a not yet existing identity folder."""
    pids = tmp_path / "pids"
    settings = {"sqlite_path": str(run_records), "pid_path": str(pids)}
    monkeypatch.setattr(conf_module, "conf", settings, raising=False)
    strategy = tmp_path / "strategy.py"
    strategy.write_bytes(STRATEGY)
    return SimpleNamespace(db=run_records, pids=pids, settings=settings, strategy=strategy,
                           tmp=tmp_path)


@pytest.fixture
def system_log():
    with logbook.TestHandler(level=logbook.DEBUG) as handler:
        yield handler


def make_env(strategy, **base):
    return Environment(default_config(base={"strategy_file": str(strategy), **base}))


def table(db_path, name):
    with sqlite3.connect(db_path) as db:
        db.row_factory = sqlite3.Row
        return [dict(row) for row in db.execute(f'SELECT * FROM "{name}" ORDER BY id')]


def identity_file(pids):
    return pids / f"{os.getpid()}.identity"


def info_lines(handler):
    return [r.message for r in handler.records if r.channel == "user_system_log"]


# --- the three outcomes ----------------------------------------------------------------------

OUTCOMES = [
    pytest.param({}, True, "recorded", id="no-keys"),
    pytest.param({"comment": "nightly 夜"}, True, "recorded", id="comment"),
    pytest.param({"algorithm_id": None, "backtest_id": None}, True, "recorded", id="null-ids"),
    pytest.param(ConfigTree({"comment": None}), True, "recorded", id="config-node"),
    pytest.param({"algorithm_id": 7, "backtest_id": 12}, True, "given", id="both-ids"),
    pytest.param(ConfigTree({"algorithm_id": 7, "backtest_id": 12, "comment": "c"}), False,
                 "given", id="both-ids-no-strategy"),
    pytest.param({"backtest_id": 12}, True, "inactive", id="only-backtest-id"),
    pytest.param({"algorithm_id": 7}, True, "inactive", id="only-algorithm-id"),
    pytest.param({"algorithm_id": None, "backtest_id": 12}, True, "inactive",
                 id="algorithm-id-null"),
    pytest.param({}, False, "inactive", id="no-strategy-file"),
]


@pytest.mark.parametrize("mod_config, strategy_exists, outcome", OUTCOMES)
def test_construction_outcomes(paths, system_log, mod_config, strategy_exists, outcome):
    strategy = paths.strategy if strategy_exists else paths.tmp / "missing.py"
    env = make_env(strategy)
    pro = runenv.ProEnv(env, mod_config)

    given_comment = mod_config["comment"] if "comment" in mod_config else None
    assert pro.env is env and pro.mod_config is mod_config
    assert pro.sqlite_url == paths.settings["sqlite_path"]
    assert pro.pid_path == paths.settings["pid_path"]
    assert isinstance(pro.feeds_writer, feedpost.FeedWriter)
    assert pro.feeds_writer.url == runenv.FEED_SERVICE_URL
    algorithms, backtests = table(paths.db, "algorithms"), table(paths.db, "backtests")

    if outcome == "recorded":
        assert pro.activate is True
        assert [r["id"] for r in algorithms] == [pro.algorithm_id]
        assert [r["id"] for r in backtests] == [pro.backtest_id]
        assert backtests[0]["algorithm_id"] == pro.algorithm_id
        expected = "Unknown kvl instance" if given_comment is None else given_comment
        assert pro.comment == backtests[0]["comment"] == expected
        identity = backtests[0]["uuid"]
        assert identity_file(paths.pids).read_text() == f"{identity} {pro.backtest_id}"
        assert info_lines(system_log) == [
            f"created pid {os.getpid()}, identity {identity}, backtest_id {pro.backtest_id}"]
        return

    assert algorithms == [] and backtests == []
    assert not paths.pids.exists()
    assert info_lines(system_log) == []
    assert pro.comment == given_comment
    if outcome == "given":
        assert pro.activate is True
        assert (pro.algorithm_id, pro.backtest_id) == (7, 12)
    else:
        assert pro.activate is False
        assert pro.algorithm_id == (mod_config["algorithm_id"] if "algorithm_id" in mod_config
                                    else None)
        assert pro.backtest_id == (mod_config["backtest_id"] if "backtest_id" in mod_config
                                   else None)


def test_recorded_rows(paths):
    pro = runenv.ProEnv(make_env(paths.strategy), {})
    [algorithm], [backtest] = table(paths.db, "algorithms"), table(paths.db, "backtests")
    code = STRATEGY.decode("utf-8")
    assert algorithm["name"] == "外部回测"
    assert algorithm["securities"] == "stock"
    assert algorithm["code"] == backtest["code"] == code
    assert algorithm["config"] == backtest["config"]
    assert json.loads(algorithm["config"])["securities"] == "stock"
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", algorithm["last_modified"])
    assert backtest["state"] == "executing"
    assert backtest["time_spent"] == 0
    assert backtest["exception"] is None
    parsed = uuid.UUID(backtest["uuid"])
    assert parsed.version == 1 and str(parsed) == backtest["uuid"]
    assert pro.identify_process() != pro.identify_process()
    assert uuid.UUID(pro.identify_process()).version == 1


def test_runs_share_one_database(paths):
    first = runenv.ProEnv(make_env(paths.strategy), {})
    second = runenv.ProEnv(make_env(paths.strategy), {"comment": "again"})
    assert second.algorithm_id == first.algorithm_id + 1
    assert second.backtest_id == first.backtest_id + 1
    rows = table(paths.db, "backtests")
    assert [r["algorithm_id"] for r in rows] == [first.algorithm_id, second.algorithm_id]
    assert rows[0]["uuid"] != rows[1]["uuid"]
    # Same process id, same identity file: the second record follows the first directly.
    assert identity_file(paths.pids).read_text() == (
        f"{rows[0]['uuid']} {first.backtest_id}{rows[1]['uuid']} {second.backtest_id}")


def test_attributes_are_assignable(paths):
    pro = runenv.ProEnv(make_env(paths.strategy), {"algorithm_id": 1, "backtest_id": 2})
    names = ["env", "mod_config", "algorithm_id", "backtest_id", "sqlite_url", "pid_path",
             "comment", "conn", "sqlite_result", "feeds_writer"]
    for name in names:
        marker = object()
        setattr(pro, name, marker)
        assert getattr(pro, name) is marker
    pro.activate = False
    assert pro.activate is False


def test_feed_service_url_is_read_at_each_construction(paths, monkeypatch):
    monkeypatch.setattr(runenv, "FEED_SERVICE_URL", "http://127.0.0.1:1/test/feedgroup")
    pro = runenv.ProEnv(make_env(paths.strategy), {"algorithm_id": 1, "backtest_id": 2})
    assert pro.feeds_writer.url == "http://127.0.0.1:1/test/feedgroup"


def test_constants():
    assert runenv.FEED_SERVICE_URL == "http://127.0.0.1:10300/api/v1/feedgroup"
    assert (runenv.UTC_ZONE, runenv.LOCAL_ZONE) == ("UTC", "Asia/Shanghai")


def test_reference_cycle_is_collected(paths):
    env = make_env(paths.strategy)
    pro = runenv.ProEnv(env, {"algorithm_id": 1, "backtest_id": 2})
    env.pro = pro  # env -> pro -> env
    assert env in gc.get_referents(pro)
    alive = weakref.ref(env)
    Environment.set_instance(None)
    del env, pro
    gc.collect()
    assert alive() is None


# --- process identity ----------------------------------------------------------------------

# 100-ns intervals from the start of the Gregorian calendar to the Unix epoch.
GREGORIAN_TO_UNIX = 0x01B21DD213814000


def test_identities_are_version_1_of_now_and_ever_later(paths):
    pro = runenv.ProEnv(make_env(paths.strategy), {"algorithm_id": 1, "backtest_id": 2})
    started = time.time()
    texts = [pro.identify_process() for _ in range(20_000)]
    ended = time.time()
    assert len(set(texts)) == len(texts)
    parsed = [uuid.UUID(text) for text in texts]
    for text, u in zip(texts[:50], parsed):
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                            text)
        assert u.version == 1 and u.variant == uuid.RFC_4122 and str(u) == text
        assert u.node & (1 << 40)  # a random node, marked as no interface's address
    times = [u.time for u in parsed]
    assert times == sorted(times) and len(set(times)) == len(times)
    assert started - 1 <= (times[0] - GREGORIAN_TO_UNIX) / 1e7 <= ended + 1
    assert started - 1 <= (times[-1] - GREGORIAN_TO_UNIX) / 1e7 <= ended + 1
    assert len({(u.node, u.clock_seq) for u in parsed}) == 1


FORKED_IDENTITIES = textwrap.dedent("""
    import json, os, sys
    import kelvane_mod_pro.conf as conf
    import kelvane_mod_pro.runenv as runenv
    from kelvane.config import default_config
    from kelvane.environment import Environment

    conf.conf = json.loads(sys.argv[1])
    pro = runenv.ProEnv(Environment(default_config()), {"algorithm_id": 1, "backtest_id": 2})
    make = lambda n: [pro.identify_process() for _ in range(n)]
    before = make(1)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(write, json.dumps(make(5000)).encode())
        os._exit(0)
    os.close(write)
    parent = make(5000)
    with os.fdopen(read) as f:
        child = json.loads(f.read())
    os.waitpid(pid, 0)
    print(json.dumps({"before": before, "parent": parent, "child": child}))
""")


def node_and_clock_sequence(text):
    u = uuid.UUID(text)
    return u.node, u.clock_seq


def test_identities_after_fork_differ_from_the_parents(paths):
    done = subprocess.run([sys.executable, "-c", FORKED_IDENTITIES, json.dumps(paths.settings)],
                          capture_output=True,
                          text=True, timeout=60,
                          env=dict(os.environ,
                                   PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert done.returncode == 0, done.stderr
    made = json.loads(done.stdout)
    parent, child = made["before"] + made["parent"], made["child"]
    assert len(set(parent) | set(child)) == len(parent) + len(child)
    # The child draws a node and clock sequence of its own instead of going on with the parent's.
    assert {node_and_clock_sequence(u) for u in parent} == {node_and_clock_sequence(parent[0])}
    assert node_and_clock_sequence(child[0]) != node_and_clock_sequence(parent[0])


# --- database location -------------------------------------------------------------------------

def test_missing_database_folder_is_created(tmp_path, monkeypatch):
    db = tmp_path / "a" / "b" / "c" / "runs.sqlite3"
    monkeypatch.setattr(conf_module, "conf", {"sqlite_path": str(db), "pid_path": "unused"},
                        raising=False)
    pro = runenv.ProEnv(make_env(tmp_path / "missing.py"), {})
    assert pro.activate is False
    assert db.is_file()
    assert pro.conn.execute("SELECT 1").fetchone() == (1,)


def test_relative_database_path_is_opened_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(conf_module, "conf", {"sqlite_path": "rel/runs.db", "pid_path": "p"},
                        raising=False)
    pro = runenv.ProEnv(make_env(tmp_path / "missing.py"), {})
    assert pro.sqlite_url == "rel/runs.db"
    monkeypatch.chdir("/")  # the open file stays the one made under tmp_path
    pro.conn.execute("CREATE TABLE t (x)")
    assert (tmp_path / "rel" / "runs.db").is_file()
    with sqlite3.connect(tmp_path / "rel" / "runs.db") as db:
        assert db.execute("SELECT name FROM sqlite_master").fetchall() == [("t",)]


@pytest.mark.parametrize("missing", ["sqlite_path", "pid_path"])
def test_missing_setting_is_a_key_error_before_anything_is_made(tmp_path, monkeypatch, missing):
    settings = {"sqlite_path": str(tmp_path / "db" / "runs.db"), "pid_path": str(tmp_path / "p")}
    del settings[missing]
    monkeypatch.setattr(conf_module, "conf", settings, raising=False)
    with pytest.raises(KeyError, match=missing):
        runenv.ProEnv(make_env(tmp_path / "missing.py"), {})
    assert not (tmp_path / "db").exists()


@pytest.mark.parametrize("pid_path, error", [(None, TypeError), (5, TypeError), ("", ValueError)])
@pytest.mark.parametrize("joined", [False, True])
def test_pid_path_that_names_no_folder_is_refused_before_anything_is_made(
        tmp_path, monkeypatch, pid_path, error, joined):
    strategy = tmp_path / "strategy.py"
    strategy.write_bytes(STRATEGY)
    db_folder = tmp_path / "db"
    monkeypatch.setattr(conf_module, "conf",
                        {"sqlite_path": str(db_folder / "runs.db"), "pid_path": pid_path},
                        raising=False)
    mod_config = {"algorithm_id": 1, "backtest_id": 2} if joined else {}
    with pytest.raises(error, match="pid_path"):
        runenv.ProEnv(make_env(strategy), mod_config)
    assert not db_folder.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["strategy.py"]


def test_pid_path_is_read_once_whatever_its_path_object_answers_later(paths, monkeypatch):
    class Fickle:
        answers = [str(paths.pids)]

        def __fspath__(self):
            return self.answers.pop(0) if self.answers else ""

    monkeypatch.setitem(conf_module.conf, "pid_path", Fickle())
    pro = runenv.ProEnv(make_env(paths.strategy), {})
    assert pro.activate
    assert identity_file(paths.pids).read_text().endswith(f" {pro.backtest_id}")


def test_settings_not_loaded(tmp_path, monkeypatch):
    monkeypatch.setattr(conf_module, "conf", None, raising=False)
    with pytest.raises(RuntimeError, match="get_conf"):
        runenv.ProEnv(make_env(tmp_path / "missing.py"), {})


def test_database_folder_under_a_file(tmp_path, monkeypatch):
    blocker = tmp_path / "plain.txt"
    blocker.write_text("x")
    monkeypatch.setattr(conf_module, "conf",
                        {"sqlite_path": str(blocker / "db" / "runs.db"), "pid_path": "p"},
                        raising=False)
    with pytest.raises((NotADirectoryError, FileExistsError)) as caught:
        runenv.ProEnv(make_env(tmp_path / "missing.py"), {})
    assert caught.value.errno in (errno.ENOTDIR, errno.EEXIST)
    assert str(blocker) in caught.value.filename


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write into any folder")
def test_database_folder_without_permission(tmp_path, monkeypatch):
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    monkeypatch.setattr(conf_module, "conf",
                        {"sqlite_path": str(locked / "db" / "runs.db"), "pid_path": "p"},
                        raising=False)
    try:
        with pytest.raises(PermissionError) as caught:
            runenv.ProEnv(make_env(tmp_path / "missing.py"), {})
        assert caught.value.errno == errno.EACCES
    finally:
        locked.chmod(0o700)


def test_database_path_is_a_folder(tmp_path, monkeypatch):
    monkeypatch.setattr(conf_module, "conf", {"sqlite_path": str(tmp_path), "pid_path": "p"},
                        raising=False)
    with pytest.raises(sqlite3.OperationalError, match="unable to open database file"):
        runenv.ProEnv(make_env(tmp_path / "missing.py"), {})


# --- configuration snapshot ----------------------------------------------------------------

def snapshot_of(paths, **base):
    runenv.ProEnv(make_env(paths.strategy, **base), {})
    [algorithm], [backtest] = table(paths.db, "algorithms"), table(paths.db, "backtests")
    assert algorithm["config"] == backtest["config"]
    return algorithm["config"], algorithm["securities"]


def test_snapshot_text_exactly(paths):
    text, _ = snapshot_of(paths, benchmark="沪深300 “idx” \U0001f4c8", frequency="1d",
                          accounts={"STOCK": 500, "FUTURE": 300.5},
                          start_date=datetime.date(2020, 1, 2),
                          end_date=datetime.datetime(2020, 12, 31, 15, 0))
    assert text == (
        '{"start_date": "2020-01-02", "end_date": "2020-12-31", "stock_starting_cash": 500, '
        '"future_starting_cash": 300.5, "frequency": "1d", '
        '"benchmark": "\\u6caa\\u6df1300 \\u201cidx\\u201d \\ud83d\\udcc8", '
        '"commission_multiplier": 1, "margin_multiplier": 1, "matching_type": "current_bar", '
        '"slippage": 0, "enable_profiler": false, "enable_short_stock": true, '
        '"securities": "stock_future"}')
    assert text == json.dumps(json.loads(text))


@pytest.mark.parametrize("accounts, stock, future, securities", [
    ({"STOCK": 500, "FUTURE": 300}, 500, 300, "stock_future"),
    ({"STOCK": 100000}, 100000, 0, "stock"),
    ({"FUTURE": 300}, 0, 300, "future"),
    ({"STOCK": 0, "FUTURE": 0}, 0, 0, "future"),
    ({}, 0, 0, "future"),
    ({"STOCK": -1}, -1, 0, "stock"),
    ({"STOCK": 0, "FUTURE": -5}, 0, -5, "future"),
    ({"STOCK": 0.0, "FUTURE": 2.5}, 0.0, 2.5, "future"),
    ({"STOCK": 1e-9, "FUTURE": -0.0}, 1e-9, -0.0, "stock"),
])
def test_security_type(paths, accounts, stock, future, securities):
    text, column = snapshot_of(paths, accounts=accounts)
    snap = json.loads(text)
    assert (snap["stock_starting_cash"], snap["future_starting_cash"]) == (stock, future)
    assert type(snap["stock_starting_cash"]) is type(stock)
    assert snap["securities"] == column == securities
    assert list(snap)[-1] == "securities"


@pytest.mark.parametrize("validate", [True, False])
def test_enable_short_stock_is_validate_position_unchanged(paths, validate):
    env = make_env(paths.strategy)
    env.config.mod.sys_risk.validate_position = validate
    env.config.base.margin_multiplier = 3
    env.config.mod.sys_simulation.slippage = 0.002
    runenv.ProEnv(env, {})
    snap = json.loads(table(paths.db, "algorithms")[0]["config"])
    assert snap["enable_short_stock"] is validate
    assert (snap["margin_multiplier"], snap["slippage"]) == (3, 0.002)


def test_date_subclass_and_early_years(paths):
    class TradeDate(datetime.date):
        pass

    text, _ = snapshot_of(paths, start_date=TradeDate(987, 6, 5), end_date=TradeDate(2001, 2, 3))
    snap = json.loads(text)
    assert (snap["start_date"], snap["end_date"]) == ("0987-06-05", "2001-02-03")


@pytest.mark.parametrize("base, error", [
    ({"slippage": object()}, TypeError),
    ({"start_date": "2020-01-01"}, TypeError),
])
def test_snapshot_failure_inserts_nothing(paths, base, error):
    env = make_env(paths.strategy)
    for key, value in base.items():
        if key == "slippage":
            env.config.mod.sys_simulation.slippage = value
        else:
            env.config.base[key] = value
    with pytest.raises(error):
        runenv.ProEnv(env, {})
    assert table(paths.db, "algorithms") == [] and table(paths.db, "backtests") == []
    assert not paths.pids.exists()


# --- time stamp --------------------------------------------------------------------------------

@pytest.fixture
def foreign_zone(monkeypatch):
    """The process's own zone far from Shanghai's."""
    monkeypatch.setenv("TZ", "America/St_Johns")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


@pytest.mark.parametrize("utc, local", [
    (datetime.datetime(2021, 3, 1, 20, 30, 5), "2021-03-02 04:30:05"),
    (datetime.datetime(2020, 12, 31, 16, 0, 0), "2021-01-01 00:00:00"),
    (datetime.datetime(1970, 1, 1), "1970-01-01 08:00:00"),
    (datetime.datetime(1940, 7, 1), "1940-07-01 09:00:00"),  # summer time of the 1940s
    (datetime.datetime(1988, 7, 1), "1988-07-01 09:00:00"),  # and of 1986-1991
    (datetime.datetime(1988, 12, 1), "1988-12-01 08:00:00"),
])
def test_time_stamp_fixed_instants(foreign_zone, utc, local):
    seconds = utc.replace(tzinfo=datetime.timezone.utc).timestamp()
    assert runenv.time_stamp(seconds) == local
    assert runenv.time_stamp(int(seconds)) == local


def test_time_stamp_drops_fractions(foreign_zone):
    assert runenv.time_stamp(1.999) == "1970-01-01 08:00:01"
    assert runenv.time_stamp(-0.5) == "1970-01-01 07:59:59"


@settings(max_examples=300, deadline=None)
@given(st.integers(min_value=-2_000_000_000, max_value=4_000_000_000))
def test_time_stamp_agrees_with_zoneinfo(seconds):
    expected = datetime.datetime.fromtimestamp(seconds, SHANGHAI).strftime("%Y-%m-%d %H:%M:%S")
    assert runenv.time_stamp(seconds) == expected


@pytest.mark.parametrize("value, error", [
    (float("nan"), ValueError), (float("inf"), ValueError), (10**20, ValueError),
    (-10**12, ValueError), ("0", TypeError),
])
def test_time_stamp_rejects(value, error):
    with pytest.raises(error):
        runenv.time_stamp(value)


def shanghai_now():
    return datetime.datetime.now(SHANGHAI).replace(microsecond=0, tzinfo=None)


def test_time_stamp_now_and_record_stamp(paths, foreign_zone):
    before = shanghai_now()
    now = runenv.time_stamp()
    runenv.ProEnv(make_env(paths.strategy), {})
    after = shanghai_now()
    stamp = table(paths.db, "algorithms")[0]["last_modified"]
    for text in (now, stamp):
        assert before <= datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S") <= after


NO_SYSTEM_ZONES = textwrap.dedent("""
    import json, os, sys, zoneinfo
    import kelvane_mod_pro.conf as conf
    import kelvane_mod_pro.runenv as runenv
    from kelvane.config import default_config
    from kelvane.environment import Environment

    settings, strategy = json.loads(sys.argv[1]), sys.argv[2]
    # Nothing of the system's database is reachable: not through zoneinfo, not on its folders.
    assert not any(os.path.exists(os.path.join(folder, "Asia", "Shanghai"))
                   for folder in zoneinfo.TZPATH + tuple(settings.pop("hidden")))
    conf.conf = settings
    assert runenv.ProEnv(Environment(default_config(base={"strategy_file": strategy})),
                         {}).activate
    print(runenv.time_stamp(583718400))  # 1988-07-01 00:00 UTC, in Shanghai's summer time
""")


def private_mounts_work():
    try:
        return subprocess.run(["unshare", "-rm", "true"], capture_output=True,
                              timeout=10).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def test_time_stamp_without_a_system_zone_database(paths):
    """The zone rules come from tzdata when the system's zone database cannot be reached: hidden
    by an empty PYTHONTZPATH, and, where a private mount namespace can be had, by empty folders
    mounted over every folder of it as well."""
    empty = paths.tmp / "no-zones"
    empty.mkdir()
    env = dict(os.environ, PYTHONTZPATH=str(empty),
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    python = [sys.executable, "-c", NO_SYSTEM_ZONES]
    runs = [(python, [])]
    if private_mounts_work():
        mounts = " && ".join(f"mount -t tmpfs none {shlex.quote(f)}" for f in ZONE_FOLDERS)
        runs.append((["unshare", "-rm", "sh", "-c", f'{mounts} && exec "$@"', "sh", *python],
                     ZONE_FOLDERS))
    for command, hidden in runs:
        settings = dict(paths.settings, hidden=hidden)
        before = shanghai_now()
        done = subprocess.run([*command, json.dumps(settings), str(paths.strategy)], env=env,
                              capture_output=True, text=True, timeout=60)
        after = shanghai_now()
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == ["1988-07-01 09:00:00"]
        stamp = table(paths.db, "algorithms")[-1]["last_modified"]
        assert before <= datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S") <= after
    assert len(table(paths.db, "algorithms")) == len(runs)


# --- strategy source ---------------------------------------------------------------------------

def test_strategy_line_ends_and_bom_are_kept(paths):
    raw = b"\xef\xbb\xbf# \xe7\xad\x96\xe7\x95\xa5\r\nx = 1\r\n\ry = 2\n"
    paths.strategy.write_bytes(raw)
    runenv.ProEnv(make_env(paths.strategy), {})
    [algorithm], [backtest] = table(paths.db, "algorithms"), table(paths.db, "backtests")
    assert algorithm["code"] == backtest["code"] == raw.decode("utf-8")
    assert algorithm["code"].startswith("\ufeff# 策略\r\n")


def test_empty_strategy_is_recorded(paths):
    paths.strategy.write_bytes(b"")
    pro = runenv.ProEnv(make_env(paths.strategy), {})
    assert pro.activate and table(paths.db, "algorithms")[0]["code"] == ""


@pytest.mark.parametrize("raw, start", [
    (b"x = '\xff'\n", 5),
    (b"ok\n\xed\xa0\x80", 3),  # an encoded surrogate is not UTF-8
    (b"abc\xe4\xb8", 3),  # cut inside a character
])
def test_strategy_not_utf8(paths, raw, start):
    paths.strategy.write_bytes(raw)
    with pytest.raises(UnicodeDecodeError) as caught:
        runenv.ProEnv(make_env(paths.strategy), {})
    assert caught.value.encoding == "utf-8" and caught.value.start == start
    assert table(paths.db, "algorithms") == [] and table(paths.db, "backtests") == []
    assert not paths.pids.exists()


def test_strategy_unreadable(paths):
    folder = paths.tmp / "a_folder.py"
    folder.mkdir()
    with pytest.raises(IsADirectoryError) as caught:
        runenv.ProEnv(make_env(folder), {})
    assert caught.value.filename == str(folder)
    assert table(paths.db, "algorithms") == []
    if os.geteuid() != 0:
        paths.strategy.chmod(0)
        with pytest.raises(PermissionError):
            runenv.ProEnv(make_env(paths.strategy), {})
        assert table(paths.db, "algorithms") == []


# --- identity file -----------------------------------------------------------------------------

@pytest.mark.parametrize("suffix", ["", "/"])
def test_identity_file_name(paths, monkeypatch, suffix):
    pid_path = str(paths.tmp / "deep" / "er" / "pids") + suffix
    monkeypatch.setitem(conf_module.conf, "pid_path", pid_path)
    pro = runenv.ProEnv(make_env(paths.strategy), {})
    assert pro.pid_path == pid_path
    folder = paths.tmp / "deep" / "er" / "pids"
    assert os.listdir(folder) == [f"{os.getpid()}.identity"]
    [backtest] = table(paths.db, "backtests")
    assert (folder / f"{os.getpid()}.identity").read_bytes() == (
        f"{backtest['uuid']} {pro.backtest_id}".encode())


def test_identity_file_appends_to_old_content(paths):
    paths.pids.mkdir()
    identity_file(paths.pids).write_bytes(b"left by an earlier process 41")
    pro = runenv.ProEnv(make_env(paths.strategy), {})
    [backtest] = table(paths.db, "backtests")
    assert identity_file(paths.pids).read_text() == (
        f"left by an earlier process 41{backtest['uuid']} {pro.backtest_id}")


def test_identity_folder_failure_keeps_rows_and_logs_nothing(paths, monkeypatch, system_log):
    blocker = paths.tmp / "plain.txt"
    blocker.write_text("x")
    monkeypatch.setitem(conf_module.conf, "pid_path", str(blocker / "pids"))
    with pytest.raises((NotADirectoryError, FileExistsError)):
        runenv.ProEnv(make_env(paths.strategy), {})
    assert len(table(paths.db, "algorithms")) == 1 and len(table(paths.db, "backtests")) == 1
    assert info_lines(system_log) == []


def test_empty_pid_path_is_refused(paths, monkeypatch):
    monkeypatch.setitem(conf_module.conf, "pid_path", "")
    with pytest.raises(ValueError, match="pid_path"):
        runenv.ProEnv(make_env(paths.strategy), {})


# --- the comment is stored as SQLite takes it ----------------------------------------------

# The column has TEXT affinity: numbers come back as their text, bytes as a blob.
@pytest.mark.parametrize("comment, stored", [
    (42, "42"), (True, "1"), (2.5, "2.5"), (b"\x00raw", b"\x00raw"), (bytearray(b"ba"), b"ba"),
    (memoryview(b"mv"), b"mv"),
])
def test_comment_is_stored_as_sqlite_takes_it(paths, comment, stored):
    pro = runenv.ProEnv(make_env(paths.strategy), {"comment": comment})
    [row] = table(paths.db, "backtests")
    assert row["comment"] == stored and type(row["comment"]) is type(stored)
    assert pro.comment is comment


def sqlite3_refusal(value):
    """The exception Python's sqlite3 raises when it is asked to store `value`."""
    with sqlite3.connect(":memory:") as db:
        try:
            db.execute("SELECT ?", (value,))
        except Exception as exc:
            return exc
    raise AssertionError(f"sqlite3 stores {value!r}")


@pytest.mark.parametrize("comment", [{"a": 1}, 2**63, "\ud800"])
def test_comment_sqlite_cannot_take_stores_nothing(paths, comment):
    refusal = sqlite3_refusal(comment)
    with pytest.raises(type(refusal)) as caught:
        runenv.ProEnv(make_env(paths.strategy), {"comment": comment})
    assert type(caught.value) is type(refusal)
    assert table(paths.db, "algorithms") == [] and table(paths.db, "backtests") == []
    assert not paths.pids.exists()


# --- failed statements roll back ---------------------------------------------------------------

def test_failing_second_insert_stores_neither_row(paths):
    with sqlite3.connect(paths.db) as db:
        db.execute("ALTER TABLE backtests RENAME TO backtests_away")
    with pytest.raises(sqlite3.OperationalError, match="no such table: backtests"):
        runenv.ProEnv(make_env(paths.strategy), {})
    assert table(paths.db, "algorithms") == []
    assert not paths.pids.exists()
    # Nothing lingers: another connection takes the write lock at once.
    with sqlite3.connect(paths.db, timeout=0, isolation_level=None) as db:
        db.execute("BEGIN EXCLUSIVE")
        db.execute("ALTER TABLE backtests_away RENAME TO backtests")
        db.execute("COMMIT")
    pro = runenv.ProEnv(make_env(paths.strategy), {})
    assert pro.activate and [r["id"] for r in table(paths.db, "algorithms")] == [pro.algorithm_id]


@pytest.mark.parametrize("column", ["uuid", "name"])
def test_constraint_on_either_insert_stores_neither_row(paths, column):
    target = "backtests" if column == "uuid" else "algorithms"
    with sqlite3.connect(paths.db) as db:
        db.execute(f"CREATE TRIGGER refuse BEFORE INSERT ON {target} "
                   f"BEGIN SELECT RAISE(ABORT, 'refused {column}'); END")
    with pytest.raises(sqlite3.IntegrityError, match=f"refused {column}"):
        runenv.ProEnv(make_env(paths.strategy), {})
    assert table(paths.db, "algorithms") == [] and table(paths.db, "backtests") == []


def test_save_exception(paths):
    other = runenv.ProEnv(make_env(paths.strategy), {})
    pro = runenv.ProEnv(make_env(paths.strategy), {})
    pro.save_exception(ValueError("first"))
    pro.save_exception(RuntimeError('second: 第二 "quoted" \'; DROP TABLE backtests; --'))
    rows = {r["id"]: r for r in table(paths.db, "backtests")}
    assert (rows[pro.backtest_id]["exception"]
            == 'second: 第二 "quoted" \'; DROP TABLE backtests; --')
    assert rows[other.backtest_id]["exception"] is None
    pro.save_exception(42)
    assert table(paths.db, "backtests")[1]["exception"] == "42"
    assert not pro.conn.in_transaction


class NoMessage(Exception):
    pass


class _NamelessMeta(type):
    def __getattribute__(cls, name):
        if name in ("__qualname__", "__module__"):
            raise RuntimeError("no name to give")
        return super().__getattribute__(name)


class Nameless(Exception, metaclass=_NamelessMeta):
    pass


@pytest.mark.parametrize("exception, stored", [
    (KeyboardInterrupt(), "KeyboardInterrupt"),
    (Nameless(), "Nameless"),  # its names cannot be read: the interpreter's name of the type
    (SystemExit(), "SystemExit"),
    (NoMessage(), f"{__name__}.NoMessage"),
    (NoMessage("its own text"), "its own text"),
    (SystemExit(2), "2"),
])
def test_save_exception_names_the_type_of_an_exception_without_text(paths, exception, stored):
    pro = runenv.ProEnv(make_env(paths.strategy), {})
    pro.save_exception(exception)
    assert table(paths.db, "backtests")[0]["exception"] == stored


def test_save_exception_on_given_and_missing_ids(paths):
    with sqlite3.connect(paths.db) as db:
        db.execute("INSERT INTO backtests (id, state) VALUES (12, 'made elsewhere')")
    given = runenv.ProEnv(make_env(paths.strategy), {"algorithm_id": 7, "backtest_id": 12})
    given.save_exception(KeyError("k"))
    inactive = runenv.ProEnv(make_env(paths.strategy), {"backtest_id": None, "algorithm_id": 3})
    inactive.save_exception(ValueError("nowhere"))
    unknown = runenv.ProEnv(make_env(paths.strategy), {"algorithm_id": 7, "backtest_id": 999})
    unknown.save_exception(ValueError("nowhere either"))
    assert [(r["id"], r["exception"]) for r in table(paths.db, "backtests")] == [(12, "'k'")]


def test_failing_save_exception_rolls_back(paths):
    pro = runenv.ProEnv(make_env(paths.strategy), {})
    with sqlite3.connect(paths.db) as db:
        db.execute("CREATE TRIGGER refuse BEFORE UPDATE ON backtests "
                   "BEGIN SELECT RAISE(ABORT, 'no updates'); END")
    with pytest.raises(sqlite3.IntegrityError, match="no updates"):
        pro.save_exception(ValueError("lost"))
    assert not pro.conn.in_transaction
    with sqlite3.connect(paths.db, timeout=0, isolation_level=None) as db:
        db.execute("BEGIN EXCLUSIVE")
        db.execute("DROP TRIGGER refuse")
        db.execute("COMMIT")
    pro.save_exception(ValueError("kept"))
    assert table(paths.db, "backtests")[0]["exception"] == "kept"


def test_save_exception_with_table_gone(paths):
    pro = runenv.ProEnv(make_env(paths.strategy), {})
    with sqlite3.connect(paths.db) as db:
        db.execute("DROP TABLE backtests")
    with pytest.raises(sqlite3.OperationalError, match="no such table: backtests"):
        pro.save_exception(ValueError("x"))
    assert not pro.conn.in_transaction
