"""A long run through the feeder, the log handler and the feed writer, posting to the stand-in
feed service, printing the resident memory at intervals: it should stay flat after warm-up.

    scripts/dev.sh python bench/soak_run.py [--trades 200000] [--settlements 50000]
                                            [--logs 200000] [--real-risk]

Settlements cycle over a 4000-day calendar. The host's risk calculator is replaced by a trivial
one unless --real-risk is given, so that the figures are the mod's own."""

import argparse
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "fuzz"))

import logbook  # noqa: E402

import fuzzkit  # noqa: E402
import kelvane.utils.risk  # noqa: E402
from feedservice.testing import start_service  # noqa: E402
from kelvane.events import EVENT, Event  # noqa: E402

from kelvane_mod_pro.feeder.feeder import Feeder  # noqa: E402
from kelvane_mod_pro.feeder.feedpost import FeedWriter  # noqa: E402
from kelvane_mod_pro.feeder.logtap import LogHandler  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2 ** 20


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trades", type=int, default=200_000)
    parser.add_argument("--settlements", type=int, default=50_000)
    parser.add_argument("--logs", type=int, default=200_000)
    parser.add_argument("--real-risk", action="store_true")
    parser.add_argument("--points", type=int, default=20, help="memory samples to print")
    args = parser.parse_args()
    if not args.real_risk:
        kelvane.utils.risk.Risk = fuzzkit.TrivialRisk

    with (tempfile.TemporaryDirectory() as tmp,
          start_service(pathlib.Path(tmp) / "feeds.sqlite3") as service):
        env = fuzzkit.host_env(days=4000)
        calendar = env.config.base.trading_calendar
        writer = FeedWriter(service.url)
        feeder = Feeder(fuzzkit.RunEnv(env, writer))
        feeder._on_post_system_init(Event(EVENT.POST_SYSTEM_INIT))
        logger = logbook.Logger("soak")
        logger.handlers.append(LogHandler(feeder.send_log, bubble=False))
        trade_event = Event(EVENT.TRADE, trade=fuzzkit.trade())
        settle_event = Event(EVENT.PRE_SETTLEMENT)

        steps = max(args.trades, args.logs, args.settlements)
        every = max(1, steps // args.points)
        started = time.perf_counter()
        samples = []
        trades = logs = settlements = 0
        print(f"{'step':>8} {'trades':>8} {'logs':>8} {'settle':>8} {'RSS MiB':>8} {'s':>7}")
        for i in range(steps):
            if trades < args.trades and i * args.trades // steps == trades:
                trade_event.trade.exec_id = i
                feeder._on_trade(trade_event)
                trades += 1
            if logs < args.logs and i * args.logs // steps == logs:
                logger.info("soak line %d with some text ✓", i)
                logs += 1
            if settlements < args.settlements and i * args.settlements // steps == settlements:
                fuzzkit.set_day(env, calendar[settlements % len(calendar)])
                feeder._on_pre_settlement(settle_event)
                settlements += 1
            if i % every == 0 or i == steps - 1:
                samples.append(rss_mib())
                print(f"{i:>8} {trades:>8} {logs:>8} {settlements:>8} {samples[-1]:>8.1f} "
                      f"{time.perf_counter() - started:>7.1f}", flush=True)
        writer.flush()
        elapsed = time.perf_counter() - started
        counts = service.counts()

    warm = samples[len(samples) // 4:]  # after the first quarter
    print(f"\n{trades} trades, {logs} log lines, {settlements} settlements in {elapsed:.1f} s")
    print(f"resident memory after warm-up: min {min(warm):.1f} MiB, max {max(warm):.1f} MiB, "
          f"growth {warm[-1] - warm[0]:+.1f} MiB ({(warm[-1] - warm[0]) / warm[0]:+.1%})")
    expected = {"trade_feeds": trades, "log_feeds": logs, "risk_feeds": settlements,
                "portfolio_feeds": 2 * settlements, "position_feeds": 2 * settlements,
                "account_feeds": 2 * settlements}
    print("feeds sent vs received: "
          + ", ".join(f"{k} {v}/{counts[k]}" for k, v in expected.items())
          + f", plot_feeds -/{counts['plot_feeds']}")
    lost = {k: v - counts[k] for k, v in expected.items() if counts[k] != v}
    print("all received" if not lost else f"MISMATCH: {lost}")


if __name__ == "__main__":
    main()
