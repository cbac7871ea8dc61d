"""What a run's tear sheet shows beyond its feeds, computed from its daily portfolio feeds.

    monthly and yearly returns   the daily returns compounded within each calendar month / year
    rolling sharpe, volatility   over the last `ROLLING_DAYS` trading days, annualised with
                                 `TRADING_DAYS` days a year, a risk-free rate of 0 and the sample
                                 standard deviation; null until a window is full, and for a
                                 window with a missing return or no spread
    drawdown periods             the `WORST_DRAWDOWNS` deepest falls of the unit net value from a
                                 peak: the peak's day (start), the lowest day (trough), the first
                                 day back at the peak (recovery, null while it is not), depth as
                                 a fraction (below 0) and length in trading days from the start to
                                 the recovery (or to the last day)

Plain Python; the API keeps what it computed for a run until the run's portfolio grows.
"""

import math

ROLLING_DAYS = 126
TRADING_DAYS = 252
WORST_DRAWDOWNS = 5


def _number(value):
    """A finite float, or None."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    value = float(value)
    return value if math.isfinite(value) else None


def compounded(days, returns, key):
    """[[period, return], ...] in the order of the days: each period's daily returns
    compounded; key(day) names the period ("2024-01" for months). A missing return counts 0."""
    out = []
    for day, value in zip(days, returns):
        period = key(day)
        if not out or out[-1][0] != period:
            out.append([period, 1.0])
        value = _number(value)
        if value is not None:
            out[-1][1] *= 1.0 + value
    return [[period, growth - 1.0] for period, growth in out]


def monthly_returns(days, returns):
    return compounded(days, returns, lambda day: day[:7])


def yearly_returns(days, returns):
    return compounded(days, returns, lambda day: day[:4])


def rolling(returns, window=ROLLING_DAYS, periods=TRADING_DAYS):
    """(sharpe, volatility): one value per day, over the window of days that ends there, each
    window summed exactly on its own (math.fsum): no rounding carried from one to the next."""
    values = [_number(v) for v in returns]
    sharpe, volatility = [], []
    scale = math.sqrt(periods)
    for end in range(len(values)):
        start = end - window + 1
        if start < 0:
            sharpe.append(None)
            volatility.append(None)
            continue
        chunk = values[start:end + 1]
        if None in chunk:
            sharpe.append(None)
            volatility.append(None)
            continue
        mean = math.fsum(chunk) / window
        spread = math.sqrt(math.fsum((v - mean) ** 2 for v in chunk) / (window - 1))
        volatility.append(spread * scale)
        sharpe.append(mean / spread * scale if spread > 0 else None)
    return sharpe, volatility


def drawdown_periods(days, values, count=WORST_DRAWDOWNS):
    """The `count` deepest drawdown periods of the value series, deepest first."""
    periods = []
    peak = peak_day = None
    current = None  # the open period: [start, trough, recovery, depth, start index, trough value]
    index = -1
    for day, value in zip(days, values):
        value = _number(value)
        if value is None:
            continue
        index += 1
        if peak is None or value >= peak:
            if current is not None:
                current[2] = day
                current.append(index)
                periods.append(current)
                current = None
            peak, peak_day, peak_index = value, day, index
            continue
        if peak <= 0:
            continue
        depth = value / peak - 1.0
        if current is None:
            current = [peak_day, day, None, depth, peak_index]
        elif depth < current[3]:
            current[1], current[3] = day, depth
    if current is not None:
        current.append(index)
        periods.append(current)
    periods.sort(key=lambda p: p[3])
    return [{"start": p[0], "trough": p[1], "recovery": p[2], "depth": p[3],
             "days": p[5] - p[4]} for p in periods[:count]]


def drawdown_series(values):
    """Each value's fall from the highest value so far (0 or below); None where unknown."""
    peak = None
    out = []
    for value in values:
        value = _number(value)
        if value is not None and (peak is None or value > peak):
            peak = value
        out.append(value / peak - 1.0 if value is not None and peak and peak > 0 else None)
    return out


def tear_sheet(days, unit_net_values, daily_returns):
    """The computed parts of a run's tear sheet from its strategy's daily portfolio feeds
    (days as "YYYY-MM-DD" texts, in order)."""
    sharpe, volatility = rolling(daily_returns)
    return {
        "rolling_days": ROLLING_DAYS,
        "trading_days": TRADING_DAYS,
        "monthly_returns": monthly_returns(days, daily_returns),
        "yearly_returns": yearly_returns(days, daily_returns),
        "rolling": {"days": list(days), "sharpe": sharpe, "volatility": volatility},
        "drawdowns": drawdown_periods(days, unit_net_values),
    }
