"""`init` and `check`: getting a first run recorded and streamed.

`init` writes a settings template (never over an existing file, readable by the user alone, its
paths absolute) and creates the run-record database from the schema shipped in the package.
`check` reads the settings as the mod does and reports, all at once, everything that would keep a
run from being recorded and streamed.
"""

from __future__ import annotations

import contextlib
import dataclasses
import difflib
import errno
import importlib.resources
import importlib.util
import json
import os
import pathlib
import shlex
import sqlite3
import stat
import sys
import urllib.parse

from kelvane_mod_pro import _settings

# Every key a run needs, and the types its readers expect.
SETTINGS_KEYS = {name: _settings.PYTHON_TYPES[_settings.BY_NAME[name].type]
                 for name in _settings.REQUIRED}

# Keys the feed writer reads, each with a default (the writer itself checks their values).
DELIVERY_SETTINGS_KEYS = tuple(s.name for s in _settings.SETTINGS if s.read_by == "FeedWriter")

# What a recorded run writes, column by column, with a value of the type the run writes there:
# `check` issues the run's own statements with these (the run fills them with its own values).
RUN_ROWS = {
    "algorithms": {"name": "外部回测", "securities": "stock", "code": "# strategy source\n",
                   "config": "{}", "last_modified": "2024-01-02 15:00:00"},
    "backtests": {"algorithm_id": 1, "config": "{}", "state": "executing",
                  "comment": "Unknown kvl instance", "time_spent": 0,
                  "uuid": "00000000-0000-1000-8000-000000000000", "code": "# strategy source\n"},
}
SAVED_EXCEPTION = {"exception": "Traceback (most recent call last): ..."}
DATABASE_TIMEOUT = 1.0  # a run waits 5 s for another process's lock; check need not

FEED_PROBE_TIMEOUT = 2.0


def settings_path() -> str:
    """The settings file the mod reads: the home folder (as "~" expands) and /.zentor/zentor.yml."""
    return os.path.expanduser("~") + "/.zentor/zentor.yml"


def run_record_schema() -> str:
    """The SQL that creates the run-record tables, as shipped in the package."""
    return (importlib.resources.files("kelvane_mod_pro") / "run_records.sql").read_text(
        encoding="utf-8")


def default_feed_url() -> str:
    from kelvane_mod_pro import runenv

    return runenv.FEED_SERVICE_URL


# --- init ---------------------------------------------------------------------------------------

def add_init_arguments(parser):
    parser.add_argument("--sqlite-path", help="run-record database to write into the template "
                        "(default: ~/.zentor/runs.sqlite3; every path is written absolute, "
                        "with ~ expanded)")
    parser.add_argument("--pid-path", help="folder of the identity files (default: ~/.zentor/pids)")
    parser.add_argument("--bundle-path",
                        help="market-data bundle folder (default: ~/.zentor/bundle)")


def written_path(path: str) -> str:
    """A path as `init` writes it into the settings: the mod takes paths as written, so `~` is
    expanded here and the path made absolute."""
    return os.path.abspath(os.path.expanduser(path))


TEMPLATE_HEADER = """\
# Settings of the kelvane_mod_pro mod. Paths are used exactly as written (no ~ expansion;
# a relative path is taken from the folder the backtest is started in).
# `python -m kelvane_mod_pro check` reports whatever would keep a run from being recorded.
# A commented-out key shows its default.
"""


def settings_template(sqlite_path: str, pid_path: str, bundle_path: str) -> str:
    # JSON strings are valid YAML double-quoted scalars: any path is written safely.
    def q(text):
        return json.dumps(text, ensure_ascii=False)

    return _settings.template({"sqlite_path": q(sqlite_path), "pid_path": q(pid_path),
                               "bundle_path": q(bundle_path)}, TEMPLATE_HEADER)


