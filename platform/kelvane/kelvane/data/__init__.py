"""Market data: daily close prices read from a bundle folder.

A bundle folder holds:

- `prices.csv` (required): a header `date,<id>,<id>,...`, then one row per trading date in
  ascending order, `YYYY-MM-DD` followed by each instrument's close price; an empty cell means no
  price that day (the instrument cannot be traded and keeps its last price for valuation).
- `instruments.csv` (optional): `order_book_id,type,contract_multiplier,margin_rate`, type one of
  CS (stock), FUTURE, INDX (index, not tradable). Without this file (or for an id it does not
  list) an id ending in ".FUT" is a future with multiplier 1 and margin rate 0.1, any other a stock.
"""

import csv
import datetime
import os

import numpy as np

from kelvane.const import INSTRUMENT_TYPE

PRICES_FILE = "prices.csv"
INSTRUMENTS_FILE = "instruments.csv"
DEFAULT_MARGIN_RATE = 0.1


class Instrument:
    __slots__ = ("order_book_id", "type", "contract_multiplier", "margin_rate")

    def __init__(self, order_book_id, type=INSTRUMENT_TYPE.CS, contract_multiplier=1.0,
                 margin_rate=1.0):
        self.order_book_id = order_book_id
        self.type = type
        self.contract_multiplier = float(contract_multiplier)
        self.margin_rate = float(margin_rate)

    @classmethod
    def guess(cls, order_book_id):
        if order_book_id.endswith(".FUT"):
            return cls(order_book_id, INSTRUMENT_TYPE.FUTURE, 1.0, DEFAULT_MARGIN_RATE)
        return cls(order_book_id)

    def __repr__(self):
        return (f"Instrument({self.order_book_id!r}, {self.type}, "
                f"multiplier={self.contract_multiplier}, margin_rate={self.margin_rate})")


class Bundle:
    """Close prices of N instruments over D dates: `dates` (datetime64[D], D), `order_book_ids`
    (N texts), `close` (float64, D x N, NaN where there is no price), `instruments` (id ->
    Instrument)."""

    def __init__(self, dates, order_book_ids, close, instruments=None):
        self.dates = np.asarray(dates, dtype="datetime64[D]")
        self.order_book_ids = [str(i) for i in order_book_ids]
        self.close = np.asarray(close, dtype=np.float64)
        if self.close.shape != (self.dates.size, len(self.order_book_ids)):
            raise ValueError(
                f"close prices have shape {self.close.shape}, expected "
                f"({self.dates.size}, {len(self.order_book_ids)})"
            )
        if len(set(self.order_book_ids)) != len(self.order_book_ids):
            raise ValueError("duplicate instrument ids in the bundle")
        if self.dates.size > 1 and not bool(np.all(self.dates[1:] > self.dates[:-1])):
            raise ValueError("bundle dates must be strictly ascending")
        instruments = dict(instruments or {})
        self.instruments = {
            i: instruments.get(i) or Instrument.guess(i) for i in self.order_book_ids
        }
        self.index = {i: k for k, i in enumerate(self.order_book_ids)}

    def __repr__(self):
        span = f"{self.dates[0]} .. {self.dates[-1]}" if self.dates.size else "empty"
        return f"Bundle({len(self.order_book_ids)} instruments, {self.dates.size} dates, {span})"


def load_bundle(path):
    """Reads the bundle folder at `path`. Missing folder or file: FileNotFoundError; a malformed
    file: ValueError naming the file and line."""
    path = os.fspath(path)
    prices = os.path.join(path, PRICES_FILE)
    if not os.path.isdir(path):
        raise FileNotFoundError(2, "market data bundle folder not found", path)
    if not os.path.isfile(prices):
        raise FileNotFoundError(2, "market data bundle has no prices.csv", prices)
    with open(prices, newline="", encoding="utf-8") as f:
        rows = csv.reader(f)
        header = next(rows, None)
        if not header or header[0].strip() != "date" or len(header) < 2:
            raise ValueError(f"{prices}: line 1: expected a header 'date,<id>,...'")
        ids = [h.strip() for h in header[1:]]
        dates, values = [], []
        for line, row in enumerate(rows, start=2):
            if not row:
                continue
            if len(row) != len(header):
                raise ValueError(f"{prices}: line {line}: {len(row)} fields, "
                                 f"expected {len(header)}")
            try:
                dates.append(datetime.date.fromisoformat(row[0].strip()))
                values.append([float(v) if v.strip() else np.nan for v in row[1:]])
            except ValueError as exc:
                raise ValueError(f"{prices}: line {line}: {exc}") from None
    close = np.array(values, dtype=np.float64).reshape(len(dates), len(ids))
    instruments = {}
    table = os.path.join(path, INSTRUMENTS_FILE)
    if os.path.isfile(table):
        with open(table, newline="", encoding="utf-8") as f:
            for line, row in enumerate(csv.DictReader(f), start=2):
                try:
                    oid = row["order_book_id"].strip()
                    kind = INSTRUMENT_TYPE[row.get("type", "CS").strip()]
                    default_margin = DEFAULT_MARGIN_RATE if kind is INSTRUMENT_TYPE.FUTURE else 1.0
                    instruments[oid] = Instrument(
                        oid, kind, float(row.get("contract_multiplier") or 1.0),
                        float(row.get("margin_rate") or default_margin),
                    )
                except (KeyError, ValueError, AttributeError) as exc:
                    raise ValueError(f"{table}: line {line}: bad instrument row: {exc!r}") from None
    try:
        return Bundle(dates, ids, close, instruments)
    except ValueError as exc:
        raise ValueError(f"{prices}: {exc}") from None


def write_bundle(bundle, path, decimals=4):
    """Writes `bundle` as a bundle folder at `path` (created when missing)."""
    path = os.fspath(path)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, PRICES_FILE), "w", newline="", encoding="utf-8") as f:
        f.write("date," + ",".join(bundle.order_book_ids) + "\n")
        fmt = f"{{:.{decimals}f}}"
        for day, row in zip(bundle.dates.tolist(), bundle.close.tolist()):
            f.write(day.isoformat() + "," +
                    ",".join("" if v != v else fmt.format(v) for v in row) + "\n")
    with open(os.path.join(path, INSTRUMENTS_FILE), "w", newline="", encoding="utf-8") as f:
        f.write("order_book_id,type,contract_multiplier,margin_rate\n")
        for oid in bundle.order_book_ids:
            ins = bundle.instruments[oid]
            f.write(f"{oid},{ins.type},{ins.contract_multiplier:g},{ins.margin_rate:g}\n")
    return path


class DataProxy:
    """The run's view of market data."""

    def __init__(self, bundle=None, risk_free_rate=0.0):
        self.bundle = bundle
        self.risk_free_rate = float(risk_free_rate)

    def get_risk_free_rate(self, start_date, end_date):
        """Annual risk-free rate for the period (a constant in this host)."""
        return self.risk_free_rate

    def instruments(self):
        return dict(self.bundle.instruments) if self.bundle is not None else {}
