"""`python -m kelvane_mod_pro init` and `check`: a fresh HOME made ready, and each first-run problem
found and named, all in one report."""

import http.server
import json
import os
import socket
import sqlite3
import stat
import subprocess
import sys
import threading

import pytest

from conftest import ROOT, create_run_records, write_run_settings, write_settings

import kelvane_mod_pro.conf as conf
from kelvane_mod_pro.__main__ import main


def run_cli(*argv, home):
    env = dict(os.environ, HOME=str(home))
    return subprocess.run([sys.executable, "-m", "kelvane_mod_pro", *argv], env=env,
                          capture_output=True, text=True, timeout=60)


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/api/v1/feedgroup"


def check(capsys, feed_url):
    status = main(["check", "--feed-url", feed_url])
    return status, capsys.readouterr().out


def test_init_then_check_on_a_fresh_home_is_ready(tmp_path, feed_service):
    home = tmp_path / "fresh-home"
    home.mkdir()
    init = run_cli("init", "--bundle-path", str(ROOT / "examples" / "bundle"), home=home)
    assert init.returncode == 0, init.stdout + init.stderr
    settings = home / ".zentor" / "zentor.yml"
    assert settings.is_file()

    with sqlite3.connect(home / ".zentor" / "runs.sqlite3") as db:
        tables = {row[0] for row in
                  db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    assert {"algorithms", "backtests"} <= tables

    result = run_cli("check", "--feed-url", feed_service.url, home=home)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "ready: a run will be recorded and streamed" in result.stdout
    assert "PROBLEM" not in result.stdout


def test_init_never_overwrites_the_settings_file_and_creates_the_database_it_names(home, tmp_path,
                                                                                  capsys):
    db_path = tmp_path / "elsewhere" / "runs.sqlite3"
    path = write_run_settings(home, db_path, tmp_path / "pids")
    before = path.read_bytes()

    assert main(["init"]) == 0
    assert path.read_bytes() == before
    assert "kept the existing settings file" in capsys.readouterr().out
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT count(*) FROM algorithms").fetchone() == (0,)

    # A second init keeps the rows already recorded.
    with sqlite3.connect(db_path) as db:
        db.execute("INSERT INTO algorithms (name) VALUES ('kept')")
    assert main(["init"]) == 0
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT name FROM algorithms").fetchall() == [("kept",)]


def test_init_writes_paths_that_need_quoting_so_that_the_mod_reads_them_back(home, tmp_path):
    odd = tmp_path / 'a "quoted" #folder: \\ é'
    assert main(["init", "--sqlite-path", str(odd / "runs.sqlite3"),
                 "--pid-path", str(odd / "pids"),
                 "--bundle-path", str(ROOT / "examples" / "bundle")]) == 0
    settings = conf.get_conf()
    assert settings["sqlite_path"] == str(odd / "runs.sqlite3")
    assert settings["pid_path"] == str(odd / "pids")
    assert (odd / "runs.sqlite3").is_file()


def test_init_reports_a_database_it_cannot_create(home, tmp_path, capsys):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    assert main(["init", "--sqlite-path", str(blocker / "runs.sqlite3")]) == 1
    assert "cannot create the run-record database" in capsys.readouterr().out


def good_setup(home, tmp_path):
    db = create_run_records(tmp_path / "records" / "runs.sqlite3")
    write_run_settings(home, db, tmp_path / "pids")
    return db


FULL = {
    "mivora_username": "user", "mivora_password": "secret", "mivora_host": "10.0.0.1",
    "mivora_port": "16011", "bundle_path": str(ROOT / "examples" / "bundle"),
}


def settings_text(**values):
    return "".join(f"{key}: {value}\n" for key, value in values.items())


def no_tables(home, tmp_path):
    # What the mod leaves behind when it opened a database that nobody created.
    empty = tmp_path / "runs.sqlite3"
    sqlite3.connect(empty).close()
    write_run_settings(home, empty, tmp_path / "pids")


def one_table(home, tmp_path):
    db = tmp_path / "runs.sqlite3"
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE algorithms "
                  "(id INTEGER PRIMARY KEY, name, securities, code, config, last_modified)")
        c.execute("CREATE TABLE backtests (id INTEGER PRIMARY KEY, algorithm_id, config)")
    write_run_settings(home, db, tmp_path / "pids")