def write_template(path: pathlib.Path, text: str) -> bool:
    """Writes `text` to a new file at `path`, readable by the user alone (it holds a password);
    False, leaving the file alone, when one exists (a symbolic link there included).

    The text goes to a temporary file first, which is then linked into place: the settings file
    appears whole or not at all, and never replaces one that appeared meanwhile."""
    path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    if os.path.lexists(path):
        return False
    temp = path.with_name(f".{path.name}.init-{os.getpid()}")
    write_private_file(temp, text)
    try:
        os.link(temp, path)
    except FileExistsError:
        return False
    except OSError as e:
        if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP):
            raise
        # A file system without hard links: created in place, still exclusively.
        try:
            write_private_file(path, text)
        except FileExistsError:
            return False
    finally:
        temp.unlink(missing_ok=True)
    return True


def write_private_file(path: pathlib.Path, text: str) -> None:
    """Creates `path` (never through a symbolic link, never over a file) with mode 0600 whatever
    the umask, writes `text` and syncs it; a partly written file is removed."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        with open(fd, "w", encoding="utf-8") as out:
            os.fchmod(out.fileno(), 0o600)
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
    except BaseException:
        path.unlink(missing_ok=True)
        raise


def create_run_records(path: str) -> None:
    """Creates the database file (and its folder) with the two tables; existing ones are kept."""
    absolute = pathlib.Path(os.path.abspath(path))
    absolute.parent.mkdir(parents=True, exist_ok=True)
    db = sqlite3.connect(absolute)
    try:
        with db:
            db.executescript(run_record_schema())
    finally:
        db.close()


def run_init(args) -> int:
    path = pathlib.Path(settings_path())
    zentor = path.parent
    sqlite_path = written_path(args.sqlite_path or str(zentor / "runs.sqlite3"))
    template = settings_template(
        sqlite_path,
        written_path(args.pid_path or str(zentor / "pids")),
        written_path(args.bundle_path or str(zentor / "bundle")))
    try:
        wrote = write_template(path, template)
    except OSError as e:
        print(f"init: cannot write the settings file {path}: {e.strerror or e}")
        return 1
    if wrote:
        print(f"wrote the settings template {path} (readable by you alone): "
              "fill in the market-data account")
    else:
        print(f"kept the existing settings file {path}")
        if args.sqlite_path is None:
            settings, problem = read_settings(str(path))
            value = settings.get("sqlite_path") if isinstance(settings, dict) else None
            if not isinstance(value, str) or not value:
                print(f"init: no database created: {problem or 'the settings give no sqlite_path'}")
                print("      run `python -m kelvane_mod_pro check` for details")
                return 1
            if value.startswith("~"):
                # Made as written, it would be a folder named "~" here, not in the home folder.
                print(f"init: no database created: sqlite_path {value!r} begins with ~, which "
                      f"the mod does not expand; write it in {path} as "
                      f"{json.dumps(written_path(value), ensure_ascii=False)}")
                return 1
            sqlite_path = value
    try:
        create_run_records(sqlite_path)
    except (OSError, sqlite3.Error) as e:
        print(f"init: cannot create the run-record database {os.path.abspath(sqlite_path)}: {e}")
        return 1
    print(f"run-record database ready: {os.path.abspath(sqlite_path)}")
    return 0


# --- check --------------------------------------------------------------------------------------

@dataclasses.dataclass
class Report:
    problems: list = dataclasses.field(default_factory=list)
    warnings: list = dataclasses.field(default_factory=list)
    notes: list = dataclasses.field(default_factory=list)
    passed: list = dataclasses.field(default_factory=list)

    def problem(self, text):
        self.problems.append(text)

    def warning(self, text):
        self.warnings.append(text)

    def note(self, text):
        self.notes.append(text)

    def ok(self, text):
        self.passed.append(text)


def add_check_arguments(parser):
    parser.add_argument("--feed-url", default=None,
                        help="feed service to probe (default: the URL the mod posts to)")


def read_settings(path: str):
    """The settings map as the mod's settings module parses it, or (None, reason)."""
    from kelvane_mod_pro import conf

    if not os.path.lexists(path):
        return None, f"no settings file at {path}: `python -m kelvane_mod_pro init` writes one"
    saved = conf.conf
    conf.conf = None  # the mod's parser, without its cache and without touching the caller's
    try:
        value = conf.get_conf()
    except conf.SettingsError as e:
        return None, f"the settings file is not valid YAML: {e}"
    except UnicodeDecodeError as e:
        return None, f"the settings file {path} is not UTF-8 text: {e}"
    except OSError as e:
        return None, f"the settings file {path} cannot be read: {e.strerror or e}"
    except Exception as e:  # whatever else the mod would fail with at start-up
        return None, f"the settings file {path} cannot be loaded: {type(e).__name__}: {e}"
    finally:
        conf.conf = saved
    if value is None:
        return None, (f"the settings file {path} is empty (or only comments): the mod stays off; "
                      "`python -m kelvane_mod_pro init` shows the keys (move the file aside first)")
    if not isinstance(value, dict):
        return None, (f"the settings file {path} holds a {type(value).__name__}, not a mapping "
                      f"of keys ({', '.join(SETTINGS_KEYS)})")
    return value, None


