"""A parameter sweep of the example strategy with kelvane_mod_pro: every run recorded and
streamed to the feed service, then a table of the runs' results read from its /api/runs.

    python examples/sweep.py                                # the default grid, one process a core
    python examples/sweep.py --fast 5,10 --slow 30,60 --weight 0.25,0.5 --processes 8
    python examples/sweep.py --scheduler tcp://10.1.2.3:8786     # the same grid on a cluster

On one machine the runs go to a process pool. Every process reads the same settings file: the
mod reads `~/.zentor/zentor.yml` once per process, at its first run, so each worker sets HOME
to the sweep's private home before it runs anything. The settings name one run-record database
and one folder of identity files for all runs: SQLite takes the processes' inserts one at a time,
and each process writes its own identity file (named by its process id). The feed service is the
one on the mod's port (10300): the sweep starts it (storing into the work folder, with the
run-record database for the pages' comments, with a worker process for every four runs at once,
up to four) unless one already answers there; `--port 0` takes any free port and points the runs
at it. A service the sweep starts ends with the sweep, however the sweep ends (a signal, even
SIGKILL): it watches a pipe that only the sweep's process holds open.

On a cluster (`--scheduler`), each worker machine has its own feed service and database, as on
one machine: a worker plugin prepares the work folder on its machine and starts the service
there (or uses the one already on the port; with `--port 0` each worker gets its own), and the
service ends with the worker process that started it. Each task
runs its backtest in a child process, so a worker's threads never share one host's global
state. The table is gathered from every machine's /api/runs.

Everything is written under --workdir (default var/sweep): home/.zentor/zentor.yml, runs.sqlite3
(the run records), pids/, feeds.sqlite3 (the service's store) and strategies/ (each run's
strategy file with its parameters filled in; its text is also in the run record).
"""

import argparse
import concurrent.futures
import contextlib
import datetime
import importlib.resources
import itertools
import json
import multiprocessing
import os
import pathlib
import re
import socket
import sqlite3
import subprocess
import sys
import textwrap
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
FEED_PATH = "/api/v1/feedgroup"
MOD_PORT = 10300
PLUGIN_NAME = "kelvane-sweep"
_PARAMETERS = {"FAST": r"^FAST, SLOW = .*$", "WEIGHT": r"^WEIGHT = .*$"}


# The grid and each run's strategy

def grid(fast, slow, weight):
    """Every (fast, slow, weight) of the lists, slow averages longer than fast ones only."""
    return [dict(fast=f, slow=s, weight=w)
            for f, s, w in itertools.product(fast, slow, weight) if f < s]


def strategy_source(template, fast, slow, weight):
    """The example strategy's text with its parameters set."""
    values = {"FAST": f"FAST, SLOW = {int(fast)}, {int(slow)}", "WEIGHT": f"WEIGHT = {weight!r}"}
    for name, pattern in _PARAMETERS.items():
        template, found = re.subn(pattern, values[name], template, count=1, flags=re.M)
        if not found:
            raise ValueError(f"the strategy has no line matching {pattern!r}")
    return template


def comment_of(point):
    return f"sweep fast={point['fast']} slow={point['slow']} weight={point['weight']}"


# One run, in whichever process runs it

def settings_text(folder, bundle, delivery=None):
    more = f"feed_delivery: {delivery}\n" if delivery else ""
    return textwrap.dedent(f"""\
        # Written by examples/sweep.py: one settings file for all runs of the sweep.
        mivora_username: "sweep"
        mivora_password: "sweep"
        mivora_host: "127.0.0.1"
        mivora_port: 16011
        bundle_path: {json.dumps(str(bundle))}
        sqlite_path: {json.dumps(str(folder / 'runs.sqlite3'))}
        pid_path: {json.dumps(str(folder / 'pids'))}
        """) + more


