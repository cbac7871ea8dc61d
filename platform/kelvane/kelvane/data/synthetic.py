"""Deterministic synthetic market data: geometric Brownian motion on weekday trading dates.

    bundle = generate(n_instruments=50, n_days=2520, seed=7)
    write_bundle(bundle, "/tmp/bundle")

Stocks move with a market index (a one-factor model with per-stock beta) plus their own noise;
futures follow the index with leverage; the index itself is included as the benchmark. The same
arguments always give the same prices.
"""

import datetime

import numpy as np

from kelvane.const import INSTRUMENT_TYPE
from kelvane.data import DEFAULT_MARGIN_RATE, Bundle, Instrument, write_bundle

BENCHMARK_ID = "KVIDX"


def weekdays(start, count):
    """The first `count` weekdays on or after `start`, as datetime64[D]."""
    start = np.datetime64(start, "D")
    span = np.arange(start, start + np.timedelta64(count * 7 // 5 + 7, "D"))
    span = span[(span.astype(np.int64) + 3) % 7 < 5]
    return span[:count]


def stock_ids(n):
    return [f"STK{k:03d}" for k in range(1, n + 1)]


def future_ids(n):
    return [f"FUT{k:02d}.FUT" for k in range(1, n + 1)]


def generate(n_instruments=8, n_days=783, start=datetime.date(2019, 1, 1), seed=20190101,
             n_futures=1, benchmark=True):
    """A Bundle with `n_instruments` columns over `n_days` weekdays from `start`.

    Of the columns, `n_futures` are futures (ids "FUTnn.FUT") and, with `benchmark`, one is the
    index "KVIDX"; the rest are stocks ("STKnnn").
    """
    n_index = 1 if benchmark else 0
    n_stocks = n_instruments - n_futures - n_index
    if n_stocks < 0 or n_futures < 0 or n_days < 1:
        raise ValueError("need n_days >= 1 and n_instruments >= n_futures + (1 if benchmark)")
    rng = np.random.default_rng(seed)
    dt = 1.0 / 252.0
    dates = weekdays(start, n_days)

    market = rng.normal(0.06 * dt, 0.18 * np.sqrt(dt), size=n_days)
    market[0] = 0.0

    beta = rng.uniform(0.6, 1.4, size=n_stocks)
    drift = rng.uniform(-0.04, 0.16, size=n_stocks)
    idio = rng.uniform(0.12, 0.35, size=n_stocks)
    stock_noise = rng.normal(0.0, 1.0, size=(n_days, n_stocks)) * (idio * np.sqrt(dt))
    stock_log = market[:, None] * beta + (drift - 0.5 * idio**2) * dt + stock_noise
    stock_log[0] = 0.0
    stock_close = rng.uniform(5.0, 80.0, size=n_stocks) * np.exp(np.cumsum(stock_log, axis=0))

    fut_noise = rng.normal(0.0, 0.05 * np.sqrt(dt), size=(n_days, n_futures))
    fut_log = market[:, None] + fut_noise
    fut_log[0] = 0.0
    fut_close = rng.uniform(2500.0, 4500.0, size=n_futures) * np.exp(np.cumsum(fut_log, axis=0))

    columns = [stock_close, fut_close]
    ids = stock_ids(n_stocks) + future_ids(n_futures)
    instruments = {i: Instrument(i, INSTRUMENT_TYPE.CS) for i in stock_ids(n_stocks)}
    instruments.update(
        {i: Instrument(i, INSTRUMENT_TYPE.FUTURE, 10.0, DEFAULT_MARGIN_RATE)
         for i in future_ids(n_futures)}
    )
    if benchmark:
        columns.append((3000.0 * np.exp(np.cumsum(market)))[:, None])
        ids.append(BENCHMARK_ID)
        instruments[BENCHMARK_ID] = Instrument(BENCHMARK_ID, INSTRUMENT_TYPE.INDX)
    close = np.round(np.hstack(columns), 4)
    return Bundle(dates, ids, close, instruments)


def generate_bundle(path, **kwargs):
    """generate(**kwargs) written to the folder `path`; returns the path."""
    return write_bundle(generate(**kwargs), path)
