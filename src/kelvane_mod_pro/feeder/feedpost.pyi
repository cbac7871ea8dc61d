"""Buffering feeds by kind and posting them to the feed service as feed groups."""

from typing import Any, ClassVar, Sequence

from typing_extensions import TypeAlias, disjoint_base

# A feed: None, bool, int, float, str or NumPy number scalars.
_Feed: TypeAlias = Sequence[Any]

@disjoint_base
class FeedWriter:
    """Holds the feeds of a run per kind and posts them in batches.

    A flush is due at a write when more than 3 s have passed since the last flush ended, when
    100 writes are held, or at the second write for "portfolio_feeds". A failed POST raises
    ConnectionError and keeps the group's feeds queued for the next flush.
    """

    keys: ClassVar[list[str]]
    threshold: ClassVar[int]

    url: str
    cnt: int
    """Writes since the last successful flush; any int may be assigned."""
    last_flush_time: float
    feeds_queue: dict[str, list[_Feed]]
    portfolio_feed_counter: int
    """Writes of portfolio feeds so far; any int may be assigned."""
    connect_timeout: float
    """Seconds to wait for the connection (default 5); positive."""
    timeout: float
    """Seconds for the whole POST (default 60); positive."""

    def __init__(self, url: str) -> None: ...
    def write(self, key: str, arr: Sequence[_Feed]) -> None:
        """Queues the feeds of `arr` under the kind `key`, flushing first when a flush is due.

        Raises TypeError, with no effect at all, for anything but a list or tuple of feeds made
        of JSON scalars (a NumPy longdouble only when a double holds it exactly). The feeds are
        taken as they are at the check: what is added to `arr` later is not queued. While a
        flush is under way a write only queues. A key that is no kind is logged and its feeds
        dropped."""
    def should_flush(self, portfolio_feed: bool) -> bool: ...
    def flush(self) -> None:
        """Posts everything queued as one feed group (an empty body when nothing is queued).

        Raises ConnectionError when the POST fails; the group's feeds then stay queued at the
        front of their lists. A signal whose handler raises (Ctrl-C) abandons the POST within
        about 0.2 s, keeps the feeds queued and propagates the handler's exception. Waits for
        another thread's flush of this writer to end first (TimeoutError past the time-outs),
        then sends what is left; called again from within this thread's own flush (a signal
        handler, a logging callback), returns at once and leaves the feeds queued. A queued feed
        changed so that JSON can no longer carry it is left out, and logged on the system log."""
    def _form_body(self) -> bytes:
        """The form body a flush would post now, without posting or changing anything."""

def _json_text(value: object, spaced: bool = False) -> bytes:
    """JSON text of `value` as the feed writer writes it (spaced: json.dumps' default separators)."""

@disjoint_base
class _HttpClient:
    """Test and benchmark handle on the feed writer's HTTP client: one kept-alive connection."""

    def __init__(self) -> None: ...
    def post(
        self, url: str, body: bytes, connect_timeout_ms: int, timeout_ms: int, abort_after_ms: int = -1
    ) -> tuple[bool, bool, int, str, str]:
        """POSTs `body`; (ok, aborted, status, reason, error). The abort check answers true once
        abort_after_ms have passed (never when negative)."""
    def forget_connection(self) -> None: ...