def check_keys(settings: dict, report: Report) -> None:
    known = list(SETTINGS_KEYS)
    text_keys = [k for k in settings if isinstance(k, str)]
    missing = [k for k in known if k not in settings]
    unknown = [k for k in text_keys if k not in _settings.BY_NAME]
    paired = set()
    for key in missing:
        close = difflib.get_close_matches(key, [k for k in unknown if k not in paired],
                                          n=1, cutoff=0.6)
        if close:
            paired.add(close[0])
            report.problem(f"missing key {key!r} (is {close[0]!r} a misspelling of it?)")
        else:
            report.problem(f"missing key {key!r}")
    for key in unknown:
        if key in paired:
            continue
        close = difflib.get_close_matches(key, list(_settings.BY_NAME), n=1,
                                          cutoff=0.6)
        hint = f" (the closest known key is {close[0]!r})" if close else ""
        report.note(f"unknown key {key!r} is ignored{hint}")
    for key in settings:
        if not isinstance(key, str):
            report.note(f"key {key!r} is not text and is ignored")
    for key, types in SETTINGS_KEYS.items():
        if key not in settings:
            continue
        value = settings[key]
        if not isinstance(value, types) or isinstance(value, bool):
            wanted = " or ".join(t.__name__ for t in types)
            report.problem(f"{key} must be {wanted}, not {type(value).__name__} ({value!r})")
        elif key in ("sqlite_path", "pid_path") and not str(value).strip():
            report.problem(f"{key} is empty")
    check_delivery_keys(settings, report)


def check_delivery_keys(settings: dict, report: Report) -> None:
    """The delivery keys as the run takes them: the feed writer itself checks the values."""
    from kelvane_mod_pro.feeder.feedpost import FeedWriter

    given = {k: settings[k] for k in DELIVERY_SETTINGS_KEYS if k in settings}
    if not given:
        return
    writer = FeedWriter(default_feed_url())
    try:
        writer._configure_delivery(given)
    except ValueError as e:
        report.problem(str(e))
    finally:
        writer.feed_delivery = "inline"


def folder_problem(folder: pathlib.Path):
    """Why files cannot be made in `folder` (created with its parents when missing), or None."""
    probe = folder
    while not os.path.lexists(probe):
        if probe.parent == probe:
            break
        probe = probe.parent
    if probe != folder:
        if not probe.is_dir():
            return f"cannot be created: {probe} is not a folder"
        if not os.access(probe, os.W_OK | os.X_OK):
            return f"cannot be created: {probe} is not writable"
        return None
    if not folder.is_dir():
        return "is not a folder"
    if not os.access(folder, os.W_OK | os.X_OK):
        return "is not writable"
    return None


