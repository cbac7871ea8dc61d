"""Risk metrics on series whose values are worked out by hand."""

import math
import statistics

import numpy as np
import pytest

from kelvane.utils.risk import Risk

pytestmark = pytest.mark.filterwarnings("error")  # no NumPy warning may leak

METRICS = ["alpha", "beta", "sharpe", "sortino", "information_ratio", "annual_volatility",
           "max_drawdown", "annual_tracking_error", "annual_downside_risk"]
Y = math.sqrt(252)


def test_known_series_without_risk_free_rate():
    r = [0.01, -0.02, 0.03, -0.01]
    b = [0.0, 0.01, -0.01, 0.02]
    risk = Risk(r, b, 0.0, 4)
    sd = statistics.stdev(r)
    assert risk.annual_volatility == pytest.approx(sd * Y)
    assert risk.sharpe == pytest.approx(0.0025 / sd * Y)
    # below zero: -0.02 and -0.01 over four days
    assert risk.annual_downside_risk == pytest.approx(math.sqrt((0.0004 + 0.0001) / 4) * Y)
    assert risk.sortino == pytest.approx(0.0025 * 252 / (math.sqrt(0.000125) * Y))
    beta = statistics.covariance(r, b) / statistics.variance(b)
    assert risk.beta == pytest.approx(beta)
    assert risk.alpha == pytest.approx((0.0025 - beta * 0.005) * 252)
    active = [x - y for x, y in zip(r, b)]
    assert risk.annual_tracking_error == pytest.approx(statistics.stdev(active) * Y)
    assert risk.information_ratio == pytest.approx(
        statistics.mean(active) / statistics.stdev(active) * Y)
    # net value 1.01, 0.9898, 1.019494, 1.00929906: the fall from 1.01 to 0.9898 is the largest
    assert risk.max_drawdown == pytest.approx(0.02)


def test_risk_free_rate_is_annual_and_shifts_excess_returns():
    r = [0.002, -0.001, 0.003]
    b = [0.001, 0.0, 0.002]
    f = 0.0252 / 252
    risk = Risk(r, b, 0.0252, 3)
    e = [x - f for x in r]
    assert risk.sharpe == pytest.approx(statistics.mean(e) / statistics.stdev(e) * Y)
    assert risk.annual_volatility == pytest.approx(statistics.stdev(r) * Y)
    beta = statistics.covariance(r, b) / statistics.variance(b)
    assert risk.alpha == pytest.approx((statistics.mean(e) - beta * (statistics.mean(b) - f)) * 252)


def test_strategy_equal_to_benchmark():
    r = [0.01, -0.005, 0.02]
    risk = Risk(r, r, 0.0, 3)
    assert risk.beta == pytest.approx(1.0) and risk.alpha == pytest.approx(0.0, abs=1e-12)
    assert risk.annual_tracking_error == 0.0 and math.isnan(risk.information_ratio)


def test_doubled_benchmark_gives_half_beta():
    b = np.array([0.01, -0.02, 0.015, 0.0])
    assert Risk(b / 2, b, 0.0, 4).beta == pytest.approx(0.5)


@pytest.mark.parametrize("r, expected", [
    ([0.1, -0.5, 0.2], 0.5),         # 1.1 -> 0.55, later 0.66
    ([0.01, 0.02], 0.0),             # never falls
    ([-0.1, -0.1], 0.19),            # falls from the start value 1
    ([-0.25], 0.25),                 # one value is enough
])
def test_max_drawdown_is_a_positive_fraction(r, expected):
    assert Risk(r, [0.0] * len(r), 0.0, len(r)).max_drawdown == pytest.approx(expected)


def _nan(risk):
    return sorted(m for m in METRICS if math.isnan(getattr(risk, m)))


def test_one_value_leaves_only_the_drawdown_defined():
    risk = Risk([0.01], [0.02], 0.03, 1)
    assert _nan(risk) == sorted(set(METRICS) - {"max_drawdown"})
    assert risk.max_drawdown == 0.0


def test_no_values():
    assert _nan(Risk([], [], 0.0, 1)) == sorted(METRICS)


def test_benchmark_without_variance_gives_nan_beta_and_alpha_only():
    risk = Risk([0.01, -0.02, 0.005], [0.0, 0.0, 0.0], 0.0, 3)
    assert _nan(risk) == ["alpha", "beta"]


def test_constant_returns_have_no_sharpe_and_no_downside():
    risk = Risk([0.001] * 5, [0.0] * 5, 0.0, 5)
    assert risk.annual_volatility == 0.0
    assert math.isnan(risk.sharpe) and risk.annual_downside_risk == 0.0 and math.isnan(risk.sortino)


def test_nan_in_the_series_makes_metrics_nan_without_warnings():
    risk = Risk([0.01, float("nan"), 0.02], [0.0, 0.01, 0.02], 0.0, 3)
    assert _nan(risk) == sorted(METRICS)


def test_mismatched_lengths_are_refused():
    with pytest.raises(ValueError, match="length"):
        Risk([0.01, 0.02], [0.0], 0.0, 2)


def test_all_metrics_are_python_floats():
    risk = Risk(np.array([0.01, -0.02, 0.03]), np.array([0.0, 0.01, -0.01]), 0.0, 3)
    assert all(type(getattr(risk, m)) is float for m in METRICS)
