"""The feed service's pages in a real headless browser, while a run of the stand-in host with the
mod streams to the service: the run page's equity curve gains points without a reload, text
from the run shows as text, and the list of runs links to it."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import time
import urllib.request

import pytest

from conftest import ROOT
from feedservice.testing import start_service

selenium = pytest.importorskip("selenium", reason="selenium is not installed")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service as DriverService  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
pytestmark = pytest.mark.skipif(
    not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)),
    reason="headless browser tests need Debian's chromium and chromium-driver")

SWEEP = ROOT / "examples" / "sweep.py"
HOSTILE_COMMENT = '<img src=x onerror="window.pwned=1"> & <b>bold</b>'
HOSTILE_LOG = "<script>window.pwned=2</script> sent"
# The example strategy, slowed down, logging markup, and held at two gates (days 30 and 60)
# until the test opens them: the page sees the first points, then more while the run goes on.
SLOW_SUFFIX = f"""

import os as _os
import time as _time

_example_init, _example_handle_bar = init, handle_bar
_days = []


def init(context):
    _example_init(context)
    logger.info({HOSTILE_LOG!r})


def handle_bar(context, bar_dict):
    _days.append(1)
    if len(_days) in (30, 60):
        gate = _os.path.join(_os.environ["HOME"], "..", f"gate{{len(_days)}}")
        deadline = _time.monotonic() + 60
        while not _os.path.exists(gate) and _time.monotonic() < deadline:
            _time.sleep(0.02)
    _time.sleep(0.005)
    _example_handle_bar(context, bar_dict)
"""


def load_sweep():
    import importlib.util

    found = importlib.util.spec_from_file_location("sweep_for_pages", SWEEP)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return json.load(answer)


def wait_for(what, condition, timeout=20.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1400,2200"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is no part of what is tested: it runs without the sanitizer runtimes that a
    # sanitized test run preloads into its own processes.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    driver = webdriver.Chrome(service=DriverService(executable_path=CHROMEDRIVER, env=env),
                              options=options)
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()


@pytest.fixture
def streaming_run(tmp_path):
    """A slowed example run with the mod in a child process, streaming to a feed service that
    reads the run's record from the run-record database; yields (service, base URL, child)."""
    sweep = load_sweep()
    folder = sweep.prepare_folder(tmp_path / "work", ROOT / "examples" / "bundle")
    template = (ROOT / "examples" / "strategy.py").read_text(encoding="utf-8") + SLOW_SUFFIX
    with start_service(tmp_path / "feeds.sqlite3", run_db=folder / "runs.sqlite3") as service:
        found = {"start": "2019-01-02", "end": "2019-05-31", "bundle": str(ROOT / "examples" /
                                                                          "bundle"),
                "folder": str(folder), "url": service.url, "template": template,
                "point": {"fast": 5, "slow": 20, "weight": 0.25}, "comment": HOSTILE_COMMENT}
        child = subprocess.Popen([sys.executable, str(SWEEP), "--one-run", json.dumps(found)],
                                 stdout=subprocess.PIPE, text=True)
        try:
            yield service, service.url.rsplit("/api/", 1)[0], child
        finally:
            for gate in ("gate30", "gate60"):
                (folder / gate).touch()
            if child.poll() is None:
                child.kill()
            child.communicate()


def trace_length(driver, chart, trace=0):
    return driver.execute_script(
        "const c = document.getElementById(arguments[0]);"
        "return c && c.data && c.data[arguments[1]] ? c.data[arguments[1]].x.length : -1;",
        chart, trace)


def test_run_page_grows_its_curve_while_the_run_streams(browser, streaming_run, tmp_path):
    service, base, child = streaming_run
    folder = pathlib.Path(service.db_path).parent / "work"
    runs = wait_for("the run's first feeds", lambda: get_json(base + "/api/runs")["runs"])
    backtest_id = runs[0]["backtest_id"]
    browser.get(f"{base}/runs/{backtest_id}")
    first = wait_for("a first point", lambda: trace_length(browser, "equity") > 0 and
                     trace_length(browser, "equity"))
    assert browser.find_element("id", "run-status").text == "running"
    assert browser.find_element("id", "live").text.startswith("day ")  # day X of N
    (folder / "gate30").touch()
    grown = wait_for("the curve to grow", lambda: trace_length(browser, "equity") > first and
                     trace_length(browser, "equity"))
    assert child.poll() is None  # held at the second gate: the page grew while the run goes on
    (folder / "gate60").touch()

    outcome = json.loads(child.communicate(timeout=60)[0].strip().splitlines()[-1])
    assert outcome["ok"] and outcome["backtest_id"] == backtest_id
    days = outcome["days"]
    wait_for("every day's point", lambda: trace_length(browser, "equity") == days)
    assert grown < days
    assert trace_length(browser, "equity", 1) == days  # the benchmark's
    assert trace_length(browser, "drawdown") == days
    assert trace_length(browser, "risk") == days

    # Text from the run is shown as text: no markup of it reaches the page.
    wait_for("the comment", lambda: HOSTILE_COMMENT in browser.find_element("id", "comment").text)
    wait_for("the log table", lambda: HOSTILE_LOG in browser.find_element("id", "logs").text)
    assert browser.execute_script("return window.pwned === undefined")
    assert browser.find_elements("css selector", "main img, main b, main script") == []
    trades = browser.find_element("id", "trades-pager").text
    assert f"({outcome['trades']} trades)" in trades
    assert browser.find_elements("css selector", "#accounts tbody tr")

    screenshot = tmp_path / "run-page.png"
    browser.execute_script("window.scrollTo(0, 0)")
    assert browser.save_screenshot(str(screenshot))
    kept = ROOT / "var" / "screenshots"
    kept.mkdir(parents=True, exist_ok=True)
    shutil.copy(screenshot, kept / "run-page.png")

    problems = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert problems == []


