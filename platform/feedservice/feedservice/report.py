"""A picture of one backtest from its stored feeds (matplotlib, drawn off screen).

Four panels over the run's days: the strategy's unit net value against the benchmark's, the
strategy's drawdown from its running peak, the daily risk metrics (sharpe, annual volatility,
beta, which only means something against a benchmark), and the number of positions held. Needs
matplotlib, the `report` extra of this distribution.
"""

import collections
import datetime
import math
import os
import pathlib

from .store import FeedStore

MISSING_MATPLOTLIB = (
    'the report needs matplotlib, the "report" extra of kelvane-feedservice: '
    'pip install "./platform/feedservice[report]" in a checkout of kelvane_mod_pro '
    '(or pip install "matplotlib>=3.5")')


def _import_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError as e:
        raise ImportError(MISSING_MATPLOTLIB, name="matplotlib") from e


class ReportData:
    """The series the report draws, read from a feed store for one backtest."""

    def __init__(self, store, backtest_id):
        portfolio = store.feeds("portfolio_feeds", backtest_id)
        strategy = [f for f in portfolio if not f.is_benchmark]
        if not strategy:
            raise LookupError(f"no portfolio feeds for backtest {backtest_id} in {store.path}")
        self.backtest_id = backtest_id
        self.algorithm_id = strategy[0].algorithm_id
        self.days = [_day(f.calendar_dt) for f in strategy]
        self.equity = [_number(f.unit_net_value) for f in strategy]
        benchmark = [f for f in portfolio if f.is_benchmark]
        self.benchmark_days = [_day(f.calendar_dt) for f in benchmark]
        self.benchmark = [_number(f.unit_net_value) for f in benchmark]
        self.drawdown = drawdown(self.equity)
        risk = store.feeds("risk_feeds", backtest_id)
        self.risk_days = [_day(f.calendar_dt) for f in risk]
        self.sharpe = [_number(f.sharpe) for f in risk]
        self.volatility = [_number(f.annual_volatility) for f in risk]
        self.beta = [_number(f.beta) for f in risk]
        held = collections.Counter(
            f.calendar_dt for f in store.feeds("position_feeds", backtest_id)
            if f.quantity not in (0, None))
        self.positions = [held.get(f.calendar_dt, 0) for f in strategy]

    @property
    def title(self):
        span = f"{self.days[0]:%Y-%m-%d} to {self.days[-1]:%Y-%m-%d}"
        return f"algorithm {self.algorithm_id}, backtest {self.backtest_id}: {span}"


def drawdown(values):
    """Each value's fall from the highest value so far, as a fraction (0 or below)."""
    peak = -math.inf
    out = []
    for v in values:
        if not math.isnan(v):
            peak = max(peak, v)
        out.append(v / peak - 1.0 if peak > 0 and not math.isnan(v) else math.nan)
    return out


def build_figure(data):
    """The report as a matplotlib Figure (not tied to pyplot's global state)."""
    _import_matplotlib()
    from matplotlib.figure import Figure

    fig = Figure(figsize=(11, 11), dpi=100, layout="constrained")
    equity_ax, drawdown_ax, risk_ax, positions_ax = fig.subplots(
        4, 1, sharex=True, gridspec_kw={"height_ratios": [3, 1.4, 2, 1.2]})
    fig.suptitle(data.title)

    equity_ax.plot(data.days, data.equity, label="strategy", color="tab:blue")
    if data.benchmark:
        equity_ax.plot(data.benchmark_days, data.benchmark, label="benchmark", color="tab:gray")
    equity_ax.set_ylabel("unit net value")
    equity_ax.legend(loc="upper left")
    equity_ax.grid(alpha=0.3)

    drawdown_ax.plot(data.days, data.drawdown, label="drawdown", color="tab:red")
    drawdown_ax.fill_between(data.days, data.drawdown, 0.0, color="tab:red", alpha=0.25)
    drawdown_ax.set_ylabel("drawdown")
    drawdown_ax.grid(alpha=0.3)

    risk_ax.plot(data.risk_days, data.volatility, label="volatility", color="tab:orange")
    if data.benchmark:  # beta is measured against the benchmark: without one it is no figure
        risk_ax.plot(data.risk_days, data.beta, label="beta", color="tab:green")
        risk_ax.set_ylabel("volatility, beta")
    else:
        risk_ax.set_ylabel("volatility")
    sharpe_ax = risk_ax.twinx()
    sharpe_ax.plot(data.risk_days, data.sharpe, label="sharpe", color="tab:purple")
    sharpe_ax.set_ylabel("sharpe")
    lines = risk_ax.get_lines() + sharpe_ax.get_lines()
    risk_ax.legend(lines, [line.get_label() for line in lines], loc="upper left")
    risk_ax.grid(alpha=0.3)

    positions_ax.step(data.days, data.positions, where="post", label="positions",
                      color="tab:brown")
    positions_ax.set_ylabel("positions held")
    positions_ax.grid(alpha=0.3)
    return fig


def write_report(db_path, backtest_id, out_path):
    """Draws backtest_id's report from the feed database into a PNG file; returns its path."""
    _import_matplotlib()
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    out = pathlib.Path(out_path)
    with FeedStore(db_path) as store:
        data = ReportData(store, backtest_id)
    fig = build_figure(data)
    FigureCanvasAgg(fig)
    out.parent.mkdir(parents=True, exist_ok=True)
    partial = out.with_name(f".{out.name}.{os.getpid()}.tmp")
    try:
        fig.savefig(partial, format="png")
        os.replace(partial, out)
    finally:
        partial.unlink(missing_ok=True)
    return out


def _day(text):
    return datetime.datetime.fromisoformat(text)


def _number(value):
    return math.nan if value is None else float(value)
