"""Many backtests at once: 1, 2, 4 and 8 runs of the example strategy in parallel, bare and with
the mod, every run with the mod recorded and streamed to the one feed service.

    .venv/bin/python bench/bench_sweep.py [--parallel 1,2,4,8] [--modes inline,background]
                                          [--runs-per-process 6] [--rounds 2]

Each case keeps N processes (a process pool, started and warmed before it is timed) busy with
N x runs-per-process runs; its wall time gives runs per minute. Rounds alternate bare and mod
cases and the best round of each is kept. Figures:

  N runs bare: R runs/min, efficiency E             E = R / (N x the rate of 1 bare run)
  N runs with the mod (MODE): R runs/min, efficiency E
                                                    E = R / (the bare rate at the same N)

so a mod line's efficiency is what the mod leaves of the bare runs' throughput. A third case,
"bare with the daily risk calculation", loads only a small mod that has the host's risk calculator
compute the metrics over the run so far at every settlement, as the recording mod must: each mod
line also gives its rate against that case, which leaves out the cost of the host's own
calculation. MODE is the
mod's `feed_delivery` setting: `inline` (the default) posts from the run's own thread; another
mode is written into the settings file as it is, once a short run has shown that the installed
mod checks that setting (it refuses a mode it does not know); a mod that ignores the setting
would run every mode inline, so the bench stops instead.
"""

import argparse
import concurrent.futures
import importlib.util
import multiprocessing
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"


def load_sweep():
    # The pool's children import the sweep module by name, as the parent does.
    sys.path.insert(0, str(EXAMPLES))
    found = importlib.util.spec_from_file_location("sweep", EXAMPLES / "sweep.py")
    module = importlib.util.module_from_spec(found)
    sys.modules["sweep"] = module
    found.loader.exec_module(module)
    return module


def check_modes(sweep, modes, tmp, base):
    """Exits unless the installed mod reads `feed_delivery` (it refuses an unknown mode)."""
    if modes == ["inline"]:
        return
    folder = sweep.prepare_folder(tmp / "probe", EXAMPLES / "bundle", "no-such-mode")
    outcome = sweep.run_one(dict(base, folder=str(folder), end=base["start"]))
    if outcome["ok"] or "feed_delivery" not in (outcome["error"] or ""):
        sys.exit(f"the installed mod does not read the feed_delivery setting: modes other than "
                 f"inline cannot be measured ({', '.join(m for m in modes if m != 'inline')})")


class DailyRisk:
    """A mod that does one thing at each settlement: has the host's risk calculator compute the
    metrics over the run so far, from the same two series the recording mod keeps. Runs with it
    show how much of a recorded run's cost is that calculation, which grows with the days
    settled and is the host's own code."""

    def start_up(self, env, mod_config):
        from kelvane.events import EVENT

        self.env = env
        env.event_bus.add_listener(EVENT.POST_SYSTEM_INIT, self.on_post_system_init)
        env.event_bus.add_listener(EVENT.PRE_SETTLEMENT, self.on_pre_settlement)

    def on_post_system_init(self, event):
        import numpy

        base = self.env.config.base
        self.rate = self.env.data_proxy.get_risk_free_rate(base.start_date, base.end_date)
        self.calendar = base.trading_calendar
        self.returns = numpy.zeros(len(self.calendar))
        self.benchmark_returns = numpy.zeros(len(self.calendar))

    def on_pre_settlement(self, event):
        from kelvane.utils.risk import Risk

        env = self.env
        today = env.trading_dt.date()
        index = int(self.calendar.searchsorted(today))
        self.returns[index] = env.portfolio.daily_returns
        benchmark = env.benchmark_portfolio
        self.benchmark_returns[index] = 0 if benchmark is None else benchmark.daily_returns
        days = (today - env.config.base.start_date).days + 1
        risk = Risk(self.returns[:index + 1], self.benchmark_returns[:index + 1], self.rate, days)
        self.last = [getattr(risk, name) for name in RISK_METRICS]

    def tear_down(self, code, exception=None):
        pass


RISK_METRICS = ("alpha", "beta", "sharpe", "sortino", "information_ratio", "annual_volatility",
                "max_drawdown", "annual_tracking_error", "annual_downside_risk")
RISK_ONLY = "bare with the daily risk calculation"


def run_case(job):
    """One run of a case: `job["case"]` is "bare", RISK_ONLY or a delivery mode of the mod."""
    import sweep

    if job["case"] == RISK_ONLY:
        return sweep.run_one(dict(job, mod=False), mods=[("daily_risk", DailyRisk())])
    return sweep.run_one(dict(job, mod=job["case"] != "bare"))


def numbers(text):
    return [int(v) for v in text.split(",") if v.strip()]


def warm_up(job):
    """Holds a worker for a moment so that the pool starts all of its processes, then runs."""
    time.sleep(1.0)
    return run_case(job)


