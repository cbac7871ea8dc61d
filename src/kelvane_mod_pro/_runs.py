"""`runs`: the recorded runs, newest first, from the run-record database of the settings.

The database is opened read-only (a run writing meanwhile is never held up, and nothing here can
change a row); the spool of unsent feeds beside it is read without taking its lock, a line that a
writer is appending to at that moment being skipped.

Each run's status is what its record tells (`failed`, `interrupted`, or `-` when nothing is
stored) unless the feed service that the mod posts to answers within a moment: its status of the
run (`running`, `finished`, `failed`, `interrupted`, `ended without tear-down`) is shown then. A
service that is down or slow is no error: the record's status stays.
"""

from __future__ import annotations

import dataclasses
import http.client
import json
import os
import re
import sqlite3
import stat
import sys
import time
import urllib.parse

from kelvane_mod_pro._resend import spool_folder_of

DEFAULT_LIMIT = 20

# One row per run, newest first; a run joined from elsewhere may have no algorithms row.
RUNS_QUERY = """
SELECT b.id, b.algorithm_id, a.last_modified, b.config, b.exception, b.comment
FROM backtests AS b LEFT JOIN algorithms AS a ON a.id = b.algorithm_id
ORDER BY b.id DESC
"""

# The largest LIMIT that SQLite takes; a larger one lists all.
MAX_SQL_LIMIT = 2**63 - 1

# How long the feed service has to answer with its statuses, and how much it may answer.
SERVICE_TIMEOUT = 2.0
MAX_SERVICE_ANSWER = 64 << 20
SERVICE_STATUSES = frozenset({"running", "finished", "failed", "interrupted",
                              "ended without tear-down"})
# Texts a run record holds for an interrupt: the type's name (an interrupt has no text).
INTERRUPT_TEXTS = frozenset({"KeyboardInterrupt", "SystemExit"})
UNKNOWN_STATUS = "-"

# "{backtest id}-{pid}.jsonl", as the feed writer names its spool files.
SPOOL_FILE_NAME = re.compile(r"(?P<name>.+)-[0-9]+\.jsonl")


class RunsError(Exception):
    """Why the runs cannot be listed; the message is meant for the user."""


@dataclasses.dataclass
class Run:
    id: int
    algorithm_id: int | None
    started: str | None  # the time stamp the run was recorded with (Asia/Shanghai)
    start_date: str | None
    end_date: str | None
    exception_stored: bool
    comment: str | None
    status: str = UNKNOWN_STATUS
    spooled_groups: int = 0
    spooled_feeds: int = 0


def add_runs_arguments(parser):
    parser.add_argument("--json", action="store_true",
                        help="one JSON array of the runs, for other programs")
    parser.add_argument("--limit", type=non_negative_int, default=DEFAULT_LIMIT, metavar="N",
                        help=f"at most N runs, the newest (default {DEFAULT_LIMIT}; 0 lists all)")
    parser.add_argument("--feed-url", metavar="URL", default=None,
                        help="the feed service asked for the runs' status (default: the one "
                             "the mod posts to)")


def non_negative_int(text):
    import argparse

    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, not {value}")
    return value


def run_runs(args) -> int:
    try:
        database = database_of_settings()
        runs = recorded_runs(database, args.limit)
        count_spooled(runs, spool_folder_of(database))
        add_service_statuses(runs, args.feed_url or default_feed_url())
    except RunsError as e:
        print(f"runs: {e}", file=sys.stderr)
        return 1
    if args.json:
        print(json.dumps([dataclasses.asdict(run) for run in runs], indent=2))
    elif runs:
        print(runs_table(runs))
    else:
        print(f"no runs recorded in {os.path.abspath(database)}")
    return 0


def database_of_settings() -> str:
    """The settings' `sqlite_path`, as the mod uses it (as written, relative to here)."""
    from kelvane_mod_pro._setup_cmds import read_settings, settings_path

    settings, problem = read_settings(settings_path())
    if problem:
        raise RunsError(problem)
    value = settings.get("sqlite_path")
    if not isinstance(value, str) or not value.strip():
        raise RunsError(f"the settings file {settings_path()} gives no sqlite_path: "
                        "`python -m kelvane_mod_pro check` tells more")
    return value


