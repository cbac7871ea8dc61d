"""Risk metrics over a series of daily returns.

Definitions (r: strategy daily returns, b: benchmark daily returns, n values each):
- daily risk-free rate f = risk_free_rate / 252 (the rate is annual); excess returns e = r - f;
  active returns a = r - b.
- annual_volatility = std(r) * sqrt(252), sample standard deviation (ddof 1).
- sharpe = mean(e) / std(e) * sqrt(252).
- annual_downside_risk = sqrt(mean(min(e, 0)^2)) * sqrt(252): semi-deviation below the risk-free
  rate, over all n days.
- sortino = mean(e) * 252 / annual_downside_risk.
- beta = cov(r, b) / var(b) (ddof 1); NaN when b has no variance.
- alpha = (mean(e) - beta * mean(b - f)) * 252: the annualised intercept of the regression of
  excess strategy returns on excess benchmark returns.
- annual_tracking_error = std(a) * sqrt(252); information_ratio = mean(a) / std(a) * sqrt(252).
- max_drawdown = largest fall of the net value curve prod(1 + r) from its running peak (the curve
  starts at 1), as a positive fraction: 0.25 means a loss of 25% from a peak; 0.0 for a curve that
  never falls. Defined from one value on.
- total_returns / annualized_returns (and the benchmark's): compounded return, annualised over
  `days` calendar days as (1 + total) ** (365 / days) - 1.

Every metric is NaN where it is undefined: fewer than two values (one for the drawdown and the
returns), a zero denominator (no variance, no downside), or NaN inputs.
"""

import math

import numpy as np

TRADING_DAYS_A_YEAR = 252
_SQRT_YEAR = math.sqrt(TRADING_DAYS_A_YEAR)
_NAN = float("nan")


def _std(x):
    """Sample standard deviation; exactly 0.0 for a constant series (rounding would leave a
    tiny non-zero value that turns a ratio into a huge number instead of NaN)."""
    if x.size < 2:
        return _NAN
    if x[0] == x[-1] and bool(np.all(x == x[0])):
        return 0.0
    return float(np.std(x, ddof=1))


def _ratio(num, den):
    if math.isnan(num) or math.isnan(den) or den == 0.0:
        return _NAN
    return num / den


class Risk:
    __slots__ = (
        "alpha", "beta", "sharpe", "sortino", "information_ratio", "annual_volatility",
        "max_drawdown", "annual_tracking_error", "annual_downside_risk", "total_returns",
        "annualized_returns", "benchmark_total_returns", "benchmark_annualized_returns",
    )

    def __init__(self, daily_returns, benchmark_daily_returns, risk_free_rate, days):
        r = np.asarray(daily_returns, dtype=np.float64).ravel()
        b = np.asarray(benchmark_daily_returns, dtype=np.float64).ravel()
        if r.shape != b.shape:
            raise ValueError(
                f"daily_returns and benchmark_daily_returns differ in length: {r.size} != {b.size}"
            )
        rf = float(risk_free_rate)
        days = float(days)
        n = r.size
        with np.errstate(all="ignore"):
            f = rf / TRADING_DAYS_A_YEAR
            e = r - f
            a = r - b
            mean_e = float(e.mean()) if n else _NAN
            mean_a = float(a.mean()) if n else _NAN

            std_r = _std(r)
            std_e = _std(e)
            std_a = _std(a)
            std_b = _std(b)

            self.annual_volatility = std_r * _SQRT_YEAR
            self.sharpe = _ratio(mean_e, std_e) * _SQRT_YEAR
            if n >= 2:
                downside = np.minimum(e, 0.0)
                self.annual_downside_risk = (math.sqrt(float(np.dot(downside, downside)) / n)
                                             * _SQRT_YEAR)
            else:
                self.annual_downside_risk = _NAN
            self.sortino = _ratio(mean_e * TRADING_DAYS_A_YEAR, self.annual_downside_risk)

            if n >= 2 and std_b != 0.0 and not math.isnan(std_b):
                cov = float(np.dot(r - r.mean(), b - b.mean())) / (n - 1)
                self.beta = cov / (std_b * std_b)
                self.alpha = (mean_e - self.beta * (float(b.mean()) - f)) * TRADING_DAYS_A_YEAR
            else:
                self.beta = _NAN
                self.alpha = _NAN

            self.annual_tracking_error = std_a * _SQRT_YEAR
            self.information_ratio = _ratio(mean_a, std_a) * _SQRT_YEAR

            if n:
                nav = np.cumprod(1.0 + r)
                peak = np.maximum(np.maximum.accumulate(nav), 1.0)
                self.max_drawdown = float(np.max(1.0 - nav / peak))
                self.total_returns = float(nav[-1]) - 1.0
                self.benchmark_total_returns = float(np.prod(1.0 + b)) - 1.0
            else:
                self.max_drawdown = _NAN
                self.total_returns = _NAN
                self.benchmark_total_returns = _NAN
            self.annualized_returns = annualise(self.total_returns, days)
            self.benchmark_annualized_returns = annualise(self.benchmark_total_returns, days)

    def as_dict(self):
        return {name: getattr(self, name) for name in self.__slots__}

    def __repr__(self):
        return "Risk(" + ", ".join(f"{k}={v:.6g}" for k, v in self.as_dict().items()) + ")"


def annualise(total, days):
    if math.isnan(total) or not days > 0:
        return _NAN
    if total <= -1.0:
        return -1.0
    try:
        return (1.0 + total) ** (365.0 / days) - 1.0
    except OverflowError:
        return math.inf
