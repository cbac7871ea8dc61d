"""Inputs that once went wrong: the fuzzers' findings kept in fuzz/regressions/, replayed through
the same checks as the fuzz harnesses, and faults found by hand, each shown on its own."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "fuzz"))
import fuzz_conf  # noqa: E402
import fuzz_feeds  # noqa: E402

REGRESSIONS = ROOT / "fuzz" / "regressions"


def findings():
    """(target, path) of every input kept in fuzz/regressions/<target>/."""
    return [(folder.name, path) for folder in sorted(REGRESSIONS.iterdir()) if folder.is_dir()
            for path in sorted(folder.iterdir()) if path.is_file()]


@pytest.mark.parametrize("target, path", findings(), ids=lambda v: getattr(v, "name", v))
def test_fuzz_findings_stay_fixed(target, path, request, tmp_path, monkeypatch):
    data = path.read_bytes()
    if target == "conf":
        monkeypatch.setenv("HOME", str(tmp_path))
        fuzz_conf.check(data, tmp_path)
    else:
        pytest.importorskip("kelvane_mod_pro._testhooks")  # built for the development builds only
        fuzz_feeds.check(data, request.getfixturevalue("feed_capture"))


@pytest.fixture(scope="module")
def feed_capture():
    from support.capture_server import CaptureServer

    with CaptureServer() as server:
        yield server


def run_child(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=60)


def test_a_property_that_walks_the_gc_while_a_trade_feed_is_built_cannot_crash():
    child = run_child("""
        import datetime, gc
        from kelvane_mod_pro.feeder.feeder import Feeder

        class Writer:
            def write(self, key, arr):
                pass

        class Env:
            calendar_dt = datetime.datetime(2020, 1, 2, 15)

        class RunEnv:
            algorithm_id, backtest_id, env, feeds_writer = 1, 2, Env(), Writer()

        class Trade:
            order_book_id, order_id, side, position_effect = "A", 1, "BUY", "OPEN"
            transaction_cost, last_quantity, last_price, commission, tax = 0.0, 1, 1.0, 0.0, 0.0

            @property
            def exec_id(self):  # e.g. a host object that logs memory use by walking the heap
                for o in gc.get_objects():
                    if type(o) is list:
                        list(o)
                return 3

        class Event:
            trade = Trade()

        Feeder(RunEnv())._on_trade(Event())
        print("done")
    """)
    assert child.returncode == 0 and child.stdout == "done\n", (child.returncode, child.stderr)


class LongRepr:
    """A value whose repr has a two-byte character across the 200-byte cut of the message."""

    def __repr__(self):
        return "a" * 199 + "é"


@pytest.mark.parametrize("arr", [[[1, LongRepr()]], {("a" + "é" * 120): 1}], ids=["value", "arr"])
def test_refusal_message_cut_inside_a_character_is_still_a_type_error(arr):
    from kelvane_mod_pro.feeder.feedpost import FeedWriter

    writer = FeedWriter("http://127.0.0.1:9/")
    with pytest.raises(TypeError, match="trade_feeds"):
        writer.write("trade_feeds", arr)
    assert writer.cnt == 0
