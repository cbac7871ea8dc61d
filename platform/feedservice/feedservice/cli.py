"""The feed service's command line: serving (the default), export and report."""

import argparse
import sys

from . import server
from .store import DATABASE_ERRORS


def _export(argv):
    from .export import export

    parser = argparse.ArgumentParser(
        prog="python -m feedservice export",
        description="Writes the stored feeds as one CSV file per feed kind, field names as header.")
    parser.add_argument("--db", required=True, help="the feed service's SQLite file")
    parser.add_argument("--backtest-id", type=int, help="only the feeds of this backtest")
    parser.add_argument("--out", required=True, help="folder for the CSV files (created)")
    args = parser.parse_args(argv)
    for path, count in export(args.db, args.out, args.backtest_id):
        print(f"{path}: {count} feeds")
    return 0


def _report(argv):
    from .report import write_report

    parser = argparse.ArgumentParser(
        prog="python -m feedservice report",
        description="Draws one backtest's equity, drawdown, daily risk metrics and positions.")
    parser.add_argument("--db", required=True, help="the feed service's SQLite file")
    parser.add_argument("--backtest-id", type=int, required=True)
    parser.add_argument("--out", required=True, help="the PNG file to write")
    args = parser.parse_args(argv)
    print(write_report(args.db, args.backtest_id, args.out))
    return 0


_COMMANDS = {"export": _export, "report": _report}


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] in _COMMANDS:
        command = argv[0]
        try:
            return _COMMANDS[command](argv[1:])
        except (OSError, *DATABASE_ERRORS, LookupError, ValueError, ImportError) as exc:
            print(f"feedservice {command}: {exc}", file=sys.stderr)
            return 1
    return server.main(argv)
