"""How runs ended, as their tear-downs tell it, and the status of a run derived from that.

The mod's tear-down posts its last feed group (even an empty one) with one more header,

    Kmp-Run-End: end=<finished|failed|interrupted>&algorithm_id=<id>&backtest_id=<id>

form-encoded as the body's fields are (UTF-8, percent-encoding), each id the JSON text that the
feeds carry (backtest id 7 is `7`, the string "7" is `%227%22`). The service keeps it in the
table `run_ends`, written in the transaction that stores the group: a group whose key was stored
already stores nothing more, so a group posted twice (a retry, a fork) tells its end once.

A run's status is derived, never stored: `running` (feeds within the live window, no end seen),
`finished`, `failed` (an end "failed", or an exception in the run record that is not an
interrupt), `interrupted` (an end "interrupted", or a stored KeyboardInterrupt / SystemExit), or
`ended without tear-down` (no end seen, nothing received for longer than the live window: a
killed process).
"""

import json
import math
import urllib.parse

#: The request header that carries a run's end.
FIELD = "Kmp-Run-End"
ENDS = ("finished", "failed", "interrupted")
STATUSES = ("running", "finished", "failed", "interrupted", "ended without tear-down")

# Long enough for any id the feeds carry; a header past it is refused before it is parsed.
MAX_VALUE = 4096
# The texts a run record's exception has for an interrupt (its type's name: the text of each
# is empty).
_INTERRUPT_TEXTS = frozenset({"KeyboardInterrupt", "SystemExit"})

SCHEMA = (
    "CREATE TABLE IF NOT EXISTS run_ends (\n"
    "  group_id INTEGER NOT NULL REFERENCES feed_groups(id),\n"
    "  algorithm_id,\n"
    "  backtest_id,\n"
    "  end TEXT NOT NULL,\n"
    "  received_at TEXT NOT NULL\n)")
_INSERT = ("INSERT INTO run_ends (group_id, algorithm_id, backtest_id, end, received_at) "
           "VALUES (?, ?, ?, ?, ?)")
_HAS_TABLE = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'run_ends'"
_READ = ("SELECT backtest_id, algorithm_id, end, received_at FROM run_ends "
         "ORDER BY received_at, group_id")


class RunEnd(tuple):
    """(end, algorithm_id, backtest_id) of one tear-down."""

    __slots__ = ()

    def __new__(cls, end, algorithm_id, backtest_id):
        return super().__new__(cls, (end, algorithm_id, backtest_id))

    end = property(lambda self: self[0])
    algorithm_id = property(lambda self: self[1])
    backtest_id = property(lambda self: self[2])


def _id(name, text):
    try:
        value = json.loads(text)
    except ValueError:
        raise ValueError(f"{FIELD}: {name} is not JSON text") from None
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise ValueError(f"{FIELD}: {name} must be an integer or a string")
    return value


def parse_run_end(value):
    """The RunEnd of a header value; ValueError with the reason when it does not parse or names
    another end."""
    if len(value) > MAX_VALUE:
        raise ValueError(f"{FIELD} is longer than {MAX_VALUE} characters")
    try:
        pairs = urllib.parse.parse_qsl(value, keep_blank_values=True, strict_parsing=True,
                                       encoding="utf-8", errors="strict", max_num_fields=3)
    except (ValueError, UnicodeError) as exc:
        raise ValueError(f"{FIELD} is not a form-encoded value: {exc}") from None
    fields = dict(pairs)
    if len(fields) != len(pairs) or set(fields) != {"end", "algorithm_id", "backtest_id"}:
        raise ValueError(f"{FIELD} must have the fields end, algorithm_id and backtest_id, "
                         "once each")
    if fields["end"] not in ENDS:
        raise ValueError(f"{FIELD}: end must be one of {', '.join(ENDS)}")
    return RunEnd(fields["end"], _id("algorithm_id", fields["algorithm_id"]),
                  _id("backtest_id", fields["backtest_id"]))


def insert(db, group_id, run_end, received_at):
    """Stores the run end of the group `group_id`, inside the caller's transaction."""
    db.execute(_INSERT, (group_id, run_end.algorithm_id, run_end.backtest_id, run_end.end,
                         received_at))


def read_run_ends(connection):
    """{backtest_id: {"algorithm_id", "end", "received_at"}}, the latest end of each backtest;
    {} for a database that has no run ends (an older one)."""
    if connection.execute(_HAS_TABLE).fetchone() is None:
        return {}
    ends = {}
    for backtest_id, algorithm_id, end, received_at in connection.execute(_READ).fetchall():
        ends[backtest_id] = {"algorithm_id": algorithm_id, "end": end,
                             "received_at": received_at}
    return ends


def is_interrupt_text(exception):
    """Whether a run record's exception text is that of an interrupt."""
    return exception in _INTERRUPT_TEXTS


def status_from_record(exception):
    """What the run record alone tells: "failed", "interrupted", or None (nothing stored)."""
    if exception is None:
        return None
    return "interrupted" if is_interrupt_text(exception) else "failed"


def run_status(end, exception, seconds_since_last_feed, live_seconds):
    """The status of a run: `end` is its latest end ("finished", ...) or None, `exception` the
    run record's text or None, and the age of its last feed against the live window."""
    if end in ENDS:
        return end
    recorded = status_from_record(exception)
    if recorded is not None:
        return recorded
    age = seconds_since_last_feed
    if age is not None and math.isfinite(age) and age <= live_seconds:
        return "running"
    return "ended without tear-down"
