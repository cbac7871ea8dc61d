"""The example run: a sample backtest through the stand-in host with kelvane_mod_pro loaded,
streaming to the stand-in feed service, and a summary of what was recorded and received.

    python scripts/run_example.py                  # the example strategy
    python scripts/run_example.py --failing        # a strategy that raises part-way
    python scripts/run_example.py --use-my-home    # use ~/.zentor/zentor.yml as it is
    python scripts/run_example.py --service-down-at-end   # the feeds left at the end are spooled,
                                                          # then resent

Everything it writes goes under var/example/ in the project: a settings file in a private HOME,
the run-record database, the identity files and the feed service's database.
"""

import argparse
import contextlib
import datetime
import importlib.resources
import json
import os
import pathlib
import socket
import sqlite3
import subprocess
import sys
import textwrap
import urllib.parse
import urllib.request

from feedservice.layouts import KINDS as FEED_KINDS

ROOT = pathlib.Path(__file__).resolve().parent.parent
VAR = ROOT / "var" / "example"
FEED_PORT = 10300


def run_record_schema():
    return (importlib.resources.files("kelvane_mod_pro") / "run_records.sql").read_text(
        encoding="utf-8")


def say(text=""):
    print(text, flush=True)


def settings_text():
    return textwrap.dedent(f"""\
        # Written by scripts/run_example.py for the example run.
        mivora_username: "example-user"
        mivora_password: "example-password"
        mivora_host: "127.0.0.1"
        mivora_port: 16011
        bundle_path: "{ROOT / 'examples' / 'bundle'}"
        sqlite_path: "{VAR / 'runs.sqlite3'}"
        pid_path: "{VAR / 'pids'}"
        """)


def prepare_home():
    """A private HOME holding the example's settings file, so ~/.zentor is left alone."""
    home = VAR / "home"
    (home / ".zentor").mkdir(parents=True, exist_ok=True)
    (home / ".zentor" / "zentor.yml").write_text(settings_text(), encoding="utf-8")
    os.environ["HOME"] = str(home)
    return home / ".zentor" / "zentor.yml"