def check_folders(settings: dict, report: Report) -> None:
    for key, folder_of in (("pid_path", lambda p: p), ("sqlite_path", lambda p: p.parent)):
        value = settings.get(key)
        if not isinstance(value, str) or not value.strip():
            continue
        folder = folder_of(pathlib.Path(os.path.abspath(value)))
        problem = folder_problem(folder)
        if problem:
            report.problem(f"{key}: the folder {folder} {problem}")
        else:
            report.ok(f"{key}: the folder {folder} can be written")


def check_bundle(settings: dict, report: Report) -> None:
    """The market-data bundle folder: without it the host has no data and the run fails."""
    bundle = settings.get("bundle_path")
    if not isinstance(bundle, str) or not bundle.strip():
        return
    folder = os.path.abspath(bundle)
    if not os.path.exists(folder):
        report.problem(f"bundle_path: no folder at {folder}: the host finds no market data")
    elif not os.path.isdir(folder):
        report.problem(f"bundle_path: {folder} is not a folder")
    else:
        try:
            os.listdir(folder)
        except OSError as e:
            report.problem(f"bundle_path: the folder {folder} cannot be read: {e.strerror or e}")
        else:
            report.ok(f"bundle_path: {folder} exists and can be read")


PATH_KEYS = _settings.PATHS


def check_home_paths(settings: dict, report: Report) -> None:
    """The mod and the host take paths as written: a leading ~ is a folder named "~" in the
    folder the backtest starts in, not the home folder."""
    for key in PATH_KEYS:
        value = settings.get(key)
        if isinstance(value, str) and value.startswith("~"):
            report.warning(f"{key} {value!r} begins with ~, which is not expanded: it names "
                           f"{os.path.abspath(value)}; for the home folder write "
                           f"{json.dumps(os.path.expanduser(value), ensure_ascii=False)}")


def holds_password(settings: dict) -> bool:
    return any(isinstance(key, str) and "password" in key.lower() and value not in (None, "")
               for key, value in settings.items())


def check_password_file(path: str, settings: dict, report: Report) -> None:
    """A settings file with a password in it should be readable by its owner alone."""
    if not holds_password(settings):
        return
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return  # it was just read; whatever happened since shows at the run
    readers = [who for who, bit in (("its group", stat.S_IRGRP), ("all users", stat.S_IROTH))
               if mode & bit]
    if readers:
        report.warning(f"the settings file {path} holds a password and can be read by "
                       f"{' and '.join(readers)} (mode {stat.S_IMODE(mode):04o}): "
                       f"chmod 600 {shlex.quote(path)}")


def check_database(settings: dict, report: Report) -> None:
    value = settings.get("sqlite_path")
    if not isinstance(value, str) or not value.strip():
        return
    path = pathlib.Path(os.path.abspath(value))
    if not path.exists():
        report.problem(f"sqlite_path: no database at {path}: "
                       "`python -m kelvane_mod_pro init` creates it")
        return
    if path.is_dir():
        report.problem(f"sqlite_path: {path} is a folder, not a database file")
        return
    try:
        refusals = try_run_statements(path)
    except sqlite3.Error as e:
        report.problem(f"sqlite_path: {path} cannot be read as a database: {e}")
        return
    if not refusals:
        report.ok(f"sqlite_path: {path} takes the run's rows")
    for what, reason in refusals:
        hint = ""
        if reason.startswith("no such table"):
            hint = ": `python -m kelvane_mod_pro init` adds the missing tables"
        report.problem(f"sqlite_path: {path} refuses {what}: {reason}{hint}")


def run_statements():
    """[(what, SQL text, values)] of a recorded run, in its order, as the run environment's own
    statement compiler builds them; the update's id is filled in when the insert has run."""
    from kelvane_mod_pro.runenv import SqliteCompiler

    compiler = SqliteCompiler()
    return [("the run's insert into 'algorithms'",
             *compiler.compile_insert("algorithms", RUN_ROWS["algorithms"])),
            ("the run's insert into 'backtests'",
             *compiler.compile_insert("backtests", RUN_ROWS["backtests"])),
            ("the update that stores a failed run's exception in 'backtests'",
             *compiler.compile_update("backtests", SAVED_EXCEPTION, None))]