def test_list_of_runs_links_to_the_run_and_filters_by_algorithm(browser, streaming_run):
    service, base, child = streaming_run
    for gate in ("gate30", "gate60"):
        (pathlib.Path(service.db_path).parent / "work" / gate).touch()
    child.communicate(timeout=60)
    run = get_json(base + "/api/runs")["runs"][0]
    browser.get(base + "/")
    rows = wait_for("the table", lambda: browser.find_elements("css selector", "#runs tbody tr"))
    assert len(rows) == 1
    cells = [c.text for c in rows[0].find_elements("tag name", "td")]
    assert cells[1] == str(run["backtest_id"]) and cells[2] == str(run["algorithm_id"])
    assert cells[3] == run["status"]
    assert cells[10] == str(run["trades"]) and cells[-1] == HOSTILE_COMMENT

    browser.get(f"{base}/?algorithm={run['algorithm_id'] + 1}")
    wait_for("the filtered table", lambda: "0 runs" in browser.find_element("id", "status").text)
    assert browser.find_elements("css selector", "#runs tbody tr") == []

    browser.get(base + "/")
    link = wait_for("the link", lambda: browser.find_elements("css selector", "#runs tbody a"))
    link[0].click()
    wait_for("the run page", lambda: browser.find_element("id", "title").text
             == f"Backtest {run['backtest_id']}")


# A sweep of four runs, a failed and an interrupted one: the list, the run page's tear sheet
# and the comparison.

SCREENSHOTS = ROOT / "var" / "screenshots"
POINTS = [{"fast": 3, "slow": 10, "weight": 0.5}, {"fast": 5, "slow": 20, "weight": 0.25},
          {"fast": 5, "slow": 30, "weight": 0.5}, {"fast": 10, "slow": 30, "weight": 0.75}]
ENDING = """

_example_handle_bar = handle_bar
_days = []


def handle_bar(context, bar_dict):
    _days.append(1)
    if len(_days) == 40:
        raise {error}
    _example_handle_bar(context, bar_dict)
"""


def problems(driver, base):
    """The browser's errors about this service's pages (a page of an earlier test that polls
    its stopped service is no fault of these)."""
    return [e for e in driver.get_log("browser")
            if e["level"] == "SEVERE" and base in e.get("message", "")]


def save_screenshot(driver, name):
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    assert driver.save_screenshot(str(SCREENSHOTS / name))