def recorded_runs(database: str, limit: int) -> list[Run]:
    path = os.path.abspath(database)
    hint = " (the path is used as written: a leading ~ is not your home)" if (
        database.startswith("~")) else ""
    if not os.path.exists(path):
        raise RunsError(f"no run-record database at {path}{hint}: "
                        "`python -m kelvane_mod_pro init` creates it")
    if not os.path.isfile(path):
        raise RunsError(f"{path} is not a database file")
    uri = "file:" + urllib.parse.quote(path) + "?mode=ro"
    if limit > MAX_SQL_LIMIT:
        limit = 0  # more than any database holds: all
    query = RUNS_QUERY + (" LIMIT ?" if limit else "")
    try:
        db = sqlite3.connect(uri, uri=True)
        # Rows that another program wrote may hold text that is not UTF-8: shown, not fatal.
        db.text_factory = lambda data: data.decode("utf-8", "replace")
        try:
            rows = db.execute(query, (limit,) if limit else ()).fetchall()
        finally:
            db.close()
    except sqlite3.OperationalError as e:
        if "no such table" in str(e) or "no such column" in str(e):
            raise RunsError(f"{path} is not a run-record database ({e}): "
                            "`python -m kelvane_mod_pro init` adds the tables") from None
        raise RunsError(f"cannot read {path}: {e}") from None
    except sqlite3.Error as e:
        raise RunsError(f"cannot read {path}: {e}") from None
    return [run_of_row(row) for row in rows]


def run_of_row(row) -> Run:
    backtest_id, algorithm_id, started, config, exception, comment = row
    dates = run_dates(config)
    return Run(id=backtest_id, algorithm_id=algorithm_id, started=text_or_none(started),
               start_date=dates[0], end_date=dates[1], exception_stored=exception is not None,
               comment=text_or_none(comment), status=status_of_record(exception))


def status_of_record(exception) -> str:
    """What the run record alone tells of how a run ended."""
    if exception is None:
        return UNKNOWN_STATUS
    return "interrupted" if text_or_none(exception) in INTERRUPT_TEXTS else "failed"


def run_dates(config):
    """The run's first and last date from its configuration snapshot; None where it has none
    (a row written by another program may hold anything)."""
    try:
        snapshot = json.loads(config)
    except (TypeError, ValueError):
        return None, None
    if not isinstance(snapshot, dict):
        return None, None
    return text_or_none(snapshot.get("start_date")), text_or_none(snapshot.get("end_date"))


def text_or_none(value):
    if value is None:
        return None
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return str(value)


# --- the feed service's statuses ---------------------------------------------------------------

def default_feed_url() -> str:
    from kelvane_mod_pro._setup_cmds import default_feed_url as url

    return url()


def add_service_statuses(runs: list[Run], feed_url: str) -> None:
    """Gives each run the status the feed service reports for it, where it answers in time."""
    statuses = service_statuses(feed_url)
    if not statuses:
        return
    for run in runs:
        status = statuses.get((run.algorithm_id, run.id))
        if status is not None:
            run.status = status


def service_statuses(feed_url: str, timeout: float = SERVICE_TIMEOUT):
    """{(algorithm_id, backtest_id): status} from the runs of the feed service at `feed_url`;
    None when it does not answer with them within `timeout` seconds in all."""
    document = fetch_json(feed_url, "/api/runs", timeout)
    rows = document.get("runs") if isinstance(document, dict) else None
    if not isinstance(rows, list):
        return None
    statuses = {}
    for row in rows:
        if not isinstance(row, dict) or row.get("status") not in SERVICE_STATUSES:
            continue
        try:
            statuses[(row.get("algorithm_id"), row.get("backtest_id"))] = row["status"]
        except TypeError:  # an id that is no key: not one of ours
            continue
    return statuses


