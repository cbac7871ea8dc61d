"""A whole run, in a process of its own, leaves none of the mod's native objects alive when the
interpreter ends: the builds with the test hooks report any that are (nanobind's leak
warnings, on standard error), so a reference kept by the mod past the run fails here."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT, write_run_settings

pytest.importorskip("kelvane_mod_pro._testhooks",
                    reason="leak warnings are built in with the test hooks only")

RUN = textwrap.dedent("""
    import datetime, sys
    from kelvane.config import default_config
    from kelvane.run import run_backtest
    import kelvane_mod_pro
    import kelvane_mod_pro.runenv as runenv

    runenv.FEED_SERVICE_URL = sys.argv[1]
    config = default_config(
        base={"start_date": datetime.date(2019, 1, 2), "end_date": datetime.date(2019, 1, 31),
              "benchmark": "KVIDX", "accounts": {"STOCK": 1_000_000, "FUTURE": 500_000}},
        mod={"kelvane_mod_pro": {"comment": "exit"}})
    mod = kelvane_mod_pro.load_mod()
    result = run_backtest(config, mods=[("kelvane_mod_pro", mod)], strategy_file=sys.argv[2],
                          log_level="INFO")
    print("active" if mod.active else "inactive", "ok" if result.ok else "failed")
""")


@pytest.mark.parametrize("strategy, outcome", [
    ("strategy.py", "active ok"),
    ("failing_strategy.py", "active failed"),
])
def test_a_run_leaves_no_native_object_at_exit(strategy, outcome, home, tmp_path, run_records,
                                               feed_service):
    write_run_settings(home, run_records, tmp_path / "pids")
    done = subprocess.run(
        [sys.executable, "-c", RUN, feed_service.url, str(ROOT / "examples" / strategy)],
        env={**os.environ, "HOME": str(home)}, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[-2] == outcome
    assert "nanobind: leaked" not in done.stderr, done.stderr
