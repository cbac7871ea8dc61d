"""The mod: settings merge into the host configuration, wiring of run environment, feeder and log
handlers, the bundle check, the profiler relay and tear-down. The run environment and the feeder
are test doubles put in place on their modules; settings, loggers and handlers are real."""

import datetime

import logbook
import pytest

from conftest import write_settings
from kelvane.environment import Environment
from kelvane.events import EVENT, Event
from kelvane.interface import AbstractMod
from kelvane.utils.logger import user_log, user_system_log

import kelvane_mod_pro
import kelvane_mod_pro.feeder.feeder as feeder_module
import kelvane_mod_pro.runenv as runenv_module
from kelvane_mod_pro.feeder.logtap import LogHandler
from kelvane_mod_pro.mod import KelvaneProMod

TIME_FORMAT = "%Y-%m-%d %H:%M:%S.00"

FULL_SETTINGS = """\
mivora_username: alice
mivora_password: "s3cret"
mivora_host: data.local
mivora_port: 16011
bundle_path: {bundle}
sqlite_path: /tmp/unused.sqlite3
pid_path: /tmp/unused
something_else: 1
"""


class Node:
    """A configuration node that records every attribute written, in order, into `log`."""

    def __init__(self, log, path, **children):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_path", path)
        for name, value in children.items():
            object.__setattr__(self, name, value)

    def __setattr__(self, name, value):
        self._log.append((f"{self._path}.{name}", value))
        object.__setattr__(self, name, value)


def recording_config(bundle="/old/bundle"):
    log = []
    tallmark = Node(log, "mod.tallmark_data", mivora_client_username=None,
                    mivora_client_password=None, mivora_client_addr=None, mivora_client_port=None)
    config = Node(log, "config", mod=Node(log, "mod", tallmark_data=tallmark),
                  base=Node(log, "base", data_bundle_path=bundle))
    return config, log


class Journal(list):
    """Everything the doubles are asked to do, in order."""


class FakeWriter:
    def __init__(self, journal, fail=()):
        self.journal = journal
        self.fail = list(fail)  # one entry per flush: an exception to raise, or None
        self.flushes = 0

    def flush(self):
        self.flushes += 1
        self.journal.append("flush")
        error = self.fail.pop(0) if self.fail else None
        if error is not None:
            raise error


class FakeProEnv:
    activate = True
    journal = None
    flush_failures = ()

    def __init__(self, env, mod_config):
        self.args = (env, mod_config)
        self.feeds_writer = FakeWriter(self.journal, self.flush_failures)
        self.journal.append("ProEnv")

    def save_exception(self, exception):
        self.journal.append(("save", exception))


class FakeFeeder:
    journal = None
    send_failures = ()

    def __init__(self, runenv):
        self.runenv = runenv
        self.sent = []
        self.failures = list(self.send_failures)
        self.journal.append("Feeder")

    def register_event(self):
        self.journal.append("register_event")
        self.runenv.args[0].event_bus.add_listener(EVENT.PRE_SETTLEMENT, self._on_pre_settlement)

    def _on_pre_settlement(self, event):
        pass

    def send_log(self, dt, text, tag):
        self.sent.append((dt, text, tag))
        self.journal.append(("send_log", text, tag))
        error = self.failures.pop(0) if self.failures else None
        if error is not None:
            raise error


@pytest.fixture
def journal(monkeypatch):
    journal = Journal()
    monkeypatch.setattr(FakeProEnv, "journal", journal)
    monkeypatch.setattr(FakeFeeder, "journal", journal)
    monkeypatch.setattr(runenv_module, "ProEnv", FakeProEnv, raising=False)
    monkeypatch.setattr(feeder_module, "Feeder", FakeFeeder, raising=False)
    return journal


@pytest.fixture(autouse=True)
def host_loggers():
    """Leaves the host's loggers and environment as they were."""
    before = (list(user_log.handlers), list(user_system_log.handlers))
    yield
    user_log.handlers[:] = before[0]
    user_system_log.handlers[:] = before[1]
    Environment.set_instance(None)


@pytest.fixture
def bundle(tmp_path):
    path = tmp_path / "bundle"
    path.mkdir()
    return path