def create_run_records(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.executescript(run_record_schema())


def port_in_use(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def answers_feed_groups(port):
    """True when what listens on the port takes an empty feed group with 200."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/feedgroup", data=b"",
                                     method="POST")
    try:
        with urllib.request.urlopen(request, timeout=2) as response:
            return response.status == 200
    except OSError:
        return False


@contextlib.contextmanager
def feed_service():
    """Starts the stand-in feed service on its standard port, or uses the one already there.
    Yields the path of its database and the service, both None when it is not ours."""
    if port_in_use(FEED_PORT):
        if not answers_feed_groups(FEED_PORT):
            sys.exit(f"port {FEED_PORT} is taken by something that is not a feed service")
        say(f"using the feed service already listening on port {FEED_PORT}")
        yield None, None
        return
    from feedservice.testing import start_service

    db_path = VAR / "feeds.sqlite3"
    service = start_service(db_path, port=FEED_PORT)
    say(f"feed service started: {service.url}")
    try:
        yield db_path, service
    finally:
        service.stop()


class Progress:
    """A tiny mod of the example's own: one progress line per simulated quarter."""

    name = "progress"

    def __init__(self, total_days):
        self.total_days = total_days
        self.env = None
        self.days = 0
        self.quarter = None

    def start_up(self, env, mod_config):
        from kelvane.events import EVENT

        self.env = env
        env.event_bus.add_listener(EVENT.POST_SETTLEMENT, self._on_settled)

    def _on_settled(self, event):
        self.days += 1
        day = self.env.trading_dt.date()
        quarter = (day.year, (day.month - 1) // 3 + 1)
        if quarter != self.quarter:
            self.quarter = quarter
            say(f"  {quarter[0]} Q{quarter[1]}  day {self.days:4d} of about {self.total_days}"
                f"  total value {self.env.portfolio.total_value:14,.2f}")

    def tear_down(self, code, exception=None):
        pass


class StopServiceAtEnd:
    """Stops the feed service when the run ends, before kelvane_mod_pro's tear-down (the host
    tears the mods down in reverse order, so this one is loaded after it)."""

    def __init__(self, service):
        self.service = service

    def start_up(self, env, mod_config):
        pass

    def tear_down(self, code, exception=None):
        self.service.stop()
        say("feed service stopped before the mod's tear-down")


def show_spool_and_resend(mod, feeds_db):
    """Lists the spooled groups, starts the feed service again and runs the resend command."""
    from feedservice.testing import start_service

    from kelvane_mod_pro._resend import spool_folder_of, why_text

    folder = pathlib.Path(spool_folder_of(mod.runenv.sqlite_url))
    say()
    say(f"spool of unsent feeds, {folder}:")
    for path in sorted(folder.iterdir()) if folder.is_dir() else []:
        for line in path.read_text(encoding="utf-8").splitlines():
            group = json.loads(line)
            feeds = ", ".join(f"{n} {kind}" for kind, n in group["feeds"].items())
            say(f"  {path.name}  {group['time']}  {feeds}")
            say(f"      why: {why_text(group['why'])}")
    say()
    command = [sys.executable, "-m", "kelvane_mod_pro", "resend"]
    say("feed service started again; " + " ".join(["python"] + command[1:]) + ":")
    with start_service(feeds_db, port=FEED_PORT):
        code = subprocess.run(command, check=False).returncode
    with contextlib.closing(sqlite3.connect(feeds_db)) as db:
        counts = {kind: db.execute(f'SELECT count(*) FROM "{kind}" WHERE backtest_id = ?',
                                   (mod.runenv.backtest_id,)).fetchone()[0] for kind in FEED_KINDS}
    say("feeds received for this run after the resend: "
        + ", ".join(f"{n} {kind}" for kind, n in counts.items()))
    return code


def run(strategy, start, end, service_to_stop=None):
    from kelvane.config import default_config
    from kelvane.run import run_backtest

    config = default_config(
        base={"start_date": start, "end_date": end, "benchmark": "KVIDX",
              "accounts": {"STOCK": 1_000_000, "FUTURE": 500_000}},
        mod={"kelvane_mod_pro": {"comment": "example run"}})
    trading_days = sum(1 for d in range((end - start).days + 1)
                       if (start + datetime.timedelta(d)).weekday() < 5)
    import kelvane_mod_pro

    mod = kelvane_mod_pro.load_mod()
    mods = [Progress(trading_days), ("kelvane_mod_pro", mod)]
    if service_to_stop is not None:
        mods.append(("stop_service_at_end", StopServiceAtEnd(service_to_stop)))
    result = run_backtest(config, mods=mods, strategy_file=strategy, log_level="WARNING")
    return result, mod


def summarise(result, mod, feeds_db):
    runenv = mod.runenv
    say()
    say(result.summary())
    say()
    if runenv is None or not mod.active:
        say("the mod was not active for this run (no settings, or no strategy file)")
        return
    say(f"run identity: algorithm_id {runenv.algorithm_id}, backtest_id {runenv.backtest_id}")
    with contextlib.closing(sqlite3.connect(runenv.sqlite_url)) as db:
        algorithms = db.execute("SELECT count(*) FROM algorithms").fetchone()[0]
        backtests = db.execute("SELECT count(*) FROM backtests").fetchone()[0]
        row = db.execute("SELECT state, comment, uuid, exception FROM backtests WHERE id = ?",
                         (runenv.backtest_id,)).fetchone()
    say(f"run-record database {runenv.sqlite_url}: {algorithms} algorithm rows, "
        f"{backtests} backtest rows in all")
    if row is not None:
        state, comment, uuid, exception = row
        say(f"  this run: state {state!r}, comment {comment!r}, uuid {uuid}")
        if exception:
            say("  stored exception:")
            say(textwrap.indent(exception, "    "))
    identity = pathlib.Path(runenv.pid_path) / f"{os.getpid()}.identity"
    if identity.exists():
        say(f"identity file {identity}: {identity.read_text(encoding='utf-8')!r}")
    if feeds_db is None:
        say("feeds received: not known (the feed service is not ours to read)")
    else:
        with contextlib.closing(sqlite3.connect(feeds_db)) as db:
            counts = {kind: db.execute(f'SELECT count(*) FROM "{kind}" WHERE backtest_id = ?',
                                       (runenv.backtest_id,)).fetchone()[0]
                      for kind in FEED_KINDS}
            posts = db.execute("SELECT count(*) FROM feed_groups").fetchone()[0]
            risk = db.execute("SELECT sharpe, max_drawdown, annual_volatility, beta "
                              "FROM risk_feeds WHERE backtest_id = ? ORDER BY id DESC "
                              "LIMIT 1", (runenv.backtest_id,)).fetchone()
        say("feeds received by the feed service for this run:")
        for kind in FEED_KINDS:
            say(f"  {kind:16s} {counts[kind]:7d}")
        say(f"  (feed groups in the service's database: {posts})")
        if risk is not None:
            say("last risk feed: sharpe {}, max drawdown {}, annual volatility {}, beta {}"
                .format(*("n/a" if v is None else f"{v:.4f}" for v in risk)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--failing", action="store_true", help="run the failing strategy")
    parser.add_argument("--strategy", type=pathlib.Path, help="another strategy file")
    parser.add_argument("--use-my-home", action="store_true",
                        help="read the settings from your own ~/.zentor/zentor.yml")
    parser.add_argument("--start", type=datetime.date.fromisoformat,
                        default=datetime.date(2019, 1, 2))
    parser.add_argument("--end", type=datetime.date.fromisoformat,
                        default=datetime.date(2021, 12, 31))
    parser.add_argument("--service-down-at-end", action="store_true",
                        help="stop the feed service before tear-down, then show the spool of "
                             "unsent feeds and resend it")
    args = parser.parse_args(argv)

    strategy = args.strategy or ROOT / "examples" / (
        "failing_strategy.py" if args.failing else "strategy.py")
    VAR.mkdir(parents=True, exist_ok=True)
    if args.use_my_home:
        say("settings: ~/.zentor/zentor.yml (your own)")
    else:
        say(f"settings: {prepare_home()}")
        create_run_records(VAR / "runs.sqlite3")
    say(f"strategy: {strategy}")
    with feed_service() as (feeds_db, service):
        if args.service_down_at_end and service is None:
            sys.exit("--service-down-at-end needs a feed service of our own on port "
                     f"{FEED_PORT}; stop the one there first")
        result, mod = run(strategy, args.start, args.end,
                          service if args.service_down_at_end else None)
    summarise(result, mod, feeds_db)
    if args.service_down_at_end and mod.active:
        resent = show_spool_and_resend(mod, feeds_db)
        draw_report(mod, feeds_db)  # with the feeds the resend delivered
        if result.exception is None:  # the run itself went well: only its end was not delivered
            return resent
        return 1
    draw_report(mod, feeds_db)
    show_run_page(mod, feeds_db, service)
    return 0 if result.ok else 1


def show_run_page(mod, feeds_db, service):
    """The address of the run's page on the feed service (its id as JSON text in the path)."""
    runenv = mod.runenv
    if runenv is None or not mod.active:
        return
    segment = urllib.parse.quote(json.dumps(runenv.backtest_id), safe="")
    say(f"run page: http://127.0.0.1:{FEED_PORT}/runs/{segment}")
    if service is not None and feeds_db is not None:  # ours, stopped with this script
        say(f"  (to open it, serve the pages again: kelvane-feedservice --db {feeds_db} "
            f"--run-db {runenv.sqlite_url})")


def draw_report(mod, feeds_db):
    """The picture of the run (equity, drawdown, risk, positions) as a PNG under var/example."""
    runenv = mod.runenv
    if feeds_db is None or runenv is None or not mod.active:
        return
    try:
        from feedservice.report import write_report
        path = write_report(feeds_db, runenv.backtest_id,
                            VAR / f"report-backtest-{runenv.backtest_id}.png")
    except ImportError as exc:
        say(f"no report picture: {exc}")  # it names what to install
    except (LookupError, OSError, sqlite3.Error) as exc:
        say(f"no report picture: {exc}")
    else:
        say(f"report picture: {path}")


if __name__ == "__main__":
    sys.exit(main())