def folder_blocked_by_a_file(home, tmp_path):
    db = create_run_records(tmp_path / "runs.sqlite3")
    (tmp_path / "a-file").write_text("")
    write_run_settings(home, db, tmp_path / "a-file" / "pids")


def misspelt_key(home, tmp_path):
    db = create_run_records(tmp_path / "runs.sqlite3")
    write_settings(home, settings_text(**FULL, sqlite_pth=f'"{db}"', pid_path=f'"{tmp_path}"'))


def mistyped_value(home, tmp_path):
    db = create_run_records(tmp_path / "runs.sqlite3")
    write_settings(home, settings_text(**{**FULL, "mivora_port": "[16011]"}, sqlite_path=f'"{db}"',
                                       pid_path="null"))


def bad_delivery(home, tmp_path):
    db = create_run_records(tmp_path / "runs.sqlite3")
    write_settings(home, settings_text(**FULL, sqlite_path=f'"{db}"', pid_path=f'"{tmp_path}"',
                                       feed_delivery="later", feed_drain_seconds=5))


def not_a_database(home, tmp_path):
    db = tmp_path / "runs.sqlite3"
    db.write_text("not a database, just text\n" * 100)
    write_run_settings(home, db, tmp_path / "pids")


@pytest.mark.parametrize("make, expected", [
    (lambda home, tmp: None, ["no settings file at", "python -m kelvane_mod_pro init"]),
    (lambda home, tmp: write_settings(home, "# only a comment\n"),
     ["is empty", "the mod stays off"]),
    (lambda home, tmp: write_settings(home, "- a\n- list\n"), ["holds a list, not a mapping"]),
    (lambda home, tmp: write_settings(home, "just text\n"), ["holds a str, not a mapping"]),
    (lambda home, tmp: write_settings(home, "a: [1, 2\nb: c: d\n"), ["not valid YAML", "line"]),
    (lambda home, tmp: (write_settings(home, "x: 1\n").write_bytes(b"k: \xff\n")),
     ["is not UTF-8"]),
    (misspelt_key, ["missing key 'sqlite_path' (is 'sqlite_pth' a misspelling of it?)"]),
    (mistyped_value,
     ["mivora_port must be int or str, not list", "pid_path must be str, not NoneType"]),
    (folder_blocked_by_a_file, ["pid_path: the folder", "cannot be created", "is not a folder"]),
    (no_tables, ["refuses the run's insert into 'algorithms': no such table: algorithms",
                 "refuses the run's insert into 'backtests': no such table: backtests",
                 "init` adds the missing tables"]),
    (one_table, ["refuses the run's insert into 'backtests': table backtests has no column "
                 "named state", "in 'backtests': no such column: exception"]),
    (lambda home, tmp: write_run_settings(home, tmp / "nowhere" / "runs.sqlite3", tmp / "pids"),
     ["no database at", "init` creates it"]),
    (not_a_database, ["cannot be read as a database"]),
    (lambda home, tmp: write_run_settings(home, create_run_records(tmp / "runs.sqlite3"),
                                          tmp / "pids", bundle_path=tmp / "no-bundle"),
     ["bundle_path: no folder at", "finds no market data"]),
    (lambda home, tmp: write_run_settings(home, create_run_records(tmp / "runs.sqlite3"),
                                          tmp / "pids", bundle_path=tmp / "runs.sqlite3"),
     ["bundle_path:", "is not a folder"]),
    (bad_delivery, ["feed_delivery must be 'inline' or 'background', not 'later'"]),
], ids=["no-file", "empty", "list", "scalar", "bad-yaml", "not-utf8", "misspelt-key",
        "mistyped-values", "folder-blocked", "no-tables", "missing-columns", "no-database",
        "not-a-database", "no-bundle", "bundle-is-a-file", "bad-delivery"])
