"""Log handler: line format, what is handed to the send operation, failures and the lock, on the
real logbook and the stand-in host."""

import contextlib
import datetime
import io
import threading
import warnings

import logbook
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import kelvane.utils.logger as host_logger
from kelvane.environment import Environment

from kelvane_mod_pro.feeder.logtap import LogHandler, log_formatter

CAL_DT = datetime.datetime(2024, 1, 3, 15, 0, 0, 250000)


@pytest.fixture
def env():
    environment = Environment(None)
    environment.calendar_dt = CAL_DT
    try:
        yield environment
    finally:
        Environment.set_instance(None)


@pytest.fixture
def no_env():
    Environment.set_instance(None)
    yield


class Sink:
    def __init__(self):
        self.calls = []

    def __call__(self, dt, text, tag):
        self.calls.append((dt, text, tag))


class RecordingLock:
    """Stands in for the handler's lock and records its use."""

    def __init__(self, events):
        self.events = events
        self._lock = threading.RLock()

    def acquire(self, *args):
        self.events.append("acquire")
        return self._lock.acquire(*args)

    def release(self):
        self.events.append("release")
        self._lock.release()


def logger_with(handler):
    logger = logbook.Logger("strategy")
    logger.handlers.append(handler)
    return logger


def free_from_another_thread(lock):
    result = []

    def probe():
        got = lock.acquire(timeout=5)
        result.append(got)
        if got:
            lock.release()

    t = threading.Thread(target=probe)
    t.start()
    t.join()
    return result == [True]


# ---- construction ------------------------------------------------------------------------------


def test_is_a_logbook_handler_with_the_mixin_and_the_documented_defaults():
    assert LogHandler.__bases__ == (logbook.Handler, logbook.StringFormatterHandlerMixin)
    send = Sink()
    handler = LogHandler(send)
    assert isinstance(handler, logbook.Handler)
    assert handler.level == logbook.NOTSET
    assert (handler.filter, handler.bubble, handler.encoding) == (None, False, None)
    assert handler.send_logtap is send
    assert handler.formatter is log_formatter
    assert free_from_another_thread(handler.lock)
    with pytest.raises(TypeError):
        LogHandler()


def test_arguments_reach_the_bases_by_position_and_keyword():
    def keep(record, handler):
        return True

    handler = LogHandler(None, logbook.WARNING, "{record.message}", "utf-8", keep, True)
    assert (handler.level, handler.filter, handler.bubble) == (logbook.WARNING, keep, True)
    assert handler.encoding == "utf-8"
    # The mix-in's formatter is replaced, whatever format string was given.
    assert handler.formatter is log_formatter
    assert LogHandler(None, level="ERROR", bubble=True).level == logbook.ERROR


def test_each_handler_has_its_own_lock():
    first, second = LogHandler(None), LogHandler(None)
    assert first.lock is not second.lock
    first.lock.acquire()
    try:
        assert free_from_another_thread(second.lock)
    finally:
        first.lock.release()


def test_making_a_handler_leaves_no_deprecation_message_or_warning():
    import logbook.utils

    logbook.utils.forget_deprecation_locations()
    with logbook.TestHandler() as seen, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        LogHandler(None)
    assert not seen.records
    assert not [w for w in caught if issubclass(w.category, DeprecationWarning)]


# ---- the line ----------------------------------------------------------------------------------


def test_record_becomes_one_line_with_the_calendar_time_and_tag_0(env):
    send = Sink()
    logger = logger_with(LogHandler(send))
    logger.info("bought 100 shares")
    logger.critical("margin call")
    assert send.calls == [
        (CAL_DT, "2024-01-03 15:00:00 INFO bought 100 shares", 0),
        (CAL_DT, "2024-01-03 15:00:00 CRITICAL margin call", 0),
    ]
    # The value itself, not its text.
    assert send.calls[0][0] is CAL_DT


def test_pattern_is_read_afresh_at_each_record(env, monkeypatch):
    send = Sink()
    logger = logger_with(LogHandler(send))
    monkeypatch.setattr(host_logger, "DATETIME_FORMAT", "%d/%m/%Y")
    logger.info("a")
    monkeypatch.setattr(host_logger, "DATETIME_FORMAT", "%H:%M")
    logger.info("b")
    assert [text for _, text, _ in send.calls] == ["03/01/2024 INFO a", "15:00 INFO b"]


