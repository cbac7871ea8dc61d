"""The picture of a backtest: its plotted series are the stored feeds, and the PNG is written."""

import datetime
import importlib.util
import math
import subprocess
import sys

import pytest

from feedservice.report import ReportData, build_figure, drawdown
from feedservice.store import FeedStore
from feedservice.testing import start_service
from test_feedservice_export import post_group, run_cli

needs_matplotlib = pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None,
                                      reason="matplotlib is not installed")

NAN = float("nan")
DAYS = [datetime.datetime(2024, 1, 1, 15) + datetime.timedelta(days=d) for d in range(6)]
EQUITY = [1.0, 1.1, 0.99, 1.21, 1.1, 1.3]
BENCHMARK = [1.0, 1.02, 1.01, 0.98, 1.05, 1.07]
SHARPE = [NAN, 0.5, -0.2, 0.8, 0.7, 1.1]
VOLATILITY = [0.0, 0.12, 0.2, 0.25, 0.22, 0.21]
BETA = [NAN, 0.9, 1.1, 1.0, 0.95, 0.97]
HELD = [0, 1, 2, 2, 1, 0]  # positions with a quantity each day


def text(day):
    return f"{day:%Y-%m-%d %H:%M:%S}"


def feeds(backtest, scale=1.0, benchmark=True):
    portfolio, risk, positions = [], [], []
    for i, day in enumerate(DAYS):
        for bench, nav in ((False, EQUITY[i] * scale), (True, BENCHMARK[i]))[:1 + benchmark]:
            portfolio.append([7, backtest, text(day), bench, 1.0, 2.0, 3.0, nav, 1.0, 1.0, 0.0,
                              0.0, 2.0, 0.0, 1e6])
        risk.append([7, backtest, text(day), 0.0, BETA[i], SHARPE[i], 0.0, 0.0, VOLATILITY[i],
                     0.1, 0.0, 0.0])
        # One position closed the same day (quantity 0) besides the ones held.
        for k in range(HELD[i] + 1):
            positions.append([7, backtest, text(day), f"STK{k}", "CS", 0 if k == HELD[i] else 100,
                              1.0, 1.0, 100.0] + [None] * 11 + [0.0, 0.0, None, None])
    return [("portfolio_feeds", portfolio), ("risk_feeds", risk), ("position_feeds", positions)]


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    with start_service(tmp_path_factory.mktemp("report") / "feeds.sqlite3") as service:
        post_group(service, feeds(5))
        post_group(service, feeds(6, scale=2.0))  # another run in the same database
        post_group(service, feeds(8, benchmark=False))
    return service.db_path


def same(a, b):
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y))
                                    for x, y in zip(a, b))


def lines_by_label(fig):
    return {line.get_label(): line for ax in fig.axes for line in ax.get_lines()}


def test_drawdown_is_the_fall_from_the_running_peak():
    assert same(drawdown([1.0, 2.0, 1.5, NAN, 4.0, 3.0]), [0.0, 0.0, -0.25, NAN, 0.0, -0.25])


@needs_matplotlib
def test_plotted_series_are_the_feeds_of_the_backtest(db):
    with FeedStore(db) as store:
        fig = build_figure(ReportData(store, 5))
    lines = lines_by_label(fig)
    assert set(lines) >= {"strategy", "benchmark", "drawdown", "sharpe", "volatility", "beta",
                          "positions"}
    expected = {"strategy": EQUITY, "benchmark": BENCHMARK, "sharpe": SHARPE,
                "volatility": VOLATILITY, "beta": BETA, "positions": HELD,
                "drawdown": [v / max(EQUITY[:i + 1]) - 1 for i, v in enumerate(EQUITY)]}
    for label, values in expected.items():
        line = lines[label]
        assert list(line.get_xdata(orig=True)) == DAYS, label
        assert same([float(v) for v in line.get_ydata(orig=True)], values), label
    assert fig.texts[0].get_text().startswith("algorithm 7, backtest 5: 2024-01-01 to 2024-01-06")


@needs_matplotlib
def test_report_command_writes_a_readable_png(db, tmp_path):
    import matplotlib.image

    out = tmp_path / "pictures" / "run.png"
    done = run_cli("report", "--db", db, "--backtest-id", 6, "--out", out)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(out)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    pixels = matplotlib.image.imread(out)
    assert pixels.shape[0] > 500 and pixels.shape[1] > 500
    assert [p.name for p in out.parent.iterdir()] == ["run.png"]  # no partial file left


@needs_matplotlib
def test_report_of_an_unknown_backtest_is_an_error(db, tmp_path):
    done = run_cli("report", "--db", db, "--backtest-id", 99, "--out", tmp_path / "x.png")
    assert done.returncode == 1
    assert "no portfolio feeds for backtest 99" in done.stderr
    assert not (tmp_path / "x.png").exists()


@needs_matplotlib
def test_beta_is_drawn_only_against_a_benchmark(db):
    with FeedStore(db) as store:
        fig = build_figure(ReportData(store, 8))
    labels = set(lines_by_label(fig))
    assert {"strategy", "volatility", "sharpe"} <= labels
    assert not labels & {"beta", "benchmark"}
    assert "beta" not in " ".join(ax.get_ylabel() for ax in fig.axes)


def test_report_without_matplotlib_names_the_extra_to_install(db, tmp_path):
    out = tmp_path / "run.png"
    blocked = ("import sys; sys.modules['matplotlib'] = None; sys.argv[0] = 'feedservice'; "
               "from feedservice.cli import main; sys.exit(main(sys.argv[1:]))")
    done = subprocess.run(
        [sys.executable, "-c", blocked, "report", "--db", str(db), "--backtest-id", "5",
         "--out", str(out)], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert done.returncode == 1
    assert 'pip install "./platform/feedservice[report]"' in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and not out.exists()