def test_check_names_each_first_run_problem(home, tmp_path, capsys, feed_service, make, expected):
    make(home, tmp_path)
    status, out = check(capsys, feed_service.url)
    assert status == 1
    problems = "\n".join(line for line in out.splitlines() if "PROBLEM" in line)
    for text in expected:
        assert text in problems, out
    assert "not ready" in out


@pytest.mark.parametrize("url, expected", [
    (None, "no answer from"),
    ("http://127.0.0.1:{port}/no/such/path", "refused an empty feed group: 404"),
    ("https://127.0.0.1/api/v1/feedgroup", "is not a plain http:// URL"),
])
def test_check_reports_a_feed_service_that_does_not_take_feed_groups(home, tmp_path, capsys,
                                                                     feed_service, url, expected):
    good_setup(home, tmp_path)
    url = closed_port_url() if url is None else url.format(port=feed_service.port)
    status, out = check(capsys, url)
    assert status == 1
    assert "PROBLEM  feed service: " in out and expected in out
    assert out.count("PROBLEM") == 1  # everything else is in order


def test_check_reports_every_problem_at_once_and_leaves_the_settings_cache_alone(home, tmp_path,
                                                                                 capsys):
    (tmp_path / "a-file").write_text("")
    write_settings(home, settings_text(
        mivora_usernme="u", mivora_password="p", mivora_host="h", mivora_port=1,
        bundle_path=f'"{tmp_path / "no-bundle"}"',
        sqlite_path=f'"{tmp_path / "a-file" / "runs.sqlite3"}"',
        pid_path=f'"{tmp_path / "pids"}"', colour="blue"))
    sentinel = {"cached": True}
    conf.conf = sentinel

    status, out = check(capsys, closed_port_url())
    assert status == 1
    assert conf.conf is sentinel
    for text in ["missing key 'mivora_username' (is 'mivora_usernme' a misspelling of it?)",
                 "sqlite_path: the folder", "no database at", "feed service: no answer",
                 "PROBLEM  bundle_path: no folder at"]:
        assert text in out
    assert "note     unknown key 'colour' is ignored" in out
    assert out.count("PROBLEM") == 5


def test_check_passes_a_complete_setup_with_the_bundle_present(home, tmp_path, capsys,
                                                                feed_service):
    good_setup(home, tmp_path)
    status, out = check(capsys, feed_service.url)
    assert (status, out.count("PROBLEM"), out.count("note")) == (0, 0, 0), out
    assert out.rstrip().endswith("ready: a run will be recorded and streamed")


@pytest.mark.parametrize("text, error", [
    ("sqlite_path: runs.sqlite3\n", KeyError),
    ("just text\n", TypeError),
    ("a: [1, 2\nb: c: d\n", conf.SettingsError),
])
def test_a_failed_start_up_keeps_its_class_and_names_the_settings_file_and_check(home, text, error):
    from kelvane_mod_pro.mod import KelvaneProMod

    path = write_settings(home, text)
    with pytest.raises(error) as caught:
        KelvaneProMod().start_up(None, {})
    notes = getattr(caught.value, "__notes__", [])
    assert any(str(path) in note and "python -m kelvane_mod_pro check" in note
               for note in notes), notes


def test_a_backtest_on_a_database_nobody_created_fails_with_the_note(home, tmp_path, feed_service,
                                                                     monkeypatch):
    from kelvane.config import default_config
    from kelvane.run import run_backtest

    import kelvane_mod_pro
    import kelvane_mod_pro.runenv as runenv

    monkeypatch.setattr(runenv, "FEED_SERVICE_URL", feed_service.url)
    path = write_run_settings(home, tmp_path / "runs.sqlite3", tmp_path / "pids")
    config = default_config(base={"start_date": "2019-01-02", "end_date": "2019-01-31",
                                  "accounts": {"STOCK": 100000}})
    result = run_backtest(config, mods=[("kelvane_mod_pro", kelvane_mod_pro.load_mod())],
                          strategy_file=ROOT / "examples" / "strategy.py", log_level="NONE")
    assert isinstance(result.exception, sqlite3.OperationalError)
    assert "no such table" in str(result.exception)
    assert any(str(path) in note and "kelvane_mod_pro check" in note
               for note in result.exception.__notes__)