def prepare_folder(folder, bundle, delivery=None):
    """The work folder: the private home with its settings, the run-record database.
    `delivery`: the mod's feed_delivery setting, where not its default."""
    folder = pathlib.Path(folder).absolute()
    home = folder / "home"
    (home / ".zentor").mkdir(parents=True, exist_ok=True)
    (folder / "strategies").mkdir(exist_ok=True)
    settings = home / ".zentor" / "zentor.yml"
    temporary = settings.with_name(f".zentor.yml.{os.getpid()}")
    temporary.write_text(settings_text(folder, bundle, delivery), encoding="utf-8")
    os.replace(temporary, settings)  # workers of one machine may write it at the same time
    schema = (importlib.resources.files("kelvane_mod_pro") / "run_records.sql").read_text(
        encoding="utf-8")
    with contextlib.closing(sqlite3.connect(folder / "runs.sqlite3", timeout=30)) as db:
        db.executescript(schema)
    return folder


def run_one(job, mods=None):
    """Runs one backtest in this process; returns what the sweep reports of it.

    job: start, end (ISO dates), bundle, folder (prepared), url (the feed service), mod
    (false: a bare run without the mod), point (the parameters), template (strategy text),
    comment (optional: the run record's comment instead of the parameters).
    mods: other (name, mod) pairs to load into the run, after the mod when it is loaded."""
    os.environ["HOME"] = str(pathlib.Path(job["folder"]) / "home")
    from kelvane.run import run_backtest

    import kelvane_mod_pro
    import kelvane_mod_pro.conf as conf
    import kelvane_mod_pro.runenv as runenv

    conf.conf = None  # read this sweep's settings, whatever this process ran before
    runenv.FEED_SERVICE_URL = job["url"]
    mod = kelvane_mod_pro.load_mod() if job.get("mod", True) else None
    loaded = [("kelvane_mod_pro", mod)] if mod is not None else []
    started = time.perf_counter()
    result = run_backtest(backtest_config(job), mods=loaded + list(mods or []),
                          strategy_file=strategy_file(job), log_level="NONE")
    elapsed = time.perf_counter() - started
    recorded = mod is not None and mod.runenv is not None and mod.active
    return {"point": job["point"], "ok": result.ok,
            "error": None if result.ok else repr(result.exception),
            "days": len(result.dates), "trades": result.trade_count, "seconds": elapsed,
            "backtest_id": mod.runenv.backtest_id if recorded else None,
            "pid": os.getpid(), "host": socket.gethostname()}


def strategy_file(job):
    """The run's strategy file, written with the job's parameters filled in."""
    point = job["point"]
    path = (pathlib.Path(job["folder"]) / "strategies"
            / f"fast{point['fast']}-slow{point['slow']}-weight{point['weight']}.py")
    path.write_text(strategy_source(job["template"], **point), encoding="utf-8")
    return path


def backtest_config(job):
    from kelvane.config import default_config

    return default_config(
        base={"start_date": datetime.date.fromisoformat(job["start"]),
              "end_date": datetime.date.fromisoformat(job["end"]),
              "benchmark": "KVIDX", "data_bundle_path": job["bundle"],
              "accounts": {"STOCK": 1_000_000, "FUTURE": 500_000}},
        mod={"kelvane_mod_pro": {"comment": job.get("comment") or comment_of(job["point"])}})


# The feed service

def answers_feed_groups(url):
    request = urllib.request.Request(url, data=b"", method="POST")
    try:
        with urllib.request.urlopen(request, timeout=2) as response:
            return response.status == 200
    except OSError:
        return False


