"""Trading calendars."""

import bisect
import datetime

import numpy as np


def _to_date(value):
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    if isinstance(value, np.datetime64):
        return value.astype("datetime64[D]").item()
    if isinstance(value, str):
        return datetime.date.fromisoformat(value)
    raise TypeError(f"not a date: {value!r}")


def weekdays_between(start, end):
    """Monday-to-Friday dates from `start` to `end`, both included, as datetime64[D]."""
    one_day = np.timedelta64(1, "D")
    days = np.arange(np.datetime64(_to_date(start), "D"),
                     np.datetime64(_to_date(end), "D") + one_day)
    # 1970-01-01 was a Thursday: shift so that Monday is 0.
    weekday = (days.astype(np.int64) + 3) % 7
    return days[weekday < 5]


class TradingCalendar:
    """Ascending trading dates. Indexing and iteration give `datetime.date`s; `dates` is the
    same calendar as a NumPy datetime64[D] array."""

    __slots__ = ("dates", "_list")

    def __init__(self, dates):
        arr = np.asarray([_to_date(d) for d in dates] if not isinstance(dates, np.ndarray)
                         else dates, dtype="datetime64[D]")
        if arr.ndim != 1:
            raise ValueError("trading dates must be one-dimensional")
        if arr.size > 1 and not bool(np.all(arr[1:] > arr[:-1])):
            raise ValueError("trading dates must be strictly ascending")
        self.dates = arr
        self._list = arr.tolist()

    def __len__(self):
        return len(self._list)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return TradingCalendar(self.dates[index])
        return self._list[index]

    def __iter__(self):
        return iter(self._list)

    def __contains__(self, value):
        try:
            d = _to_date(value)
        except TypeError:
            return False
        i = bisect.bisect_left(self._list, d)
        return i < len(self._list) and self._list[i] == d

    def __array__(self, dtype=None, copy=None):
        return self.dates if dtype is None else self.dates.astype(dtype)

    def searchsorted(self, value):
        """Number of calendar dates strictly before `value` (a date, date-time or datetime64)."""
        return bisect.bisect_left(self._list, _to_date(value))

    def __repr__(self):
        if not self._list:
            return "TradingCalendar([])"
        return f"TradingCalendar({self._list[0]} .. {self._list[-1]}, {len(self._list)} dates)"
