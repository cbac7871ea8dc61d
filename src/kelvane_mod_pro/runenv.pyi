"""The run environment: run-record database, run identity, identity file, feed writer."""

from collections.abc import Iterator, Mapping, Sequence
from typing import Any

from typing_extensions import disjoint_base

# Where feed groups are posted. Read afresh by every ProEnv construction, so assigning this
# attribute points later runs elsewhere.
FEED_SERVICE_URL: str
UTC_ZONE: str  # "UTC"
LOCAL_ZONE: str  # "Asia/Shanghai": the zone of the run records' time stamps

_Value = None | int | float | str | bytes
_Parameters = Sequence[_Value] | Mapping[str, _Value]

def time_stamp(utc_seconds: float | None = None) -> str:
    """The wall-clock time of LOCAL_ZONE at `utc_seconds` (seconds since the epoch, UTC;
    fractions are dropped; None means now), as "%Y-%m-%d %H:%M:%S", from the system's tz
    database and whatever the process's own zone or TZ is. ValueError outside years 1..9999."""

@disjoint_base
class Cursor:
    """The rows of one statement, collected when it ran."""

    @property
    def connection(self) -> Connection: ...
    @property
    def lastrowid(self) -> int | None: ...
    @property
    def rowcount(self) -> int:
        """Rows changed by INSERT / UPDATE / DELETE / REPLACE, else -1."""
    @property
    def description(self) -> tuple[tuple[str, None, None, None, None, None, None], ...] | None: ...
    def execute(self, sql: str, parameters: _Parameters = ()) -> Cursor: ...
    def fetchone(self) -> tuple[Any, ...] | None: ...
    def fetchmany(self, size: int = 1) -> list[tuple[Any, ...]]: ...
    def fetchall(self) -> list[tuple[Any, ...]]: ...
    def close(self) -> None: ...
    def __iter__(self) -> Iterator[tuple[Any, ...]]: ...
    def __next__(self) -> tuple[Any, ...]: ...

@disjoint_base
class Connection:
    """A connection to the run-record database, used like a sqlite3 connection.

    A lock held by another process is waited for up to 5 seconds (with the GIL released);
    INSERT / UPDATE / DELETE / REPLACE open a transaction that lasts until commit() or
    rollback(). Failures raise the exception classes of Python's sqlite3 module. Threads may
    share a connection."""

    @property
    def in_transaction(self) -> bool: ...
    def cursor(self) -> Cursor: ...
    def execute(self, sql: str, parameters: _Parameters = ()) -> Cursor: ...
    def commit(self) -> None: ...
    def rollback(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> Connection: ...
    def __exit__(self, exc_type: object, exc: object, tb: object) -> bool: ...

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
    and `sqlite_path` / `pid_path` from `kelvane_mod_pro.conf.conf`, opens the database
    (creating its folder), creates the FeedWriter, then either records a new run (no ids given
    and the strategy file exists), takes both given ids (`activate` True), or stays inactive."""

    env: Any
    mod_config: Any
    algorithm_id: Any
    backtest_id: Any
    sqlite_url: Any
    pid_path: Any
    comment: Any
    conn: Any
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
        """Stores str(exception) in the run's backtests row and commits; a failure rolls the
        transaction back before it propagates."""
