"""Log capture: a logbook handler that forwards each formatted record as a log feed."""

from collections.abc import Callable
from typing import Any

import logbook

def log_formatter(record: logbook.LogRecord, handler: Any) -> str:
    """"{dt} {level} {msg}": the host's calendar time in kelvane.utils.logger.DATETIME_FORMAT
    ("0000-00-00" when it cannot be had or formatted), the record's level_name and message."""

class LogHandler(logbook.Handler, logbook.StringFormatterHandlerMixin):
    """Hands every record it takes, as one line, to send_logtap(calendar_dt, line, 0)."""

    encoding: str | None
    lock: Any
    send_logtap: Callable[[Any, str, int], Any] | None
    formatter: Callable[[logbook.LogRecord, Any], str]

    def __init__(
        self,
        send_logtap: Callable[[Any, str, int], Any] | None,
        level: Any = ...,
        format_string: str | None = None,
        encoding: str | None = None,
        filter: Any = None,
        bubble: bool = False,
    ) -> None:
        """RuntimeError when called again on this same handler while its initialisation runs
        (the base classes' __init__ runs Python code that may reach it)."""
    def emit(self, record: logbook.LogRecord) -> None:
        """Formats the record (outside the lock), then writes the line under the lock."""
    def write(self, item: str) -> None:
        """Sends one line with the host's calendar time and the tag 0. A failure of the send is
        printed as one line on sys.stdout and goes no further."""
