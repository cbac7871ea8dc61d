"""Fixtures shared by the whole suite: a private HOME with a settings file, the run-record
schema, and the stand-in feed service on loopback."""

import importlib.resources
import pathlib
import sqlite3

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run_record_schema():
    """The run-record schema as the installed package ships it."""
    return (importlib.resources.files("kelvane_mod_pro") / "run_records.sql").read_text(
        encoding="utf-8")


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh HOME folder, and an empty settings cache."""
    import kelvane_mod_pro.conf as conf

    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setattr(conf, "conf", None)
    return home


def write_settings(home, text):
    """Writes ~/.zentor/zentor.yml under `home` and returns its path."""
    folder = pathlib.Path(home) / ".zentor"
    folder.mkdir(exist_ok=True)
    path = folder / "zentor.yml"
    path.write_text(text, encoding="utf-8")
    path.chmod(0o600)  # as `init` writes it: it holds a password
    return path


def write_run_settings(home, sqlite_path, pid_path, bundle_path=ROOT / "examples" / "bundle",
                       extra=""):
    """Writes a complete settings file for a recorded run, with the lines `extra` at its end;
    returns its path."""
    return write_settings(home, f"""
mivora_username: user
mivora_password: secret
mivora_host: 10.0.0.1
mivora_port: 16011
bundle_path: "{bundle_path}"
sqlite_path: "{sqlite_path}"
pid_path: "{pid_path}"
{extra}""")


def create_run_records(path):
    """Creates a run-record database at `path` from the schema shipped in the package."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with sqlite3.connect(path) as db:
        db.executescript(run_record_schema())
    return path


@pytest.fixture
def run_records(tmp_path):
    """A run-record database created from the schema, in a temporary folder."""
    return create_run_records(tmp_path / "records" / "runs.sqlite3")


@pytest.fixture
def feed_service(tmp_path):
    """The stand-in feed service on a free loopback port, storing into a temporary database."""
    from feedservice.testing import start_service

    service = start_service(tmp_path / "feeds.sqlite3")
    try:
        yield service
    finally:
        service.stop()


@pytest.fixture
def system_log():
    """Records what lands on the host's system logger."""
    import logbook

    from kelvane.utils.logger import user_system_log

    handler = logbook.TestHandler()
    user_system_log.handlers.append(handler)
    try:
        yield handler
    finally:
        user_system_log.handlers.remove(handler)


def pytest_sessionfinish(session):
    """Tests make host environments outside any run, and the last one stays the host's current
    environment (a class attribute), with every object of the mod that it reaches: past the
    interpreter's last collection at exit, where the test build's leak warnings would report
    them. Cleared when the session ends."""
    import sys

    environment = sys.modules.get("kelvane.environment")
    if environment is not None:
        environment.Environment._env = None