def try_run_statements(path: pathlib.Path):
    """Issues a run's statements on the database inside a transaction that is rolled back;
    [(what, SQLite's reason)] for each statement it refuses. sqlite3.Error when the file cannot
    be opened or read as a database at all."""
    uri = "file:" + urllib.parse.quote(str(path)) + "?mode=rw"
    db = sqlite3.connect(uri, uri=True, timeout=DATABASE_TIMEOUT, isolation_level=None)
    try:
        db.execute("PRAGMA schema_version").fetchone()
    except sqlite3.Error:
        db.close()
        raise
    refusals = []

    def attempt(what, sql, values):
        try:
            return db.execute(sql, values).lastrowid
        except sqlite3.Error as e:
            refusals.append((what, str(e)))
            return None

    algorithms, backtests, update = run_statements()
    try:
        db.execute("BEGIN")
        algorithm_id = attempt(*algorithms)
        if algorithm_id is not None:
            backtests[2][0] = algorithm_id  # the backtest row points at its algorithm row
        backtest_id = attempt(*backtests)
        update[2][-1] = backtest_id if backtest_id is not None else 0
        attempt(*update)
    except sqlite3.Error as e:
        refusals.append(("a transaction", str(e)))
    finally:
        with contextlib.suppress(sqlite3.Error):
            db.execute("ROLLBACK")
        db.close()
    return refusals


def probe_feed_service(url: str, timeout: float = FEED_PROBE_TIMEOUT):
    """Posts an empty feed group (what a tear-down with nothing queued posts) with the mod's own
    HTTP client, under a key of its own as a run's groups are; None when the service takes it,
    else why not."""
    from kelvane_mod_pro._resend import new_group_key
    from kelvane_mod_pro.feeder.feedpost import _post_form

    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "http" or not parts.hostname:
        return f"{url} is not a plain http:// URL"
    try:
        status, reason = _post_form(url, b"", timeout, timeout, idempotency_key=new_group_key())
    except ConnectionError as e:
        return f"no answer from {url}: {e}"
    except ValueError as e:
        return f"{url} cannot be posted to: {e}"
    if 200 <= status < 300:
        return None
    return f"{url} refused an empty feed group: {status} {reason}".rstrip()


def check_feed_service(url: str, report: Report) -> None:
    problem = probe_feed_service(url)
    if problem:
        report.problem(f"feed service: {problem}")
    else:
        report.ok(f"feed service: {url} takes feed groups")


def check_host(report: Report) -> None:
    if importlib.util.find_spec("kelvane") is None:
        report.problem(f"the host engine kelvane is not installed for {sys.executable}")


def check(feed_url: str | None = None) -> Report:
    report = Report()
    check_host(report)
    path = settings_path()
    settings, problem = read_settings(path)
    if problem:
        report.problem(problem)
    else:
        report.ok(f"settings file {path} read")
        check_keys(settings, report)
        check_home_paths(settings, report)
        check_password_file(path, settings, report)
        check_folders(settings, report)
        check_bundle(settings, report)
        check_database(settings, report)
    check_feed_service(feed_url or default_feed_url(), report)
    return report


def run_check(args) -> int:
    report = check(args.feed_url)
    for line in report.passed:
        print(f"  ok       {line}")
    for line in report.notes:
        print(f"  note     {line}")
    for line in report.warnings:
        print(f"  warning  {line}")
    for line in report.problems:
        print(f"  PROBLEM  {line}")
    if report.problems:
        count = len(report.problems)
        print(f"not ready: {count} problem{'s' if count > 1 else ''}; "
              "a run would not be recorded and streamed")
        return 1
    warned = len(report.warnings)
    print("ready: a run will be recorded and streamed"
          + (f" (mind the warning{'s' if warned > 1 else ''} above)" if warned else ""))
    return 0
