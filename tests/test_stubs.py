"""The type stubs match the built modules (mypy's stubtest, with a short allowlist), and the
Python classes whose methods are C++ describe themselves to help() and inspect.signature."""

import importlib.metadata
import importlib.util
import inspect
import os
import pathlib
import pydoc
import subprocess
import sys
import typing

import pytest

import kelvane_mod_pro
from kelvane_mod_pro.feeder.logtap import LogHandler
from kelvane_mod_pro.mod import KelvaneProMod

STUBTEST = pathlib.Path(__file__).resolve().parent / "stubtest"


def host_source_folder():
    """The folder holding the host package when it is not in site-packages (an editable or
    PYTHONPATH install, which mypy does not find by itself), else None."""
    locations = importlib.util.find_spec("kelvane").submodule_search_locations
    folder = pathlib.Path(next(iter(locations))).parent
    return None if folder.name in ("site-packages", "dist-packages") else folder


def test_stubs_match_the_built_modules(tmp_path):
    pytest.importorskip("mypy.stubtest")
    env = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "mypy-cache"))
    if host_source_folder():
        env["MYPYPATH"] = str(host_source_folder())
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "kelvane_mod_pro",
         "--mypy-config-file", str(STUBTEST / "mypy.ini"),
         "--allowlist", str(STUBTEST / "allowlist.txt")],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("cls, name, signature", [
    (KelvaneProMod, "__init__", "(self, /)"),
    (KelvaneProMod, "start_up", "(self, /, env, mod_config)"),
    (KelvaneProMod, "tear_down", "(self, /, code, exception=None)"),
    (KelvaneProMod, "_register_event", "(self, /)"),
    (KelvaneProMod, "_on_line_profiler_result", "(self, /, event)"),
    (LogHandler, "__init__",
     "(self, /, send_logtap, level=0, format_string=None, encoding=None, filter=None, "
     "bubble=False)"),
    (LogHandler, "emit", "(self, /, record)"),
    (LogHandler, "write", "(self, /, item)"),
])
def test_methods_have_signatures_and_docstrings(cls, name, signature):
    method = getattr(cls, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ and method.__doc__.strip()
    assert method.__qualname__ == f"{cls.__name__}.{name}"
    if not name.startswith("_") or name == "__init__":  # help() leaves out private names
        assert f"{name}{signature}" in pydoc.render_doc(cls, renderer=pydoc.plaintext)


def test_methods_bind_like_python_methods():
    mod = KelvaneProMod()
    assert str(inspect.signature(mod.tear_down)) == "(code, exception=None)"
    assert str(inspect.signature(KelvaneProMod)) == "()"
    assert mod.tear_down(code=0, exception=None) is None  # keywords, as the signature says
    handler = LogHandler(print, bubble=True)
    assert (handler.send_logtap, handler.bubble) == (print, True)
    assert str(inspect.signature(handler.emit)) == "(record)"


def test_load_mod_is_annotated_and_the_version_has_one_source():
    hints = typing.get_type_hints(kelvane_mod_pro.load_mod,
                                  localns={"KelvaneProMod": KelvaneProMod})
    assert hints == {"return": KelvaneProMod}
    assert isinstance(kelvane_mod_pro.load_mod(), KelvaneProMod)
    try:
        installed = importlib.metadata.version("kelvane_mod_pro")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("kelvane_mod_pro is not installed as a distribution here")
    assert installed == kelvane_mod_pro.__version__
