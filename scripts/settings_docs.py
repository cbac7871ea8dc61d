"""Writes what is made from the mod's settings table into the files that show it: the README's
settings table and examples/zentor.yml (tests/test_settings_table.py holds them to the table).

    scripts/dev.sh python scripts/settings_docs.py           # rewrite both
    scripts/dev.sh python scripts/settings_docs.py --check   # exit 1 when either is behind
"""

import pathlib
import re
import sys

from kelvane_mod_pro import _settings

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
EXAMPLE = ROOT / "examples" / "zentor.yml"

EXAMPLE_HEADER = """\
# Settings of the kelvane_mod_pro mod, read from ~/.zentor/zentor.yml.
# Copy this file there and fill in real values; paths may be absolute or relative to the folder
# from which the backtest is started. A commented-out key shows its default.
"""
EXAMPLE_VALUES = {"bundle_path": '"examples/bundle"', "sqlite_path": '"var/zentor/runs.sqlite3"',
                  "pid_path": '"var/zentor/pids"'}

# The README's settings table: from its header row to the first line that is not a table row.
_TABLE = re.compile(r"^\| key \| type \|.*?(?=^(?!\|))", re.M | re.S)


def readme_text(current: str) -> str:
    if not _TABLE.search(current):
        raise SystemExit("README.md has no settings table (a row beginning '| key | type |')")
    return _TABLE.sub(lambda _: _settings.markdown_table(), current, count=1)


def example_text() -> str:
    return _settings.template(EXAMPLE_VALUES, EXAMPLE_HEADER)


def main(argv):
    wanted = {README: readme_text(README.read_text(encoding="utf-8")), EXAMPLE: example_text()}
    behind = [path for path, text in wanted.items() if path.read_text(encoding="utf-8") != text]
    if "--check" in argv:
        for path in behind:
            print(f"{path.relative_to(ROOT)} is behind the settings table")
        return 1 if behind else 0
    for path in behind:
        path.write_text(wanted[path], encoding="utf-8")
        print(f"wrote {path.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
