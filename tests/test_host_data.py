"""Market data bundles: reading, writing and the synthetic generator."""

import datetime

import numpy as np
import pytest

from kelvane.const import INSTRUMENT_TYPE
from kelvane.data import load_bundle, write_bundle
from kelvane.data.synthetic import BENCHMARK_ID, generate, weekdays


def test_written_bundle_reads_back_the_same(tmp_path):
    bundle = generate(n_instruments=5, n_days=30, n_futures=1, seed=3)
    bundle.close[4, 1] = np.nan  # a day without price
    back = load_bundle(write_bundle(bundle, tmp_path / "b"))
    assert back.order_book_ids == bundle.order_book_ids
    assert np.array_equal(back.dates, bundle.dates)
    np.testing.assert_allclose(back.close, bundle.close, rtol=0, atol=5e-5, equal_nan=True)
    kinds = {i: back.instruments[i].type for i in back.order_book_ids}
    assert kinds == {"STK001": INSTRUMENT_TYPE.CS, "STK002": INSTRUMENT_TYPE.CS,
                     "STK003": INSTRUMENT_TYPE.CS, "FUT01.FUT": INSTRUMENT_TYPE.FUTURE,
                     BENCHMARK_ID: INSTRUMENT_TYPE.INDX}
    assert back.instruments["FUT01.FUT"].contract_multiplier == 10


def test_generator_is_deterministic_and_seeded():
    a = generate(n_instruments=50, n_days=2520, seed=7)
    b = generate(n_instruments=50, n_days=2520, seed=7)
    assert np.array_equal(a.close, b.close) and a.close.shape == (2520, 50)
    assert not np.array_equal(a.close, generate(n_instruments=50, n_days=2520, seed=8).close)
    assert bool(np.all(a.close > 0))
    days = a.dates.tolist()
    assert all(d.weekday() < 5 for d in days) and days == sorted(set(days))


def test_weekdays():
    assert weekdays(datetime.date(2020, 1, 3), 3).tolist() == [
        datetime.date(2020, 1, 3), datetime.date(2020, 1, 6), datetime.date(2020, 1, 7)]


def test_ids_without_a_table_are_guessed(tmp_path):
    (tmp_path / "prices.csv").write_text("date,A,B.FUT\n2020-01-06,1,2\n")
    bundle = load_bundle(tmp_path)
    assert bundle.instruments["A"].type is INSTRUMENT_TYPE.CS
    assert bundle.instruments["B.FUT"].type is INSTRUMENT_TYPE.FUTURE


@pytest.mark.parametrize("text, message", [
    ("when,A\n2020-01-06,1\n", "line 1"),
    ("date,A\n2020-01-06,1,2\n", "line 2"),
    ("date,A\n2020-01-06,1\n2020-13-07,1\n", "line 3"),
    ("date,A\n2020-01-06,x\n", "line 2"),
    ("date,A\n2020-01-07,1\n2020-01-06,1\n", "ascending"),
    ("date,A,A\n2020-01-06,1,2\n", "duplicate"),
])
def test_malformed_prices_name_the_problem(tmp_path, text, message):
    (tmp_path / "prices.csv").write_text(text)
    with pytest.raises(ValueError, match=message):
        load_bundle(tmp_path)


def test_missing_folder_or_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_bundle(tmp_path / "nope")
    with pytest.raises(FileNotFoundError):
        load_bundle(tmp_path)
