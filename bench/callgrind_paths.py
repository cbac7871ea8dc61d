"""Instructions per call of the mod's hot paths, counted by callgrind.

    bash bench/callgrind_paths.sh            # every path, each run twice under callgrind

One path per process: `python bench/callgrind_paths.py PATH COUNT` sets the path up, calls it a
few times to warm it, then COUNT more times. The shell script runs each path with COUNT 0 and with
COUNT N under callgrind and prints (instructions at N - instructions at 0) / N: the set-up and
the interpreter's start cancel out, what is left is the path's own cost (the interpreter's share
of the call included). Paths:
  write       FeedWriter.write of one trade feed, below the flush threshold (no POST)
  trade       Feeder._on_trade of one trade event, into a writer double that discards it
  log         one logger.info line through the mod's log handler into the feeder
  settlement  Feeder._on_pre_settlement on day 10 (50 positions, 2 accounts, 3 plots, a
              benchmark; the risk calculator replaced by a trivial one)
"""

import datetime
import gc
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import bench_feeder  # noqa: E402  (its fixtures: the same objects as the timed bench)
import logbook  # noqa: E402

import kelvane.utils.risk  # noqa: E402
from kelvane.const import POSITION_EFFECT, SIDE  # noqa: E402
from kelvane.environment import Environment  # noqa: E402
from kelvane.events import EVENT, Event  # noqa: E402
from kelvane.model import Trade  # noqa: E402

from kelvane_mod_pro.feeder.feeder import Feeder  # noqa: E402
from kelvane_mod_pro.feeder.feedpost import FeedWriter  # noqa: E402
from kelvane_mod_pro.feeder.logtap import LogHandler  # noqa: E402

WARM = 200


def write_path():
    w = FeedWriter("http://127.0.0.1:9/unused")
    w.last_flush_time = time.time() + 3600
    arr = [[1, 2, "2024-01-02 15:00:00", "600000.XSHG", 10_000, "BUY", "OPEN", "exec-0", 5.0,
            100, 10.25, None, 0.0]]
    queue = w.feeds_queue["trade_feeds"]

    def call():
        if w.cnt == 99:  # stays below the flush threshold: a write that only queues
            w.cnt = 0
            queue.clear()
        w.write("trade_feeds", arr)
    return call


def trade_path():
    env = bench_feeder.make_env(datetime.date(2024, 1, 2), datetime.date(2024, 1, 31))
    feeder = Feeder(bench_feeder.RunEnv(env))
    trade = Trade(order_book_id="000001.XSHE", order_id=17, side=SIDE.BUY,
                  position_effect=POSITION_EFFECT.OPEN, exec_id=33, transaction_cost=5.1,
                  last_quantity=100.0, last_price=10.5, commission=5.0, tax=0.1)
    event = Event(EVENT.TRADE, trade=trade)
    on_trade = feeder._on_trade
    return lambda: on_trade(event)


def log_path():
    env = bench_feeder.make_env(datetime.date(2024, 1, 2), datetime.date(2024, 1, 31))
    Environment.set_instance(env)
    feeder = Feeder(bench_feeder.RunEnv(env))
    logger = logbook.Logger("bench")
    logger.handlers[:] = [LogHandler(feeder.send_log, bubble=False)]
    return lambda: logger.info("day 12, line 3")


def settlement_path():
    kelvane.utils.risk.Risk = bench_feeder.TrivialRisk
    env, _runenv, feeder, dates = bench_feeder.settlement_env(30)
    bench_feeder.at_day(env, dates, 10)
    settle = feeder._on_pre_settlement
    return lambda: settle(None)


PATHS = {"write": write_path, "trade": trade_path, "log": log_path,
         "settlement": settlement_path}


def main():
    name, count = sys.argv[1], int(sys.argv[2])
    call = PATHS[name]()
    for _ in range(WARM):
        call()
    gc.collect()
    gc.disable()  # a collection falls where it will: it would make the two runs' counts differ
    for _ in range(count):
        call()


if __name__ == "__main__":
    main()