def service_workers(processes):
    """Worker processes of a feed service for this many runs at once: one takes about four runs'
    groups before it is busy all the time."""
    return max(1, min(4, processes // 4))


def start_or_find_service(folder, port, workers=1):
    """(url, service we started or None). Uses a feed service already on a fixed port."""
    from feedservice.testing import ServiceError, start_service

    url = f"http://127.0.0.1:{port}{FEED_PATH}"
    if port and answers_feed_groups(url):
        return url, None
    try:
        service = start_service(folder / "feeds.sqlite3", port=port,
                                run_db=folder / "runs.sqlite3", echo_stderr=False,
                                args=["--workers", str(workers)])
    except ServiceError:
        if port and answers_feed_groups(url):  # another worker of this machine was first
            return url, None
        raise
    return service.url, service


def api_runs(feed_url):
    """The service's /api/runs document."""
    base = feed_url[:-len(FEED_PATH)] if feed_url.endswith(FEED_PATH) else feed_url
    with urllib.request.urlopen(base + "/api/runs", timeout=30) as answer:
        return json.load(answer)


# On one machine: a process pool

def one_thread_per_process():
    """Numerical libraries start a thread per core in every process; with a process per core
    they would only take turns. The pool's processes inherit this (unless set already)."""
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(name, "1")


def sweep_locally(jobs, processes):
    one_thread_per_process()
    context = multiprocessing.get_context("spawn")  # a fresh interpreter, no inherited threads
    with concurrent.futures.ProcessPoolExecutor(processes, mp_context=context) as pool:
        return list(pool.map(run_one, jobs))


# On a cluster: a worker plugin per worker, a child process per run

def plugin_class():
    """The worker plugin's class (made here so that Dask is needed on a cluster only)."""
    from distributed import WorkerPlugin

    class SweepPlugin(WorkerPlugin):
        """Prepares a worker's machine for the sweep and starts its feed service; stops it at
        the end. With a fixed port the workers of one machine share the folder and the
        service."""

        name = PLUGIN_NAME

        def __init__(self, workdir, bundle, port, source):
            self.workdir, self.bundle, self.port, self.source = workdir, bundle, port, source
            self.folder = self.url = self.service = self.script = None

        def setup(self, worker):
            folder = pathlib.Path(self.workdir)
            if not self.port:  # a service of its own per worker: a folder of its own too
                folder = folder / re.sub(r"[^A-Za-z0-9_.-]+", "_", str(worker.name))
            self.folder = prepare_folder(folder, self.bundle)
            self.script = self.folder / "sweep_run.py"
            temporary = self.script.with_name(f".sweep_run.py.{os.getpid()}")
            temporary.write_text(self.source, encoding="utf-8")
            os.replace(temporary, self.script)
            self.url, self.service = start_or_find_service(self.folder, self.port)

        def teardown(self, worker):
            if self.service is not None:
                self.service.stop()
                self.service = None

    return SweepPlugin


def run_on_worker(job):
    """A task: runs one backtest in a child process on the worker's machine."""
    from distributed import get_worker

    plugin = get_worker().plugins[PLUGIN_NAME]
    job = dict(job, folder=str(plugin.folder), url=plugin.url)
    done = subprocess.run([sys.executable, str(plugin.script), "--one-run", json.dumps(job)],
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"the run failed on {socket.gethostname()}: {done.stderr[-2000:]}")
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    outcome["service"] = f"{socket.gethostname()} {plugin.url}"
    return outcome


def runs_on_worker(dask_worker):
    """Run on every worker (client.run hands it the worker): its service's /api/runs."""
    plugin = dask_worker.plugins[PLUGIN_NAME]
    return f"{socket.gethostname()} {plugin.url}", api_runs(plugin.url)


def sweep_on_cluster(jobs, scheduler, workdir, bundle, port):
    try:
        from distributed import Client
    except ModuleNotFoundError as e:
        raise SystemExit(f"--scheduler needs Dask's cluster client ({e}): pip install "
                         '"dask[distributed]"') from e

    with Client(scheduler) as client:
        plugin = plugin_class()(str(workdir), str(bundle), port,
                                pathlib.Path(__file__).read_text(encoding="utf-8"))
        client.register_plugin(plugin, name=PLUGIN_NAME)
        try:
            outcomes = client.gather(client.map(run_on_worker, jobs, pure=False))
            documents = dict(client.run(runs_on_worker).values())
        finally:
            client.unregister_worker_plugin(PLUGIN_NAME)
    return outcomes, documents


# The table

def result_rows(outcomes, documents):
    """Each run's parameters with its summary as its feed service has it."""
    rows = []
    for outcome in outcomes:
        summary = {}
        runs = documents.get(outcome.get("service"), {}).get("runs", [])
        for run in runs:
            if run["backtest_id"] == outcome["backtest_id"]:
                summary = run
        rows.append((outcome, summary))
    return rows


def _number(value, form):
    return "-" if value is None else format(value, form)


def print_table(rows, out=sys.stdout):
    print(f"{'fast':>4} {'slow':>4} {'weight':>6} {'backtest':>8} {'days':>5} {'trades':>6} "
          f"{'total value':>14} {'returns':>8} {'max dd':>8} {'sharpe':>7}  feeds", file=out)
    for outcome, run in sorted(rows, key=lambda r: (-(r[1].get("sharpe") or -1e9))):
        point = outcome["point"]
        feeds = sum(run.get("feeds", {}).values())
        print(f"{point['fast']:>4} {point['slow']:>4} {point['weight']:>6} "
              f"{str(outcome['backtest_id']):>8} {outcome['days']:>5} {outcome['trades']:>6} "
              f"{_number(run.get('total_value'), ',.2f'):>14} "
              f"{_number(run.get('total_returns'), '.2%'):>8} "
              f"{_number(run.get('max_drawdown'), '.2%'):>8} "
              f"{_number(run.get('sharpe'), '.3f'):>7}  {feeds}", file=out)


def _numbers(kind):
    return lambda text: [kind(v) for v in text.split(",") if v.strip()]


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--fast", type=_numbers(int), default=[5, 10, 20],
                        help="fast average lengths, comma-separated (default 5,10,20)")
    parser.add_argument("--slow", type=_numbers(int), default=[30, 60],
                        help="slow average lengths (default 30,60)")
    parser.add_argument("--weight", type=_numbers(float), default=[0.25, 0.5],
                        help="share of the portfolio per stock (default 0.25,0.5)")
    parser.add_argument("--start", default="2019-01-02")
    parser.add_argument("--end", default="2021-12-31")
    parser.add_argument("--bundle", type=pathlib.Path, default=HERE / "bundle",
                        help="market-data bundle folder (default examples/bundle)")
    parser.add_argument("--processes", type=int, default=os.cpu_count() or 1,
                        help="runs at once on this machine (default: one per core)")
    parser.add_argument("--workdir", type=pathlib.Path, default=ROOT / "var" / "sweep")
    parser.add_argument("--port", type=int, default=MOD_PORT,
                        help="the feed service's port (default the mod's, 10300; 0: any free "
                             "one, the runs pointed at it)")
    parser.add_argument("--scheduler", help="run on the Dask cluster at this address")
    parser.add_argument("--json", type=pathlib.Path,
                        help="also write each run's outcome and summary to this JSON file")
    parser.add_argument("--keep-serving", action="store_true",
                        help="keep the feed service (and its pages) running until Ctrl-C")
    parser.add_argument("--one-run", help=argparse.SUPPRESS)  # a cluster task's child process
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    if args.one_run:
        print(json.dumps(run_one(json.loads(args.one_run))))
        return 0
    points = grid(args.fast, args.slow, args.weight)
    if not points:
        sys.exit("the grid is empty (every slow length must exceed a fast one)")
    template = (HERE / "strategy.py").read_text(encoding="utf-8")
    base = {"start": args.start, "end": args.end, "bundle": str(args.bundle.absolute()),
            "template": template}
    jobs = [dict(base, point=p) for p in points]
    started = time.perf_counter()
    if args.scheduler:
        outcomes, documents = sweep_on_cluster(jobs, args.scheduler, args.workdir,
                                               args.bundle.absolute(), args.port)
        service = None
    else:
        folder = prepare_folder(args.workdir, args.bundle)
        processes = max(1, min(args.processes, len(jobs)))
        url, service = start_or_find_service(folder, args.port, service_workers(processes))
        try:
            jobs = [dict(s, folder=str(folder), url=url) for s in jobs]
            outcomes = sweep_locally(jobs, processes)
            for outcome in outcomes:
                outcome["service"] = "local"
            documents = {"local": api_runs(url)}
            if args.keep_serving:
                print(f"pages: {url[:-len(FEED_PATH)]}/  (Ctrl-C ends)", flush=True)
                with contextlib.suppress(KeyboardInterrupt):
                    while True:
                        time.sleep(3600)
        finally:
            if service is not None:
                service.stop()
    wall = time.perf_counter() - started
    rows = result_rows(outcomes, documents)
    print_table(rows)
    if args.json:
        args.json.write_text(json.dumps([dict(o, summary=r) for o, r in rows], indent=1),
                             encoding="utf-8")
    failed = [o for o in outcomes if not o["ok"]]
    print(f"{len(outcomes)} runs in {wall:.1f} s"
          + (f", {len(failed)} failed: {failed[0]['error']}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
