"""The kelvane plug-in: run recording and live feeds."""

from typing import Any

from kelvane.interface import AbstractMod

class KelvaneProMod(AbstractMod):
    """Records the run and streams it as feeds to the local feed service."""

    env: Any
    mod_config: Any
    runenv: Any
    feeder: Any
    active: bool

    def __init__(self) -> None: ...
    def start_up(self, env: Any, mod_config: Any) -> None:
        """Merges the settings into the host configuration, then creates the run environment and,
        when it is activated, the feeder, its listeners and the two log handlers."""
    def tear_down(self, code: Any, exception: BaseException | None = None) -> None:
        """Flushes the feed writer; for a failed, active run also stores the exception, sends its
        text as a last log feed and flushes again. Without a run environment it does nothing."""
    def _register_event(self) -> None: ...
    def _on_line_profiler_result(self, event: Any) -> None: ...