@pytest.fixture(scope="module")
def sweep_service(tmp_path_factory):
    """Four runs of a sweep over 2019-2020, one that fails and one interrupted, all ended,
    streamed to a service that reads their records; yields (base URL, outcomes)."""
    tmp = tmp_path_factory.mktemp("sweep")
    sweep = load_sweep()
    folder = sweep.prepare_folder(tmp / "work", ROOT / "examples" / "bundle")
    template = (ROOT / "examples" / "strategy.py").read_text(encoding="utf-8")
    with start_service(tmp / "feeds.sqlite3", run_db=folder / "runs.sqlite3",
                       args=["--live-seconds", "2"]) as service:
        base = {"start": "2019-01-02", "end": "2020-12-31", "folder": str(folder),
                "bundle": str(ROOT / "examples" / "bundle"), "url": service.url}
        jobs = [dict(base, point=p, template=template) for p in POINTS]
        for fast, error, comment in ((4, "ValueError('no more data')", "a failing run"),
                                     (6, "KeyboardInterrupt", "an interrupted run")):
            # A point of its own: each point's strategy file is written by its run.
            jobs.append(dict(base, point=dict(POINTS[0], fast=fast), comment=comment,
                             template=template + ENDING.format(error=error)))
        children = [subprocess.Popen([sys.executable, str(SWEEP), "--one-run", json.dumps(j)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True) for j in jobs]
        try:
            outcomes = [child.communicate(timeout=120)[0] for child in children]
        finally:
            for child in children:
                if child.poll() is None:
                    child.kill()
                    child.communicate()
        yield service.url.rsplit("/api/", 1)[0], outcomes


def table_column(driver, heading):
    heads = [th.text.rstrip(" \u25b2\u25bc") for th in
             driver.find_elements("css selector", "#runs thead th")]
    at = heads.index(heading)
    return [row.find_elements("tag name", "td")[at].text
            for row in driver.find_elements("css selector", "#runs tbody tr")]


def test_sweep_is_sorted_by_sharpe_and_two_chosen_runs_are_compared(browser, sweep_service):
    base, _ = sweep_service

    def ended():
        found = get_json(base + "/api/runs")["runs"]
        return len(found) == 6 and all(r["status"] != "running" for r in found) and found

    runs = wait_for("six ended runs", ended, timeout=30)
    statuses = sorted(r["status"] for r in runs)
    assert statuses.count("failed") == 1, statuses
    browser.get(base + "/")
    wait_for("the table", lambda: len(browser.find_elements("css selector",
                                                              "#runs tbody tr")) == 6)
    assert table_column(browser, "fast")  # the parameters that differ are columns
    assert {"fast", "slow", "weight"} <= set(get_json(base + "/api/runs")["parameters"])

    browser.find_element("css selector", 'th[data-sort="sharpe"]').click()
    wait_for("sorted by sharpe", lambda: "sort=sharpe" in browser.current_url)
    sharpe = [float(v) for v in table_column(browser, "Sharpe") if v != "\u2014"]
    assert sharpe == sorted(sharpe, reverse=True) and len(sharpe) >= 4

    browser.find_element("id", "search").send_keys("sweep")
    wait_for("the search", lambda: len(browser.find_elements("css selector",
                                                              "#runs tbody tr")) == 4)
    boxes = browser.find_elements("css selector", "#runs tbody input[type=checkbox]")
    boxes[0].click()
    boxes[1].click()
    save_screenshot(browser, "index.png")
    browser.find_element("id", "compare").click()
    wait_for("the compare page", lambda: "/compare?runs=" in browser.current_url)
    wait_for("two curves", lambda: browser.execute_script(
        "const c = document.getElementById('equity');"
        "return c.data && c.data.length === 2 && c.data.every((t) => t.y.length > 100"
        " && Math.abs(t.y[0] - 1) < 1e-12);"))
    assert len(browser.find_elements("css selector", "#metrics thead th a")) == 2
    differences = browser.find_element("id", "differences").text
    assert "fast" in differences or "slow" in differences or "weight" in differences
    save_screenshot(browser, "compare.png")
    assert problems(browser, base) == []


def test_run_page_shows_the_tear_sheet_and_ended_runs_their_status(browser, sweep_service):
    base, _ = sweep_service
    runs = get_json(base + "/api/runs")["runs"]
    by_comment = {r["comment"]: r for r in runs}
    failed = by_comment["a failing run"]
    assert failed["status"] == "failed"
    interrupted = by_comment["an interrupted run"]
    assert interrupted["status"] == "interrupted"
    run = next(r for r in runs if r["comment"].startswith("sweep"))
    assert run["status"] == "finished"

    sheet = get_json(f"{base}/api/runs/{run['id_text']}/tearsheet")
    browser.get(f"{base}/runs/{run['id_text']}")
    wait_for("the tear sheet", lambda: len(browser.find_elements(
        "css selector", "#drawdowns tbody tr")) == len(sheet["drawdowns"]) > 0, timeout=30)
    assert browser.find_element("id", "run-status").text == run["status"]
    heat = browser.execute_script("return document.getElementById('monthly').data[0].y")
    assert heat == ["2019", "2020"]
    assert trace_length(browser, "rolling") == trace_length(browser, "equity") > 126
    assert browser.execute_script(
        "return document.getElementById('plots').data.map((t) => t.name).sort()") == [
        "cash", "total value"]
    # One metric picked at a time: the others are hidden, not drawn on the same scale.
    assert browser.execute_script(
        "return document.getElementById('risk').data.filter((t) => t.visible === true)"
        ".map((t) => t.name)") == ["sharpe"]
    # Zooming one chart moves the others at once.
    browser.execute_script(
        "Plotly.relayout('equity', {'xaxis.range': ['2019-03-01', '2019-06-01']})")
    wait_for("linked axes", lambda: browser.execute_script(
        "return ['drawdown', 'risk', 'rolling'].every((id) => String(document."
        "getElementById(id).layout.xaxis.range[0]).startsWith('2019-03-01'))"))
    browser.execute_script("Plotly.relayout('equity', {'xaxis.autorange': true})")
    links = browser.find_elements("css selector", "p.downloads a")
    assert len(links) >= 10 and all("format=csv" in a.get_attribute("href") for a in links)

    trades = browser.find_element("css selector", "#trades-filter select[name=side]")
    trades.send_keys("SELL")
    # The table is drawn anew when the filtered page arrives: read its rows in one script.
    sides = wait_for("the trades filter", lambda: " of " in browser.find_element(
        "id", "trades-pager").text and browser.execute_script(
        "return Array.from(document.querySelectorAll('#trades tbody tr'),"
        " (tr) => tr.cells[2].textContent)"))
    assert set(sides) <= {"SELL"}
    browser.execute_script("document.getElementById('tearsheet').scrollIntoView()")
    save_screenshot(browser, "run-page-tear-sheet.png")

    browser.get(f"{base}/runs/{failed['id_text']}")
    wait_for("the failed run", lambda: browser.find_element("id", "run-status").text
             == "failed")
    assert "no more data" in browser.find_element("id", "exception").text
    assert problems(browser, base) == []
