"""The native library as installed, and the build's choice of libyaml.

Nothing linked into the modules may be visible to the rest of the process: a host that also
loads PyYAML's libyaml-based loader (or another copy of a C++ runtime) must never have its calls
bound to ours, nor ours to its. And the pinned libyaml source must be refused when its bytes
are not the pinned ones."""

import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT

import kelvane_mod_pro

PACKAGE = pathlib.Path(kelvane_mod_pro.__file__).parent
MODULES = {"mod": PACKAGE, "conf": PACKAGE, "runenv": PACKAGE, "feeder": PACKAGE / "feeder",
           "feedpost": PACKAGE / "feeder", "logtap": PACKAGE / "feeder"}


def exported(path):
    """The names of the functions and data that a shared object defines for others."""
    if shutil.which("nm") is None:
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


def test_the_native_library_exports_the_module_entry_points_only():
    (library,) = PACKAGE.glob("libkmp_native*.so")
    names = exported(library)
    assert {f"kmp_init_{name}" for name in MODULES} <= names
    assert {n for n in names if not n.startswith("kmp_init_")} == set()


@pytest.mark.parametrize("name", sorted(MODULES))
def test_each_module_exports_its_init_function_only(name):
    (module,) = MODULES[name].glob(f"{name}.*.so")
    assert exported(module) == {f"PyInit_{name}"}


def configure(tmp_path, *defines):
    """Runs CMake's configure step of this checkout with the given -D settings."""
    if not (ROOT / "CMakeLists.txt").exists():
        pytest.skip("not a source checkout")
    cmake = shutil.which("cmake", path=str(pathlib.Path(sys.executable).parent)) or \
        shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed")
    return subprocess.run([cmake, "-S", str(ROOT), "-B", str(tmp_path / "build"),
                           f"-DPython_EXECUTABLE={sys.executable}", *defines],
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("defines, message", [
    (["-DKMP_LIBYAML_ARCHIVE={tampered}"], "is missing or not the pinned libyaml 0.2.5 archive"),
    (["-DKMP_LIBYAML_ARCHIVE={tampered}", "-DKMP_LIBYAML=source"], "not the pinned"),
    (["-DKMP_LIBYAML=bundled"], "it must be auto, source or system"),
], ids=["tampered archive", "tampered archive, source only", "unknown choice"])
def test_configure_refuses_what_is_not_the_pinned_libyaml(tmp_path, defines, message):
    tampered = tmp_path / "libyaml_0.2.5.orig.tar.gz"
    tampered.write_bytes(b"not the release")
    result = configure(tmp_path, *(d.format(tampered=tampered) for d in defines))
    assert result.returncode != 0
    assert message in " ".join(result.stderr.split()), result.stderr
