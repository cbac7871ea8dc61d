"""The configuration tree and the host's default configuration."""

import datetime
import os
from collections.abc import Mapping

from kelvane.calendar import TradingCalendar, weekdays_between


class ConfigTree(dict):
    """A dict whose keys are also attributes; nested mappings become nested ConfigTree nodes.

    A missing attribute raises AttributeError, a missing item KeyError. Being a real dict, a node
    serves wherever a plain mapping is expected (JSON, `in`, `.get`). Keys that are names of dict
    methods (`items`, `get`, ...) can only be reached by item access.
    """

    __slots__ = ()

    def __init__(self, mapping=(), **kwargs):
        super().__init__()
        self.update(mapping, **kwargs)

    @staticmethod
    def _wrap(value):
        if isinstance(value, Mapping) and not isinstance(value, ConfigTree):
            return ConfigTree(value)
        return value

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(
                f"{type(self).__name__!s} has no attribute or key {name!r}"
            ) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setitem__(self, key, value):
        super().__setitem__(key, self._wrap(value))

    def update(self, mapping=(), **kwargs):
        items = mapping.items() if isinstance(mapping, Mapping) else mapping
        for key, value in items:
            self[key] = value
        for key, value in kwargs.items():
            self[key] = value

    def setdefault(self, key, default=None):
        if key not in self:
            self[key] = default
        return self[key]

    def copy(self):
        return ConfigTree(self)

    def to_dict(self):
        """A deep copy made of plain dicts."""
        return {k: v.to_dict() if isinstance(v, ConfigTree) else v for k, v in self.items()}

    def __repr__(self):
        return f"ConfigTree({dict.__repr__(self)})"


def _example_bundle_path():
    # The checkout's sample data when kelvane runs from the source tree; a per-user folder
    # otherwise.
    here = os.path.dirname(os.path.abspath(__file__))
    candidate = os.path.normpath(os.path.join(here, "..", "..", "..", "examples", "bundle"))
    if os.path.isdir(candidate):
        return candidate
    return os.path.join(os.path.expanduser("~"), ".kelvane", "bundle")


def _as_date(value, name):
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    if isinstance(value, str):
        try:
            return datetime.date.fromisoformat(value)
        except ValueError:
            raise ValueError(f"{name}: not a date in the form YYYY-MM-DD: {value!r}") from None
    raise TypeError(f"{name}: expected a date, got {type(value).__name__}")


# Values that are mappings themselves: an override replaces them instead of merging into them.
_REPLACED = {("base", "accounts")}


def _merge(tree, overrides, path=()):
    for key, value in overrides.items():
        here = path + (key,)
        if (isinstance(value, Mapping) and isinstance(tree.get(key), ConfigTree)
                and here not in _REPLACED):
            _merge(tree[key], value, here)
        else:
            tree[key] = value


def default_config(**overrides):
    """A full configuration tree; keyword arguments are merged in section by section.

        default_config(base={"benchmark": "KVIDX", "accounts": {"STOCK": 10**6}},
                       extra={"enable_profiler": True})

    A mapping merges into the node of the same name (except `base.accounts`, which it replaces);
    anything else replaces the value.
    `start_date` / `end_date` given as "YYYY-MM-DD" texts become dates. When no trading calendar
    is given, it holds the weekdays from start to end (the run loop replaces it with the bundle's
    trading dates).
    """
    tree = ConfigTree(
        {
            "base": {
                "start_date": datetime.date(2019, 1, 2),
                "end_date": datetime.date(2021, 12, 31),
                "accounts": {"STOCK": 100000},
                "frequency": "1d",
                "benchmark": None,
                "margin_multiplier": 1,
                "strategy_file": "strategy.py",
                "data_bundle_path": _example_bundle_path(),
                "trading_calendar": None,
                "run_type": "BACKTEST",
            },
            "mod": {
                "sys_simulation": {
                    "commission_multiplier": 1,
                    "matching_type": "current_bar",
                    "slippage": 0,
                },
                "sys_risk": {"validate_position": True},
                "tallmark_data": {
                    "mivora_client_username": None,
                    "mivora_client_password": None,
                    "mivora_client_addr": "127.0.0.1",
                    "mivora_client_port": 16011,
                },
            },
            "extra": {"enable_profiler": False, "log_level": "INFO"},
        }
    )
    _merge(tree, overrides)
    base = tree.base
    base.start_date = _as_date(base.start_date, "base.start_date")
    base.end_date = _as_date(base.end_date, "base.end_date")
    if base.trading_calendar is None:
        base.trading_calendar = TradingCalendar(weekdays_between(base.start_date, base.end_date))
    return tree