# --- check tries what a run does --------------------------------------------------------------

def run_refusal(db, tmp_path, monkeypatch):
    """SQLite's reason when a run recorded on `db` fails (its inserts, or the update storing its
    exception), or None."""
    from kelvane.config import default_config
    from kelvane.environment import Environment

    import kelvane_mod_pro.runenv as runenv

    monkeypatch.setattr(conf, "conf", {"sqlite_path": str(db), "pid_path": str(tmp_path / "p")})
    strategy = tmp_path / "strategy.py"
    strategy.write_text("def init(context):\n    pass\n")
    try:
        env = runenv.ProEnv(Environment(default_config(base={"strategy_file": str(strategy)})),
                            {})
        env.save_exception(RuntimeError("the run failed"))
    except sqlite3.Error as e:
        return str(e)
    finally:
        Environment.set_instance(None)
    return None


@pytest.mark.parametrize("schema, reason", [
    ("DROP TABLE backtests; CREATE TABLE backtests (id INTEGER PRIMARY KEY, algorithm_id INTEGER, "
     "config TEXT, state TEXT, comment TEXT, time_spent INTEGER, uuid TEXT, code TEXT, "
     "exception TEXT, owner TEXT NOT NULL)",
     "NOT NULL constraint failed: backtests.owner"),
    ("DROP TABLE algorithms; CREATE TABLE algorithms (id INTEGER PRIMARY KEY, name TEXT, "
     "securities TEXT, code INTEGER, config TEXT, last_modified TEXT) STRICT",
     "cannot store TEXT value in INTEGER column algorithms.code"),
    ("CREATE TRIGGER kept BEFORE UPDATE OF exception ON backtests "
     "BEGIN SELECT RAISE(ABORT, 'exceptions are kept elsewhere'); END",
     "exceptions are kept elsewhere"),
], ids=["extra-not-null-column", "strict-column-type", "update-refused"])
def test_check_issues_the_run_s_statements_and_names_what_the_database_refuses(
        home, tmp_path, capsys, feed_service, monkeypatch, schema, reason):
    db = good_setup(home, tmp_path)
    with sqlite3.connect(db) as c:
        c.executescript(schema)
    status, out = check(capsys, feed_service.url)
    assert status == 1 and out.count("PROBLEM") == 1, out
    (problem,) = [line for line in out.splitlines() if "PROBLEM" in line]
    assert problem.endswith(reason) and str(db) in problem
    with sqlite3.connect(db) as c:  # nothing of the check stays
        assert c.execute("SELECT (SELECT count(*) FROM algorithms) + "
                         "(SELECT count(*) FROM backtests)").fetchone() == (0,)
    assert run_refusal(db, tmp_path, monkeypatch) == reason  # the run fails just so


