#!/usr/bin/env bash
# Tests the repaired wheels as users get them: each is installed into a fresh virtual environment
# of its own CPython (with the two stand-ins and pytest; nothing from this checkout on the path),
# and each records and streams a run of the stand-in host; the wheel for python3's version also
# runs the whole suite. Everything runs from a copy of tests/ outside the source tree, in a
# private mount namespace in which the machine looks like one without the development packages
# of SQLite, libuuid and libyaml and without a system time-zone database: /usr/include and the
# zoneinfo folders are empty, and the libraries of those packages (libyaml's runtime included)
# cannot be loaded. Python's own sqlite3 keeps the system's libsqlite3, as on any machine.
#   bash scripts/test-wheel.sh [WHEEL ...] [pytest arguments for the suite]
#                                             (default: builds them with build-wheel.sh)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
say() { printf '== %s\n' "$*"; }

wheels=()
while (($#)) && [ "${1%.whl}" != "$1" ]; do
  wheels+=("$(cd "$(dirname "$1")" && pwd)/$(basename "$1")")
  shift
done
if ((${#wheels[@]} == 0)); then
  KMP_WHEEL_ARCHS="${KMP_WHEEL_ARCHS:-$(uname -m)}" bash "$root/scripts/build-wheel.sh" "$root/dist" >/dev/null
  wheels=("$root"/dist/kelvane_mod_pro-*manylinux*_"$(uname -m)".whl)
fi

# The interpreter for a wheel's tag (cp311 -> 3.11): python3 when it is that version, else
# python3.11 on the PATH, else the newest pyenv 3.11.
interpreter_for() {
  local tag="$1" want candidate
  want="3.${tag#cp3}"
  for candidate in python3 "python$want" $(ls -d "$HOME"/.pyenv/versions/"$want".*/bin/python3 2>/dev/null | sort -V -r); do
    if [ "$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$want" ]; then
      echo "$candidate"
      return
    fi
  done
  return 1
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree"
cp -r "$root/tests" "$root/examples" "$root/fuzz" "$root/platform" "$work/tree/"
find "$work/tree" -name __pycache__ -prune -exec rm -rf {} +

suite_version="$(python3 -c 'import sys; print("%d%d" % sys.version_info[:2])')"
suite_venv=""
venvs=()
for wheel in "${wheels[@]}"; do
  tag="$(basename "$wheel" | cut -d- -f3)"
  python="$(interpreter_for "$tag")" || { echo "no interpreter for $(basename "$wheel")" >&2; exit 1; }
  venv="$work/venv-$tag"
  extras=()
  if [ "$tag" = "cp$suite_version" ] || { [ -z "$suite_venv" ] && [ "$wheel" = "${wheels[-1]}" ]; }; then
    suite_venv="$venv"
    extras=("hypothesis>=6" "mypy>=1.18" "typing_extensions>=4.15" "PyYAML==6.0.5")
  fi
  say "fresh venv ($python) with $(basename "$wheel")"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1
  "$venv/bin/python" -m pip install -q "$wheel" "$root/platform/kelvane" "$root/platform/feedservice" \
    "pytest>=7" "${extras[@]}" 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2)
  venvs+=("$venv")
done

# What a machine without the development packages and the time-zone database lacks.
arch_dir="/usr/lib/$(uname -m)-linux-gnu"
hidden_libraries=()
# libuuid last: mount itself may need it.
for name in libsqlite3.so libsqlite3.a libyaml.so libyaml.a libyaml-0.so.2 libdate-tz.so \
            libdate-tz.so.3 pkgconfig/sqlite3.pc pkgconfig/yaml-0.1.pc pkgconfig/uuid.pc \
            libuuid.a libuuid.so libuuid.so.1; do
  path="$arch_dir/$name"
  [ -e "$path" ] || continue
  # A bind mount lands on a link's target: the link to SQLite's runtime, which Python's sqlite3
  # needs, stays (its header is gone with /usr/include).
  if [ -L "$path" ]; then
    path="$(realpath "$path")"
    case "$path" in *libsqlite3.so.0*) continue ;; esac
  fi
  case " ${hidden_libraries[*]} " in *" $path "*) ;; *) hidden_libraries+=("$path") ;; esac
done
hidden_folders=(/usr/include)
for dir in /usr/share/zoneinfo /usr/lib/zoneinfo /usr/share/lib/zoneinfo /etc/zoneinfo; do
  [ -d "$dir" ] && hidden_folders+=("$dir")
done

cat >"$work/check.py" <<'PY'
"""The installed wheel, as the machine it runs on sees it."""
import ctypes, os, sqlite3, sys, zoneinfo
from importlib import metadata
import kelvane_mod_pro, kelvane_mod_pro.mod, kelvane_mod_pro.conf, kelvane_mod_pro.runenv
import kelvane_mod_pro.feeder.feeder, kelvane_mod_pro.feeder.feedpost, kelvane_mod_pro.feeder.logtap

package = os.path.dirname(kelvane_mod_pro.__file__)
assert package.startswith(sys.prefix), f"kelvane_mod_pro imported from {package}, not the venv"
assert not os.path.exists(package + ".libs"), "the wheel carries bundled libraries"
sqlite3.connect(":memory:").execute("SELECT 1")
with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if ".so" in line.split()[-1]}
sqlites = sorted(p for p in loaded if "libsqlite3" in os.path.basename(p))
assert len(sqlites) <= 1, f"more than one SQLite library in the process: {sqlites}"
for name in ("libyaml-0.so.2", "libuuid.so.1", "libdate-tz.so.3"):
    try:
        ctypes.CDLL(name)
    except OSError:
        continue
    sys.exit(f"{name} is still loadable from the system: the libraries are not hidden")
for folder in zoneinfo.TZPATH:
    assert not os.path.exists(os.path.join(folder, "UTC")), f"{folder} still holds time zones"
zoneinfo.ZoneInfo("Asia/Shanghai")  # from the tzdata package
# The licence texts of what the modules link, in the metadata and on disk.
dist = metadata.distribution("kelvane_mod_pro")
listed = {os.path.basename(f) for f in dist.metadata.get_all("License-File") or []}
present = {os.path.basename(str(f)) for f in dist.files or [] if "/licenses/" in str(f)
           and os.path.isfile(dist.locate_file(f))}
expected = {"LICENSE", "libyaml.txt", "nanobind.txt", "robin-map.txt", "libcxx.txt",
            "libcxxabi.txt", "zig.txt", "glibc-nonshared.txt"}
assert expected <= listed & present, f"licence texts missing: {sorted(expected - (listed & present))}"
print(f"  kelvane_mod_pro {kelvane_mod_pro.__version__} on Python {sys.version.split()[0]}:"
      f" {len(sqlites)} SQLite library ({', '.join(sqlites) or 'none yet'}), time zones from tzdata")
PY

cat >"$work/run.sh" <<SH
set -euo pipefail
for folder in ${hidden_folders[*]}; do mount -t tmpfs -o ro,mode=0755 tmpfs "\$folder"; done
for library in ${hidden_libraries[*]}; do mount --bind /dev/null "\$library"; done
cd "$work/tree"
status=0
for venv in ${venvs[*]}; do
  echo "== \$(basename "\$venv"): the wheel as installed, and a run recorded and streamed"
  "\$venv/bin/python" "$work/check.py" || { status=1; continue; }
  "\$venv/bin/python" -m pytest -p no:cacheprovider -q \
    tests/test_end_to_end.py::test_example_strategy_is_recorded_and_streamed || status=1
done
echo "== the whole suite against \$(basename "$suite_venv")"
"$suite_venv/bin/python" -m pytest -p no:cacheprovider -q tests "\$@" || status=1
exit \$status
SH
say "in a private mount namespace: hidden ${hidden_folders[*]} ${hidden_libraries[*]}"
start=$(date +%s)
status=0
unshare --mount --propagation private bash "$work/run.sh" "$@" || status=$?
say "tests took $(($(date +%s) - start)) s"
exit $status