def make_env(bundle="/old/bundle"):
    config, log = recording_config(bundle)
    return Environment(config), log


def started(home, bundle, journal, activate=True, monkeypatch=None):
    write_settings(home, FULL_SETTINGS.format(bundle=bundle))
    if monkeypatch is not None:
        monkeypatch.setattr(FakeProEnv, "activate", activate)
    env, _ = make_env()
    mod = KelvaneProMod()
    mod.start_up(env, {"comment": "test"})
    return mod, env


def listeners(env, event_type):
    return env.event_bus.listeners(event_type)


# ---- the class ---------------------------------------------------------------------------------


def test_construction_sets_the_five_attributes_only():
    mod = kelvane_mod_pro.load_mod()
    assert isinstance(mod, KelvaneProMod) and isinstance(mod, AbstractMod)
    assert vars(mod) == {"env": None, "mod_config": None, "runenv": None, "feeder": None,
                         "active": False}
    assert [name for name in vars(KelvaneProMod) if not name.startswith("__")] == [
        "start_up", "tear_down", "_register_event", "_on_line_profiler_result"]


# ---- settings merge ----------------------------------------------------------------------------


@pytest.mark.parametrize("settings", [None, "", "# nothing here\n"])
def test_without_settings_start_up_changes_nothing(home, journal, settings):
    if settings is not None:
        write_settings(home, settings)
    env, log = make_env()
    mod = KelvaneProMod()
    mod.start_up(env, {})
    assert log == []
    assert journal == []
    assert vars(mod) == {"env": None, "mod_config": None, "runenv": None, "feeder": None,
                         "active": False}
    # Nothing to tear down, and no error.
    mod.tear_down(0)
    mod.tear_down(1, RuntimeError("run failed"))
    assert journal == []


def test_the_five_values_are_written_in_order_as_the_settings_hold_them(home, journal,
                                                                        monkeypatch):
    monkeypatch.setattr(FakeProEnv, "activate", False)
    write_settings(home, FULL_SETTINGS.format(bundle="/data/bundle"))
    env, log = make_env()
    mod_config = {"comment": "x"}
    mod = KelvaneProMod()
    mod.start_up(env, mod_config)
    assert log == [
        ("mod.tallmark_data.mivora_client_username", "alice"),
        ("mod.tallmark_data.mivora_client_password", "s3cret"),
        ("mod.tallmark_data.mivora_client_addr", "data.local"),
        ("mod.tallmark_data.mivora_client_port", 16011),
        ("base.data_bundle_path", "/data/bundle"),
    ]
    assert mod.env is env and mod.mod_config is mod_config
    assert mod.runenv.args == (env, mod_config)


def test_values_are_copied_without_conversion(home, journal, monkeypatch):
    monkeypatch.setattr(FakeProEnv, "activate", False)
    write_settings(home, "mivora_username: ~\nmivora_password: 123\nmivora_host: ''\n"
                         "mivora_port: '16011'\nbundle_path:\n")
    env, log = make_env()
    KelvaneProMod().start_up(env, {})
    assert [value for _, value in log] == [None, 123, "", "16011", None]


def test_a_missing_key_stops_after_the_rows_before_it(home, journal):
    write_settings(home, "mivora_username: a\nmivora_password: b\nmivora_host: c\n"
                         "bundle_path: /x\n")
    env, log = make_env()
    mod = KelvaneProMod()
    with pytest.raises(KeyError, match="mivora_port"):
        mod.start_up(env, {})
    assert [path for path, _ in log] == ["mod.tallmark_data.mivora_client_username",
                                         "mod.tallmark_data.mivora_client_password",
                                         "mod.tallmark_data.mivora_client_addr"]
    assert (mod.env, mod.mod_config, mod.runenv) == (None, None, None)
    assert journal == []


@pytest.mark.parametrize("document, error", [
    ("{}\n", KeyError), ("[1, 2]\n", TypeError), ("just text\n", TypeError), ("42\n", TypeError),
])
def test_a_settings_document_that_is_not_a_full_map_writes_nothing(home, journal, document,
                                                                   error):
    write_settings(home, document)
    env, log = make_env()
    with pytest.raises(error):
        KelvaneProMod().start_up(env, {})
    assert log == []
    assert journal == []