def cpu_seconds(pid):
    """User and system CPU time so far of a process and its children (a service's workers)."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    children = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    return own + sum(cpu_seconds(int(child)) for child in children)


def timed_batch(pool, jobs, service=None):
    """(wall time, the service's busy share of a core meanwhile, outcomes)."""
    busy = cpu_seconds(service.pid) if service is not None else 0.0
    started = time.perf_counter()
    outcomes = list(pool.map(run_case, jobs))
    wall = time.perf_counter() - started
    if service is not None:
        busy = (cpu_seconds(service.pid) - busy) / wall
    failed = [o for o in outcomes if not o["ok"]]
    if failed:
        sys.exit(f"a run failed: {failed[0]['error']}")
    return wall, busy, outcomes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--parallel", type=numbers, default=[1, 2, 4, 8])
    parser.add_argument("--modes", default="inline",
                        help="delivery modes of the mod, comma-separated (default inline)")
    parser.add_argument("--runs-per-process", type=int, default=6)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--service-workers", type=int,
                        help="the feed service's worker processes (default: as the sweep "
                             "starts it for the largest number of runs at once)")
    parser.add_argument("--start", default="2019-01-02")
    parser.add_argument("--end", default="2021-12-31")
    args = parser.parse_args()
    modes = [m.strip() for m in args.modes.split(",") if m.strip()]
    sweep = load_sweep()
    template = (EXAMPLES / "strategy.py").read_text(encoding="utf-8")
    point = {"fast": 10, "slow": 30, "weight": 0.25}

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        folders = {mode: sweep.prepare_folder(tmp / mode, EXAMPLES / "bundle",
                                              None if mode == "inline" else mode)
                   for mode in modes}
        folders["bare"] = folders[RISK_ONLY] = sweep.prepare_folder(tmp / "bare",
                                                                    EXAMPLES / "bundle")
        workers = sweep.service_workers(max(args.parallel)) if args.service_workers is None \
            else args.service_workers
        url, service = sweep.start_or_find_service(folders[modes[0]] if modes else tmp, 0,
                                                   workers)
        base = {"start": args.start, "end": args.end, "bundle": str(EXAMPLES / "bundle"),
                "template": template, "point": point, "url": url}
        best = {}
        feeds_per_run = {}
        cases = ["bare", RISK_ONLY, *modes]
        try:
            check_modes(sweep, modes, tmp, base)
            sweep.one_thread_per_process()
            context = multiprocessing.get_context("spawn")
            for n in args.parallel:
                with concurrent.futures.ProcessPoolExecutor(n, mp_context=context) as pool:
                    # Every process started and through its imports before anything is timed.
                    warm = [dict(base, folder=str(folders["bare"]), case="bare")] * n
                    list(pool.map(warm_up, warm))
                    for _ in range(args.rounds):
                        for case in cases:
                            jobs = [dict(base, folder=str(folders[case]), case=case)
                                     ] * (n * args.runs_per_process)
                            wall, busy, outcomes = timed_batch(pool, jobs, service)
                            key = (n, case)
                            if key not in best or wall < best[key][0]:
                                best[key] = (wall, len(jobs), busy)
                            if case in modes:
                                feeds_per_run[case] = outcomes[0]
        finally:
            if service is not None:
                service.stop()

    report(best, feeds_per_run, modes, args, workers)


def report(best, feeds_per_run, modes, args, workers):
    def rate(n, case):
        wall, runs, _ = best[(n, case)]
        return 60 * runs / wall

    first = min(args.parallel)
    days = feeds_per_run and next(iter(feeds_per_run.values()))["days"]
    print(f"example strategy {args.start} to {args.end} ({days} trading days a run), "
          f"{args.runs_per_process} runs a process a case, best of {args.rounds} rounds, "
          f"{os.cpu_count()} cores, a feed service of {workers} worker process(es)")
    for n in args.parallel:
        walls = ", ".join(f"{case} {best[(n, case)][0]:.2f} s"
                          for case in ["bare", RISK_ONLY, *modes])
        busy = ", ".join(f"{best[(n, mode)][2]:.2f} of a core ({mode})" for mode in modes)
        print(f"  wall time of {n} x {args.runs_per_process} runs, {n} at once: {walls}; "
              f"feed service busy {busy} (all its processes)")
    for n in args.parallel:
        bare, risk_only = rate(n, "bare"), rate(n, RISK_ONLY)
        print(f"{n} runs bare: {bare:.1f} runs/min, efficiency "
              f"{bare / (n * rate(first, 'bare') / first):.2f}")
        print(f"{n} runs {RISK_ONLY}: {risk_only:.1f} runs/min, efficiency {risk_only / bare:.2f}")
        for mode in modes:
            print(f"{n} runs with the mod ({mode}): {rate(n, mode):.1f} runs/min, efficiency "
                  f"{rate(n, mode) / bare:.2f}; against the runs {RISK_ONLY} "
                  f"{rate(n, mode) / risk_only:.2f}")
    for mode in modes:
        scaling = ", ".join(
            f"{n}: bare {rate(n, 'bare') / (n * rate(first, 'bare') / first):.2f}"
            f" mod {rate(n, mode) / (n * rate(first, mode) / first):.2f}"
            for n in args.parallel)
        print(f"  scaling (runs/min against n x one run's), with the mod ({mode}): {scaling}")


if __name__ == "__main__":
    main()
