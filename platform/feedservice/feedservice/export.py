"""Stored feeds as CSV files: one per feed kind, the field names as header."""

import csv
import os
import pathlib

from .layouts import FIELDS
from .store import FeedStore


def export(db_path, out_dir, backtest_id=None):
    """Writes {kind}.csv into out_dir (created) for each of the seven kinds, with the feeds of
    backtest_id or of every backtest, in the order received; returns [(path, feeds), ...].

    An empty field is NULL; floats are written as Python writes them (nan, inf).
    """
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    written = []
    with FeedStore(db_path) as store:
        for kind, names in FIELDS.items():
            path = out / f"{kind}.csv"
            rows = store.feeds(kind, backtest_id)
            partial = path.with_name(f".{path.name}.{os.getpid()}.tmp")
            try:
                with open(partial, "w", newline="", encoding="utf-8",
                          errors="backslashreplace") as f:
                    writer = csv.writer(f)
                    writer.writerow(names)
                    writer.writerows(rows)
                os.replace(partial, path)
            finally:
                partial.unlink(missing_ok=True)
            written.append((path, len(rows)))
    return written