def test_a_missing_configuration_node_propagates(home, journal):
    write_settings(home, FULL_SETTINGS.format(bundle="/x"))
    config, log = recording_config()
    object.__delattr__(config.mod, "tallmark_data")
    with pytest.raises(AttributeError):
        KelvaneProMod().start_up(Environment(config), {})


def test_invalid_settings_propagate_from_start_up(home, journal):
    import kelvane_mod_pro.conf as conf

    write_settings(home, "a: [1,\n")
    env, log = make_env()
    with pytest.raises(conf.SettingsError):
        KelvaneProMod().start_up(env, {})
    assert log == []


# ---- wiring ------------------------------------------------------------------------------------


def test_run_environment_not_activated_wires_nothing(home, journal, monkeypatch):
    handlers = (list(user_log.handlers), list(user_system_log.handlers))
    mod, env = started(home, "/no/such/bundle", journal, activate=False, monkeypatch=monkeypatch)
    assert isinstance(mod.runenv, FakeProEnv)
    assert (mod.feeder, mod.active) == (None, False)
    assert journal == ["ProEnv"]  # no feeder, no bundle log feed
    assert listeners(env, EVENT.ON_LINE_PROFILER_RESULT) == []
    assert (list(user_log.handlers), list(user_system_log.handlers)) == handlers

    mod.tear_down(0, RuntimeError("failed"))
    assert journal == ["ProEnv", "flush"]


def test_activated_run_with_its_bundle_present(home, journal, bundle):
    n_user, n_system = len(user_log.handlers), len(user_system_log.handlers)
    mod, env = started(home, bundle, journal)
    assert mod.active is True
    assert isinstance(mod.feeder, FakeFeeder) and mod.feeder.runenv is mod.runenv
    assert journal == ["ProEnv", "Feeder", "register_event"]
    assert mod.feeder.sent == []
    assert listeners(env, EVENT.ON_LINE_PROFILER_RESULT) == [mod._on_line_profiler_result]

    user_handler, = user_log.handlers[n_user:]
    system_handler, = user_system_log.handlers[n_system:]
    assert user_handler is not system_handler
    for handler in (user_handler, system_handler):
        assert type(handler) is LogHandler
        assert handler.bubble is True and handler.level == logbook.NOTSET
        assert handler.send_logtap == mod.feeder.send_log


def test_the_two_handlers_carry_their_own_loggers_records(home, journal, bundle):
    mod, env = started(home, bundle, journal)
    env.calendar_dt = datetime.datetime(2024, 5, 6, 15, 0)
    user_log.info("from the strategy")
    user_system_log.warning("from the host")
    assert mod.feeder.sent == [
        (env.calendar_dt, "2024-05-06 15:00:00 INFO from the strategy", 0),
        (env.calendar_dt, "2024-05-06 15:00:00 WARNING from the host", 0),
    ]


@pytest.mark.parametrize("bundle_value", ["/no/such/bundle", None, 3])
def test_missing_bundle_is_reported_once_as_a_log_feed(home, journal, monkeypatch, bundle_value):
    # The merged value is what is checked: set it after the merge has written it.
    write_settings(home, FULL_SETTINGS.format(bundle="/no/such/bundle"))
    env, _ = make_env()
    real_feeder = FakeFeeder

    class Feeder(real_feeder):
        def __init__(self, runenv):
            super().__init__(runenv)
            env.config.base.data_bundle_path = bundle_value

    monkeypatch.setattr(feeder_module, "Feeder", Feeder)
    before = datetime.datetime.now()
    mod = KelvaneProMod()
    mod.start_up(env, {})
    after = datetime.datetime.now()

    (dt, text, tag), = mod.feeder.sent
    assert tag == 0
    assert dt.tzinfo is None and before <= dt <= after
    assert text == dt.strftime(TIME_FORMAT) + " 找不到bundle " + str(bundle_value)
    assert mod.active is True


