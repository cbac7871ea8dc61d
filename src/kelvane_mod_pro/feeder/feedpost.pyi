"""Buffering feeds by kind and posting them to the feed service as feed groups."""

from collections.abc import Sequence
from typing import Any, ClassVar, TypeAlias

from typing_extensions import disjoint_base

# A feed: None, bool, int, float, str or NumPy number scalars.
_Feed: TypeAlias = Sequence[Any]

@disjoint_base
class FeedWriter:
    """Holds the feeds of a run per kind and posts them in batches.

    A flush is due at a write when more than 3 s have passed since the last flush ended, when
    100 writes are held, or at the second write for "portfolio_feeds". A failed POST raises
    ConnectionError and keeps the group's feeds queued for the next flush; until a retry is due
    (1 s after the failure, then 2, 4 ... s, at most 30 s apart) writes only queue. A group that
    the service answers outside 2xx counts as delivered: it is appended to the spool file and
    one error line on user_system_log says so.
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
    spool_dir: str | None
    """Folder of the spool files (None: refused groups are not kept); accepts os.PathLike."""
    spool_name: str
    """First part of the spool file's name, "{spool_name}-{pid}.jsonl" (the backtest id)."""
    feed_delivery: str
    """"inline" (the default: a flush posts in the caller's thread and raises for the service)
    or "background": a flush hands its group to the writer's own sender thread and returns at
    once; an explicit flush then waits for the sender (at most feed_drain_seconds) and spools
    what is left. Nothing about the feed service is raised in background mode."""
    feed_queue_bytes: int
    """Bytes of groups that may wait for the sender (default 64 MiB); past it the oldest go to
    the spool, with one error line per outage."""
    feed_drain_seconds: float
    """Seconds an explicit flush waits for the sender in background mode (default 10)."""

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
        changed so that JSON can no longer carry it is left out, kept in the spool when there is
        one, and logged on the system log. An answer outside 2xx empties the lists too: the group
        goes to the spool and one error line on the system log says so; nothing is raised."""
    def tell_run_end(self, end: str, algorithm_id: object, backtest_id: object) -> None:
        """Tells the feed service how the run ended ('finished', 'failed' or 'interrupted'):
        the last group of the next flush carries the Kmp-Run-End header and is posted even when
        empty; when that flush fails, the next spool's last group keeps it. The ids are written
        as the feeds carry them.

        Raises ValueError for another end, TypeError for ids that JSON cannot carry."""
    @property
    def run_end(self) -> str | None:
        """The Kmp-Run-End header value still to be sent, or None."""
    def spool_queued(self) -> str | None:
        """Appends everything queued to the spool file as the group the next flush would post,
        and empties the lists; returns the file's path, or None when nothing was queued.

        Raises RuntimeError when the writer has no spool folder, OSError (with a note) when the
        file cannot be written; the feeds then stay queued."""
    def _configure_delivery(self, settings: Any) -> None:
        """Takes feed_delivery, feed_queue_bytes and feed_drain_seconds from a settings mapping
        (each optional); ValueError naming the key for a value it cannot take."""
    def _form_body(self) -> bytes:
        """The form body a flush would post now, without posting or changing anything."""

def _flush_background_writers() -> None:
    """Hands over and waits, as an explicit flush, for every background writer (at exit)."""

def _post_form(url: str, body: bytes, connect_timeout: float = 5.0, timeout: float = 60.0,
               idempotency_key: str | None = None,
               run_end: str | None = None) -> tuple[int, str]:
    """POSTs a form body with the feed writer's HTTP client, under the group's key (the
    Idempotency-Key header) and with the run's end (the Kmp-Run-End header) when given;
    returns (status, reason).

    Raises ConnectionError when no answer comes, ValueError for time-outs that are not positive
    or a key that is not printable ASCII."""
