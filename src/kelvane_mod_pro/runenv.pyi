"""The run environment: run-record database, run identity, identity file, feed writer."""

import sqlite3
from collections.abc import Mapping
from typing import Any

from typing_extensions import disjoint_base

# Where feed groups are posted. Read afresh by every ProEnv construction, so assigning this
# attribute points later runs elsewhere.
FEED_SERVICE_URL: str
UTC_ZONE: str  # "UTC"
LOCAL_ZONE: str  # "Asia/Shanghai": the zone of the run records' time stamps

def time_stamp(utc_seconds: float | None = None) -> str:
    """The wall-clock time of LOCAL_ZONE at `utc_seconds` (seconds since the epoch, UTC;
    fractions are dropped; None means now), as "%Y-%m-%d %H:%M:%S", with the zone rules of
    zoneinfo (the system's database, else the tzdata package) and whatever the process's own
    zone or TZ is. ValueError outside years 1..9999."""

@disjoint_base
class SqliteCompiler:
    """Builds statements for the run-record database: identifiers in double quotes (embedded
    quotes doubled), every value a `?` placeholder."""

    def __init__(self) -> None: ...
    def compile_insert(self, table: str, values: Mapping[str, Any]) -> tuple[str, list[Any]]:
        """('INSERT INTO "table" ("a", "b") VALUES (?, ?)', [values...]) in the mapping's order;
        'INSERT INTO "table" DEFAULT VALUES' for an empty mapping."""
    def compile_update(
        self, table: str, values: Mapping[str, Any], id: Any
    ) -> tuple[str, list[Any]]:
        """('UPDATE "table" SET "a" = ?, ... WHERE "id" = ?', [values..., id])."""
    @staticmethod
    def quote_identifier(name: str) -> str: ...

@disjoint_base
class ProEnv:
    """The run environment of one run.

    Construction stores `env` and `mod_config`, reads the ids and the comment from `mod_config`
    and `sqlite_path` / `pid_path` from `kelvane_mod_pro.conf.conf`, opens the database with
    `sqlite3.connect(path)` (creating its folder), creates the FeedWriter, then either records
    a new run (no ids given and the strategy file exists), takes both given ids (`activate`
    True), or stays inactive."""

    env: Any
    mod_config: Any
    algorithm_id: Any
    backtest_id: Any
    sqlite_url: Any
    pid_path: Any
    comment: Any
    conn: sqlite3.Connection
    sqlite_result: Any
    activate: bool
    feeds_writer: Any
    def __init__(self, env: Any, mod_config: Any) -> None:
        """Opens the database and records or joins the run. RuntimeError when the instance is
        already initialised, or this same instance is being initialised (a re-entered call);
        OSError naming the file when the strategy or identity file is not a regular file."""
    def identify_process(self) -> str:
        """A new version-1 UUID, in its 36-character text form."""
    def save_exception(self, exception: object) -> None:
        """Stores the exception's text in the run's backtests row and commits (an exception
        whose text is empty is stored as its type's name: `KeyboardInterrupt`, or
        `module.Name` for a class outside the built-ins); a failure rolls the transaction back
        before it propagates."""
