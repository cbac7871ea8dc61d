"""Event bus dispatch and the current environment."""

import pytest

from kelvane.environment import Environment
from kelvane.events import EVENT, Event, EventBus
from kelvane.utils import logger


@pytest.fixture(autouse=True)
def no_environment():
    Environment.set_instance(None)
    yield
    Environment.set_instance(None)


def test_listeners_run_in_registration_order_per_type():
    bus, seen = EventBus(), []
    bus.add_listener(EVENT.TRADE, lambda e: seen.append(("first", e.trade)))
    bus.add_listener(EVENT.PRE_SETTLEMENT, lambda e: seen.append(("settle", None)))
    bus.add_listener(EVENT.TRADE, lambda e: seen.append(("second", e.trade)))
    bus.publish_event(Event(EVENT.TRADE, trade=1))
    bus.publish_event(Event(EVENT.POST_SYSTEM_INIT))  # no listener: nothing happens
    assert seen == [("first", 1), ("second", 1)]


def test_a_failing_listener_stops_the_dispatch_and_reaches_the_publisher():
    bus, seen = EventBus(), []

    def fail(event):
        raise KeyError("boom")

    bus.add_listener(EVENT.TRADE, fail)
    bus.add_listener(EVENT.TRADE, seen.append)
    with pytest.raises(KeyError):
        bus.publish_event(Event(EVENT.TRADE))
    assert seen == []


def test_a_listener_added_during_dispatch_waits_for_the_next_event():
    bus, seen = EventBus(), []

    def adder(event):
        seen.append("adder")
        bus.add_listener(EVENT.BAR, lambda e: seen.append("late"))

    bus.add_listener(EVENT.BAR, adder)
    bus.publish_event(Event(EVENT.BAR))
    assert seen == ["adder"]


def test_event_carries_its_attributes():
    e = Event(EVENT.ON_LINE_PROFILER_RESULT, result="text")
    assert e.event_type is EVENT.ON_LINE_PROFILER_RESULT and e.result == "text"
    with pytest.raises(TypeError):
        EventBus().add_listener(EVENT.TRADE, "not callable")


def test_get_instance_without_environment_raises_runtime_error():
    with pytest.raises(RuntimeError, match="Environment has not been created"):
        Environment.get_instance()


def test_creating_an_environment_makes_it_current():
    env = Environment({"base": {}})
    assert Environment.get_instance() is env
    assert env.user_log is logger.user_log and isinstance(env.event_bus, EventBus)
    assert (env.portfolio, env.benchmark_portfolio, env.calendar_dt, env.trading_dt) == (None,) * 4
    other = Environment({})
    assert Environment.get_instance() is other
    Environment.set_instance(None)
    with pytest.raises(RuntimeError):
        Environment.get_instance()


def test_loggers_have_handler_lists():
    assert isinstance(logger.user_log.handlers, list)
    assert isinstance(logger.user_system_log.handlers, list)
    assert logger.DATETIME_FORMAT == "%Y-%m-%d %H:%M:%S"
