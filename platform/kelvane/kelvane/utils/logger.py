"""The host's two loggers.

Mods append handlers to `user_log.handlers` / `user_system_log.handlers`. The run loop writes its
console output through a handler pushed on logbook's application stack, so it never stands in the
way of the loggers' own handlers.
"""

import datetime
import sys

import logbook

DATETIME_FORMAT = "%Y-%m-%d %H:%M:%S"

user_log = logbook.Logger("user_log")
user_system_log = logbook.Logger("user_system_log")


def _record_time():
    from kelvane.environment import Environment

    env = Environment._env
    dt = env.calendar_dt if env is not None else None
    if dt is None:
        dt = datetime.datetime.now()
    return dt.strftime(DATETIME_FORMAT)


class ConsoleHandler(logbook.Handler):
    """Writes "{run time} {LEVEL} {channel}: {message}" lines to a stream.

    The stream defaults to whatever `sys.stdout` is at the time of the write, so that redirection
    of standard output (by a test or a caller) is honoured.
    """

    def __init__(self, level=logbook.INFO, stream=None, bubble=False):
        super().__init__(level=level, bubble=bubble)
        self._stream = stream

    def emit(self, record):
        stream = self._stream if self._stream is not None else sys.stdout
        stream.write(f"{_record_time()} {record.level_name} {record.channel}: {record.message}\n")
