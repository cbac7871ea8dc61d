"""Feed production: trade, log, risk, portfolio, plot, position and account records."""

from collections.abc import Mapping
from typing import Any, TypeVar

from typing_extensions import disjoint_base

_N = TypeVar("_N")

FEED_LAYOUTS: Mapping[str, tuple[str, ...]]
"""Each feed kind's field names, in the order of its records (read-only)."""

@disjoint_base
class Feeder:
    """Builds the feeds of a run and hands them to the run environment's feed writer.

    The run identity (`algorithm_id`, `backtest_id`) and `feeds_writer` are read from `runenv`
    at every use.
    """

    runenv: Any
    _env: Any
    _daily_returns: Any | None
    _benchmark_daily_returns: Any | None
    _risk_free_rate: Any | None
    _trading_calendar: Any | None

    def __init__(self, runenv: Any) -> None:
        """RuntimeError when the instance is already initialised, or this same instance is
        being initialised (a re-entered call)."""
    @staticmethod
    def none_if_nan(v: _N) -> _N | None:
        """None when `v` is NaN, else `v` itself; TypeError when `v` is not a number."""
    def send_log(self, datetime: Any, text: str | None, log_tag: int) -> None:
        """Writes one log feed; a None text writes nothing."""
    def _on_trade(self, event: Any) -> None: ...
    def register_event(self) -> None:
        """Adds the trade, pre-settlement and system-initialisation listeners to the host's
        event bus."""
    def _on_post_system_init(self, event: Any) -> None: ...
    def _on_pre_settlement(self, event: Any) -> None: ...
    def _send_portfolio_feed(self) -> None: ...