def fetch_json(base_url: str, path: str, timeout: float):
    """The JSON document at `path` on the host of `base_url`, or None: no answer within
    `timeout` seconds in all, an answer that is not 200 or not JSON, or one past the size cap."""
    parts = urllib.parse.urlsplit(base_url)
    try:
        port = parts.port
    except ValueError:
        return None
    if parts.scheme != "http" or not parts.hostname:
        return None
    deadline = time.monotonic() + timeout
    connection = http.client.HTTPConnection(parts.hostname, port or 80, timeout=timeout)
    try:
        connection.request("GET", path, headers={"Accept": "application/json"})
        sock = connection.sock
        sock.settimeout(max(deadline - time.monotonic(), 0.001))
        answer = connection.getresponse()
        if answer.status != 200:
            return None
        chunks, size = [], 0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            sock.settimeout(left)
            chunk = answer.read1(65536)
            if not chunk:
                break
            size += len(chunk)
            if size > MAX_SERVICE_ANSWER:
                return None
            chunks.append(chunk)
        return json.loads(b"".join(chunks))
    except (OSError, http.client.HTTPException, ValueError, RecursionError):
        return None
    finally:
        connection.close()


# --- the spool ----------------------------------------------------------------------------------

def count_spooled(runs: list[Run], folder: str) -> None:
    """Adds to each run the feed groups and feeds kept for it in the spool folder."""
    by_name = {str(run.id): run for run in runs}
    try:
        names = sorted(os.listdir(folder))
    except FileNotFoundError:
        return
    except OSError as e:
        raise RunsError(f"cannot list the spool of unsent feeds {folder}: {e.strerror or e}") \
            from None
    for name in names:
        match = SPOOL_FILE_NAME.fullmatch(name)
        run = by_name.get(match["name"]) if match else None
        if run is None:
            continue
        groups, feeds = spooled_in(os.path.join(folder, name))
        run.spooled_groups += groups
        run.spooled_feeds += feeds


def spooled_in(path: str) -> tuple[int, int]:
    """The feed groups of one spool file and their feeds, by the counts each line carries."""
    try:
        # Never blocks on a FIFO and never follows a link planted in the spool folder.
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return 0, 0
    with open(fd, "rb") as file:
        if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
            return 0, 0
        groups = feeds = 0
        for line in file:
            counts = feed_counts(line)
            if counts is not None:
                groups += 1
                feeds += counts
    return groups, feeds


def feed_counts(line: bytes):
    """The number of feeds a spool line holds, or None for a line that is no feed group (a torn
    last line, say)."""
    if not line.endswith(b"\n"):
        return None  # still being appended
    try:
        group = json.loads(line)
    except ValueError:
        return None
    counts = group.get("feeds") if isinstance(group, dict) else None
    if not isinstance(counts, dict):
        return None
    return sum(n for n in counts.values() if isinstance(n, int) and not isinstance(n, bool))


# --- the table ----------------------------------------------------------------------------------

COLUMNS = ("id", "algorithm", "started (Asia/Shanghai)", "dates", "status", "exception",
           "spooled feeds", "comment")
RIGHT_ALIGNED = {"id", "algorithm", "spooled feeds"}
COMMENT_WIDTH = 40


def runs_table(runs: list[Run]) -> str:
    rows = [COLUMNS] + [table_row(run) for run in runs]
    widths = [max(len(row[i]) for row in rows) for i in range(len(COLUMNS))]
    lines = []
    for row in rows:
        cells = [cell.rjust(width) if name in RIGHT_ALIGNED else cell.ljust(width)
                 for name, cell, width in zip(COLUMNS, row, widths)]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines)


def table_row(run: Run):
    dates = (f"{shown(run.start_date or '?')} to {shown(run.end_date or '?')}"
             if run.start_date or run.end_date else "?")
    algorithm = "?" if run.algorithm_id is None else shown(run.algorithm_id)
    return (shown(run.id), algorithm, shown(run.started or "?"), dates, run.status,
            "yes" if run.exception_stored else "no", str(run.spooled_feeds),
            clipped(shown(run.comment or ""), COMMENT_WIDTH))


def shown(value) -> str:
    """Text for the terminal: control characters (a comment may hold any) written as escapes, so
    that no value can move the cursor, clear the screen or split a row."""
    text = "" if value is None else str(value)
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else ascii(c)[1:-1] for c in text)


def clipped(text: str, width: int) -> str:
    return text if len(text) <= width else text[:width - 3] + "..."
