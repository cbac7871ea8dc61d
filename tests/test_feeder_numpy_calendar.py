"""Feeder: a NumPy datetime64 trading calendar is searched with a key in the calendar's own unit."""

import datetime

import numpy as np
import pytest

from kelvane.calendar import weekdays_between
from test_feeder_settlement import TUESDAY, day, env, feeder, risk_calls, runenv, settle, writer  # noqa: F401


class RecordingCalendar(np.ndarray):
    """A calendar array that records the keys it is searched with and answers as NumPy does."""

    keys = []

    def searchsorted(self, key, *args, **kwargs):
        RecordingCalendar.keys.append(key)
        return np.asarray(self).searchsorted(key, *args, **kwargs)


def calendar(unit):
    days = weekdays_between(TUESDAY, datetime.date(2024, 1, 31)).astype(f"datetime64[{unit}]")
    return days.view(RecordingCalendar) if unit != "object" else days


@pytest.mark.parametrize("unit", ["D", "s", "ns"])
def test_key_has_the_calendars_unit_and_the_calendars_answer_is_used(feeder, env, risk_calls,
                                                                     unit):
    RecordingCalendar.keys = []
    env.config.base.trading_calendar = calendar(unit)
    feeder._on_post_system_init(None)
    settle(feeder, env, day(5), 0.5)   # Sunday: Monday's slot, 4
    settle(feeder, env, day(6), 0.25)  # Monday: the same slot
    [key, again] = RecordingCalendar.keys
    assert isinstance(key, np.datetime64) and np.datetime_data(key.dtype) == (unit, 1)
    assert key == np.datetime64(day(5), unit) and again == np.datetime64(day(6), unit)
    assert feeder._daily_returns[4] == 0.25 and len(risk_calls[-1].d) == 5


def test_other_arrays_get_the_date_itself(feeder, env, risk_calls):
    searched = []

    class Dates(np.ndarray):
        def searchsorted(self, key):
            searched.append(key)
            return np.asarray(self).searchsorted(key)

    days = np.array([d.item() for d in weekdays_between(TUESDAY, datetime.date(2024, 1, 31))],
                    dtype=object).view(Dates)
    env.config.base.trading_calendar = days
    feeder._on_post_system_init(None)
    settle(feeder, env, day(1), 0.5)
    assert searched == [day(1)] and feeder._daily_returns[1] == 0.5


def test_an_array_whose_dtype_cannot_be_read_is_searched_as_it_was(feeder, env, risk_calls):
    class Odd(np.ndarray):
        @property
        def dtype(self):
            raise RuntimeError("no dtype here")

        def searchsorted(self, key):
            return np.asarray(self).view(np.ndarray).searchsorted(np.datetime64(key, "D"))

    days = weekdays_between(TUESDAY, datetime.date(2024, 1, 31))
    env.config.base.trading_calendar = days.view(Odd)
    feeder._on_post_system_init(None)
    settle(feeder, env, day(1), 0.5)
    assert feeder._daily_returns[1] == 0.5