def test_message_and_level_are_taken_as_they_are(env):
    send = Sink()
    logger = logger_with(LogHandler(send))
    logger.warning("")
    logger.error("two\nlines  {}", "x")
    assert [text for _, text, _ in send.calls] == [
        "2024-01-03 15:00:00 WARNING ",
        "2024-01-03 15:00:00 ERROR two\nlines  x",
    ]


@pytest.mark.parametrize("message", ["café", "Kurs 5 €", "up 📈", "\x00 tab\tend", ""])
@pytest.mark.parametrize("calendar_dt", [CAL_DT, None, datetime.datetime(999, 1, 1, 9, 30)])
def test_lines_of_any_characters_join_the_date_level_and_message(env, message, calendar_dt):
    env.calendar_dt = calendar_dt
    record = logbook.LogRecord("strategy", logbook.INFO, message)
    date = "0000-00-00" if calendar_dt is None else calendar_dt.strftime("%Y-%m-%d %H:%M:%S")
    assert log_formatter(record, None) == f"{date} INFO {message}"


@settings(max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(dt=st.datetimes(),
       pattern=st.sampled_from(["%Y-%m-%d %H:%M:%S", "%Y%m%d", "%d.%m.%Y %H:%M"]))
def test_date_part_is_what_strftime_gives(env, monkeypatch, dt, pattern):
    env.calendar_dt = dt
    monkeypatch.setattr(host_logger, "DATETIME_FORMAT", pattern)
    record = logbook.LogRecord("strategy", logbook.INFO, "m")
    assert log_formatter(record, None) == dt.strftime(pattern) + " INFO m"


def test_a_calendar_time_of_another_kind_formats_itself(env):
    class Stamp(datetime.datetime):
        def strftime(self, pattern):
            return "day " + str(self.day)

    env.calendar_dt = Stamp(2024, 1, 3)
    record = logbook.LogRecord("strategy", logbook.INFO, "m")
    assert log_formatter(record, None) == "day 3 INFO m"


@pytest.mark.parametrize("case", ["calendar_dt None", "not a datetime", "pattern not text"])
def test_date_part_falls_back_when_it_cannot_be_formatted(env, monkeypatch, case):
    if case == "calendar_dt None":
        env.calendar_dt = None
    elif case == "not a datetime":
        env.calendar_dt = object()
    else:
        monkeypatch.setattr(host_logger, "DATETIME_FORMAT", 42)
    send = Sink()
    logger_with(LogHandler(send)).info("starting")
    # The environment exists, so the line is sent with whatever the calendar time is.
    assert send.calls == [(env.calendar_dt, "0000-00-00 INFO starting", 0)]


def test_without_a_host_environment_the_line_is_formatted_but_not_sent(no_env):
    record = logbook.LogRecord("strategy", logbook.INFO, "early")
    assert log_formatter(record, None) == "0000-00-00 INFO early"

    send = Sink()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        logger_with(LogHandler(send)).info("early")
    assert send.calls == []
    assert out.getvalue() == "('LogHandler', RuntimeError('Environment has not been created'))\n"


def test_level_filter_and_bubble_are_the_frameworks(env):
    send, behind = Sink(), Sink()
    logger = logbook.Logger("strategy")
    logger.handlers.append(LogHandler(send, level=logbook.WARNING, bubble=False,
                                      filter=lambda record, handler: "skip" not in record.message))
    logger.handlers.append(LogHandler(behind))
    logger.info("below the level")
    logger.warning("skip me")
    logger.warning("taken")
    assert [text for _, text, _ in send.calls] == ["2024-01-03 15:00:00 WARNING taken"]
    # What the first handler took did not bubble on; the rest reached the one behind it.
    assert [text.split(" ", 2)[2] for _, text, _ in behind.calls] == [
        "INFO below the level", "WARNING skip me"]


# ---- what replaces format, formatter or write runs -----------------------------------------


def _subclass_format(handler):
    class Custom(LogHandler):
        def format(self, record):
            return "custom " + record.message

    return Custom(handler.send_logtap)


def _instance_format(handler):
    handler.format = lambda record: "instance " + record.message
    return handler


def _class_format(handler, monkeypatch):
    monkeypatch.setattr(logbook.Handler, "format", lambda self, record: "base " + record.message)
    return handler


def _no_formatter(handler):
    handler.formatter = None
    return handler


def _other_formatter(handler):
    handler.formatter = lambda record, h: f"other {record.message} {h is handler}"
    return handler


def _subclass_write(handler):
    class Custom(LogHandler):
        def write(self, item):
            self.send_logtap(None, "written " + item, 1)

    return Custom(handler.send_logtap)


def _instance_write(handler):
    handler.write = lambda item: handler.send_logtap(None, "instance " + item, 2)
    return handler


@pytest.mark.parametrize(
    "replace, expected",
    [
        (_subclass_format, (CAL_DT, "custom m", 0)),
        (_instance_format, (CAL_DT, "instance m", 0)),
        (_class_format, (CAL_DT, "base m", 0)),
        (_no_formatter, (CAL_DT, "m", 0)),
        (_other_formatter, (CAL_DT, "other m True", 0)),
        (_subclass_write, (None, "written 2024-01-03 15:00:00 INFO m", 1)),
        (_instance_write, (None, "instance 2024-01-03 15:00:00 INFO m", 2)),
    ],
)
def test_a_replaced_format_formatter_or_write_is_the_one_that_runs(env, monkeypatch, replace,
                                                                   expected):
    send = Sink()
    handler = LogHandler(send)
    if replace is _class_format:
        handler = replace(handler, monkeypatch)
    else:
        handler = replace(handler)
    logger_with(handler).info("m")
    assert send.calls == [expected]


# ---- failures and the lock ---------------------------------------------------------------------


def test_null_send_formats_takes_the_lock_and_sends_nothing(env):
    events = []
    handler = LogHandler(None)
    handler.lock = RecordingLock(events)
    formatted = []

    def formatter(record, h):
        formatted.append(record.message)
        events.append("format")
        return record.message

    handler.formatter = formatter
    logger_with(handler).info("quiet")
    assert formatted == ["quiet"]
    assert events == ["format", "acquire", "release"]


def test_failing_send_prints_one_line_and_logging_goes_on(env):
    calls = []

    def send(dt, text, tag):
        calls.append(text)
        if len(calls) == 1:
            raise ConnectionError("feed service down")

    handler = LogHandler(send)
    logger = logger_with(handler)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        logger.info("first")
        logger.info("second")
    assert out.getvalue() == "('LogHandler', ConnectionError('feed service down'))\n"
    assert calls == ["2024-01-03 15:00:00 INFO first", "2024-01-03 15:00:00 INFO second"]
    assert free_from_another_thread(handler.lock)


def test_write_returns_normally_even_when_printing_fails(env, monkeypatch):
    class Broken:
        def write(self, text):
            raise OSError("stdout closed")

    def send(dt, text, tag):
        raise ValueError("boom")

    handler = LogHandler(send)
    monkeypatch.setattr("sys.stdout", Broken())
    assert handler.write("line") is None


def test_interrupt_in_send_propagates_and_the_lock_is_released(env):
    def send(dt, text, tag):
        raise KeyboardInterrupt

    handler = LogHandler(send)
    record = logbook.LogRecord("strategy", logbook.INFO, "x")
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(KeyboardInterrupt):
        handler.emit(record)
    assert out.getvalue() == ""
    assert free_from_another_thread(handler.lock)


def test_record_that_cannot_be_formatted_fails_before_the_lock(env):
    events = []
    handler = LogHandler(Sink())
    handler.lock = RecordingLock(events)

    class NoLevel:
        message = "m"

    with pytest.raises(AttributeError):
        handler.emit(NoLevel())
    assert events == []


def test_writes_of_one_handler_never_overlap(env):
    inside = []
    overlaps = []
    received = []

    def send(dt, text, tag):
        inside.append(1)
        if len(inside) > 1:
            overlaps.append(text)
        received.append(text)
        # Give other threads every chance to enter.
        threading.Event().wait(0.0005)
        inside.pop()

    logger = logger_with(LogHandler(send))

    def worker(n):
        for i in range(40):
            logger.info(f"{n}-{i}")

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert overlaps == []
    assert len(received) == 160
