"""Command line of the stand-in host.

    python -m kelvane run -f examples/strategy.py -s 2019-01-02 -e 2019-12-31 \
        --stock-cash 100000 --future-cash 200000 -b KVIDX -d examples/bundle \
        --mod kelvane_mod_pro --set mod.kelvane_mod_pro.comment=nightly
    python -m kelvane generate-bundle /tmp/bundle --instruments 50 --days 2520 --seed 7
"""

import argparse
import datetime
import json
import sys

from kelvane.config import ConfigTree, default_config
from kelvane.data.synthetic import generate_bundle
from kelvane.run import run_backtest


def _value(text):
    """JSON for numbers, booleans, null and quoted texts; anything else stays text."""
    try:
        return json.loads(text)
    except ValueError:
        return text


def _assign(config, dotted, value):
    node = config
    parts = dotted.split(".")
    for part in parts[:-1]:
        if part not in node:
            node[part] = ConfigTree()
        node = node[part]
        if not isinstance(node, ConfigTree):
            raise SystemExit(f"--set {dotted}: {part} is not a section")
    node[parts[-1]] = value


def _build_parser():
    parser = argparse.ArgumentParser(prog="python -m kelvane", description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)

    run = sub.add_parser("run", help="run a backtest")
    run.add_argument("-f", "--strategy-file", required=True)
    run.add_argument("-s", "--start-date", type=datetime.date.fromisoformat)
    run.add_argument("-e", "--end-date", type=datetime.date.fromisoformat)
    run.add_argument("-d", "--data-bundle-path")
    run.add_argument("-b", "--benchmark")
    run.add_argument("--stock-cash", type=float, help="starting cash of the STOCK account")
    run.add_argument("--future-cash", type=float, help="starting cash of a FUTURE account")
    run.add_argument("--mod", action="append", default=[], metavar="MODULE",
                     help="load a mod from MODULE.load_mod() (repeatable)")
    run.add_argument("--profile", action="store_true", help="line-profile the strategy")
    run.add_argument("--risk-free-rate", type=float, default=0.0, help="annual rate")
    run.add_argument("--log-level", default="INFO", help="DEBUG, INFO, WARNING, ERROR or NONE")
    run.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                     help="set a configuration value, e.g. mod.sys_simulation.slippage=0.001")

    gen = sub.add_parser("generate-bundle", help="write a synthetic market data bundle")
    gen.add_argument("path")
    gen.add_argument("--instruments", type=int, default=8)
    gen.add_argument("--days", type=int, default=783)
    gen.add_argument("--futures", type=int, default=1)
    gen.add_argument("--start", type=datetime.date.fromisoformat, default=datetime.date(2019, 1, 1))
    gen.add_argument("--seed", type=int, default=20190101)
    return parser


def main(argv=None):
    args = _build_parser().parse_args(argv)
    if args.command == "generate-bundle":
        generate_bundle(args.path, n_instruments=args.instruments, n_days=args.days,
                        n_futures=args.futures, start=args.start, seed=args.seed)
        print(args.path)
        return 0

    base = {}
    if args.start_date:
        base["start_date"] = args.start_date
    if args.end_date:
        base["end_date"] = args.end_date
    if args.data_bundle_path:
        base["data_bundle_path"] = args.data_bundle_path
    if args.benchmark:
        base["benchmark"] = args.benchmark
    # The STOCK account is always there (100000 unless given); a FUTURE account only on request.
    base["accounts"] = {"STOCK": 100000 if args.stock_cash is None else args.stock_cash}
    if args.future_cash is not None:
        base["accounts"]["FUTURE"] = args.future_cash
    config = default_config(base=base, extra={"enable_profiler": args.profile})
    for item in args.set:
        key, sep, value = item.partition("=")
        if not sep or not key:
            raise SystemExit(f"--set expects KEY=VALUE, got {item!r}")
        _assign(config, key, _value(value))
    result = run_backtest(config, mods=args.mod, strategy_file=args.strategy_file,
                          log_level=args.log_level, risk_free_rate=args.risk_free_rate)
    print(result.summary())
    return result.code


if __name__ == "__main__":
    sys.exit(main())