def test_a_failing_feeder_leaves_the_steps_before_it(home, journal, monkeypatch):
    class Broken(FakeFeeder):
        def __init__(self, runenv):
            raise RuntimeError("no feeder")

    monkeypatch.setattr(feeder_module, "Feeder", Broken)
    write_settings(home, FULL_SETTINGS.format(bundle="/x"))
    env, _ = make_env()
    mod = KelvaneProMod()
    with pytest.raises(RuntimeError, match="no feeder"):
        mod.start_up(env, {})
    assert isinstance(mod.runenv, FakeProEnv)
    assert (mod.feeder, mod.active) == (None, False)
    assert listeners(env, EVENT.ON_LINE_PROFILER_RESULT) == []


# ---- profiler relay ----------------------------------------------------------------------------


def test_profiler_result_becomes_a_log_feed_with_tag_1(home, journal, bundle):
    mod, env = started(home, bundle, journal)

    class Result:
        def __str__(self):
            return "Timer unit: 1e-06 s\n\nTotal time: 0.5 s"

    before = datetime.datetime.now()
    env.event_bus.publish_event(Event(EVENT.ON_LINE_PROFILER_RESULT, result=Result()))
    after = datetime.datetime.now()
    (dt, text, tag), = mod.feeder.sent
    assert tag == 1
    assert dt.tzinfo is None and before <= dt <= after
    assert text == dt.strftime(TIME_FORMAT) + " PERF Timer unit: 1e-06 s\n\nTotal time: 0.5 s"


# ---- tear-down ---------------------------------------------------------------------------------


@pytest.mark.parametrize("code", [0, 1, None])
def test_normal_end_flushes_once(home, journal, bundle, code):
    mod, env = started(home, bundle, journal)
    del journal[:]
    mod.tear_down(code)
    mod.tear_down(code, None)
    assert journal == ["flush", "flush"]


def test_failed_run_is_stored_sent_and_flushed_in_order(home, journal, bundle):
    mod, env = started(home, bundle, journal)
    del journal[:]
    failure = ZeroDivisionError("division by zero")
    before = datetime.datetime.now()
    mod.tear_down(1, failure)
    assert journal == ["flush", ("save", failure), ("send_log", "division by zero", 0), "flush"]
    dt, text, tag = mod.feeder.sent[-1]
    assert dt.tzinfo is None and dt >= before


def test_tear_down_of_a_mod_never_started_does_nothing():
    mod = KelvaneProMod()
    assert mod.tear_down(0) is None
    assert mod.tear_down(1, ValueError("x")) is None


@pytest.mark.parametrize("flush_failures, send_failures, raised", [
    ([ConnectionError("first")], [], "first"),
    ([None, ConnectionError("last")], [], "last"),
    ([ConnectionError("first"), ConnectionError("last")], [], "first"),
    ([None], [ConnectionError("inside the log feed")], "inside the log feed"),
    ([ConnectionError("first")], [ConnectionError("inside")], "first"),
])
def test_failed_flushes_skip_no_step_and_the_first_is_raised(home, journal, bundle, monkeypatch,
                                                             flush_failures, send_failures,
                                                             raised):
    mod, env = started(home, bundle, journal)
    mod.runenv.feeds_writer.fail = list(flush_failures)
    mod.feeder.failures = list(send_failures)
    del journal[:]
    failure = ValueError("strategy failed")
    with pytest.raises(ConnectionError) as caught:
        mod.tear_down(1, failure)
    assert str(caught.value) == raised
    assert journal == ["flush", ("save", failure), ("send_log", "strategy failed", 0), "flush"]


def test_failing_flush_of_a_normal_end_propagates(home, journal, bundle):
    mod, env = started(home, bundle, journal)
    mod.runenv.feeds_writer.fail = [ConnectionError("down")]
    del journal[:]
    with pytest.raises(ConnectionError, match="down"):
        mod.tear_down(0)
    assert journal == ["flush"]


def test_an_interrupt_during_tear_down_is_not_held_back(home, journal, bundle):
    mod, env = started(home, bundle, journal)
    mod.runenv.feeds_writer.fail = [KeyboardInterrupt()]
    del journal[:]
    with pytest.raises(KeyboardInterrupt):
        mod.tear_down(1, ValueError("x"))
    assert journal == ["flush"]
