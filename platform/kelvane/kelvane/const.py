"""Enumerated host values. Each member's str() is its name, which is how mods send it."""

import enum


class _TextEnum(enum.Enum):
    def __str__(self):
        return self.name

    def __format__(self, format_spec):
        return format(self.name, format_spec)


class SIDE(_TextEnum):
    BUY = "BUY"
    SELL = "SELL"


class POSITION_EFFECT(_TextEnum):
    OPEN = "OPEN"
    CLOSE = "CLOSE"
    CLOSE_TODAY = "CLOSE_TODAY"


class INSTRUMENT_TYPE(_TextEnum):
    CS = "CS"
    FUTURE = "FUTURE"
    INDX = "INDX"


class ACCOUNT_TYPE(_TextEnum):
    STOCK = "STOCK"
    FUTURE = "FUTURE"


class RUN_TYPE(_TextEnum):
    BACKTEST = "BACKTEST"


class EXIT_CODE(enum.IntEnum):
    """Exit codes of a run, also the code handed to each mod's tear_down."""

    EXIT_SUCCESS = 0
    EXIT_USER_ERROR = 1
    EXIT_INTERNAL_ERROR = 2