class RefusesKeyedPosts(http.server.BaseHTTPRequestHandler):
    """A service (or a proxy before it) that will not take the request header of the mod's own."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        status = 400 if "Idempotency-Key" in self.headers else 200
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def test_check_probes_the_feed_service_as_a_run_posts(home, tmp_path, capsys):
    good_setup(home, tmp_path)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RefusesKeyedPosts)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        status, out = check(capsys, f"http://127.0.0.1:{server.server_port}/api/v1/feedgroup")
    finally:
        server.shutdown()
        server.server_close()
    assert status == 1 and "refused an empty feed group: 400 Bad Request" in out, out


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any folder")
def test_check_reports_a_bundle_folder_it_cannot_read(home, tmp_path, capsys, feed_service):
    bundle = tmp_path / "bundle"
    bundle.mkdir(mode=0o300)
    write_run_settings(home, create_run_records(tmp_path / "runs.sqlite3"), tmp_path / "pids",
                       bundle_path=bundle)
    status, out = check(capsys, feed_service.url)
    assert status == 1
    assert "PROBLEM  bundle_path: the folder" in out and "cannot be read" in out


def settings_with(home, tmp_path, **paths):
    db = create_run_records(tmp_path / "runs.sqlite3")
    values = {**FULL, "sqlite_path": str(db), "pid_path": str(tmp_path / "pids"), **paths}
    return write_settings(home, settings_text(**{k: json.dumps(v) for k, v in values.items()}))


@pytest.mark.parametrize("paths, mode, expected", [
    ({"pid_path": "~/pids"}, 0o600,
     ["pid_path '~/pids' begins with ~, which is not expanded: it names {cwd}/~/pids; "
      'for the home folder write "{home}/pids"']),
    ({}, 0o644, ["holds a password and can be read by its group and all users (mode 0644): "
                 "chmod 600 {settings}"]),
    ({}, 0o640, ["can be read by its group (mode 0640)"]),
    ({"pid_path": "~/pids"}, 0o604, ["pid_path '~/pids' begins with ~", "read by all users"]),
    ({}, 0o600, []),
    ({"mivora_password": ""}, 0o644, []),  # no password, nothing to hide
], ids=["tilde", "world-readable", "group-readable", "both", "private", "no-password"])
def test_check_warns_of_tilde_paths_and_a_readable_password_without_failing(
        home, tmp_path, capsys, feed_service, monkeypatch, paths, mode, expected):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    settings = settings_with(home, tmp_path, **paths)
    settings.chmod(mode)

    status, out = check(capsys, feed_service.url)
    assert status == 0, out
    warnings = [line for line in out.splitlines() if line.startswith("  warning  ")]
    assert len(warnings) == len(expected), out  # one text per warning
    for text in expected:
        text = text.format(cwd=work, home=home, settings=settings)
        assert any(text in line for line in warnings), out
    assert ("mind the warning" in out) == bool(expected)
    assert not (work / "~").exists()  # check only looks


def test_init_writes_a_private_settings_file_with_absolute_expanded_paths(home, tmp_path,
                                                                          monkeypatch):
    work = tmp_path / "work"
    (work / "data").mkdir(parents=True)
    monkeypatch.chdir(work)
    old_umask = os.umask(0o022)
    try:
        assert main(["init", "--sqlite-path", "~/records/runs.sqlite3", "--pid-path", "~/pids",
                     "--bundle-path", "data"]) == 0
    finally:
        os.umask(old_umask)
    path = home / ".zentor" / "zentor.yml"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    settings = conf.get_conf()
    assert (settings["sqlite_path"], settings["pid_path"], settings["bundle_path"]) == (
        str(home / "records" / "runs.sqlite3"), str(home / "pids"), str(work / "data"))
    assert (home / "records" / "runs.sqlite3").is_file()
    assert sorted(p.name for p in path.parent.iterdir()) == ["zentor.yml"]  # no temporary left
    assert not (work / "~").exists()


def test_init_never_writes_through_a_link_at_the_settings_path(home, tmp_path, capsys):
    target = tmp_path / "elsewhere.yml"
    (home / ".zentor").mkdir()
    (home / ".zentor" / "zentor.yml").symlink_to(target)
    assert main(["init"]) == 1
    assert "kept the existing settings file" in capsys.readouterr().out
    assert not target.exists()


def test_init_creates_no_folder_named_tilde_for_a_kept_settings_path(home, tmp_path, capsys,
                                                                     monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_settings(home, settings_text(**FULL, sqlite_path='"~/runs.sqlite3"', pid_path="pids"))
    assert main(["init"]) == 1
    out = capsys.readouterr().out
    assert "begins with ~, which the mod does not expand" in out
    assert f'"{home}/runs.sqlite3"' in out
    assert not (tmp_path / "~").exists()


def test_version_and_the_command_list(tmp_path):
    import kelvane_mod_pro

    done = run_cli("--version", home=tmp_path)
    assert (done.returncode, done.stdout) == (0, f"kelvane_mod_pro {kelvane_mod_pro.__version__}\n")
    bare = run_cli(home=tmp_path)
    assert bare.returncode == 2
    assert "usage: python -m kelvane_mod_pro" in bare.stderr
    for command in ("init", "check", "runs", "resend"):
        assert f"\n    {command} " in bare.stderr, bare.stderr
