#!/usr/bin/env bash
# Tests the repaired wheel as a user gets it: installs it into a fresh virtual environment (with
# the two stand-ins and the test tools, nothing from this checkout on the path) and runs the test
# suite from a copy of tests/ outside the source tree. The run happens in a private mount
# namespace in which the system libraries that the build links (libcurl, yaml-cpp, date/tz,
# libuuid) are hidden, as on a machine without the -dev packages; libsqlite3 stays visible
# because the interpreter's own sqlite3 module needs it, and a check shows that the mod's
# modules use the copy in the wheel instead.
#   bash scripts/test-wheel.sh [WHEEL] [pytest arguments]   (default: builds one with build-wheel.sh)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${PYTHON:-python3}"

wheel="${1:-}"
if [ -z "$wheel" ] || [ "${wheel#-}" != "$wheel" ]; then
  bash "$root/scripts/build-wheel.sh" "$root/dist" >/dev/null
  wheel="$(ls "$root"/dist/kelvane_mod_pro-*manylinux*.whl | head -1)"
else
  shift
fi
wheel="$(cd "$(dirname "$wheel")" && pwd)/$(basename "$wheel")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "== fresh venv in $work, installing $(basename "$wheel")"
"$python" -m venv "$work/venv"
venv_python="$work/venv/bin/python"
"$venv_python" -m pip install -q --upgrade pip >/dev/null
"$venv_python" -m pip install -q "$wheel" "$root/platform/kelvane" "$root/platform/feedservice" \
  "pytest>=7" "hypothesis>=6" "mypy>=1.18" "typing_extensions>=4.15" \
  2> >(grep -v "is ignored: it is neither a file nor a directory" >&2)

# The suite and the files it reads, copied: the tests import only what is installed.
mkdir -p "$work/tree"
cp -r "$root/tests" "$root/examples" "$root/fuzz" "$work/tree/"
find "$work/tree" -name __pycache__ -prune -exec rm -rf {} +

hidden=(libcurl.so libcurl.so.4 libyaml-cpp.so libyaml-cpp.so.0.7 libdate-tz.so libdate-tz.so.3
        libuuid.so libuuid.so.1)
cat >"$work/run.sh" <<SH
set -euo pipefail
# libuuid last: mount itself may need it.
for name in ${hidden[*]}; do
  for dir in /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu; do
    [ -e "\$dir/\$name" ] && mount --bind /dev/null "\$dir/\$name" 2>/dev/null || true
  done
done
cd "$work/tree"
"$venv_python" - <<'PY'
import os, sys
import kelvane_mod_pro, kelvane_mod_pro.mod, kelvane_mod_pro.conf, kelvane_mod_pro.runenv
import kelvane_mod_pro.feeder.feeder, kelvane_mod_pro.feeder.feedpost, kelvane_mod_pro.feeder.logtap
package = os.path.dirname(kelvane_mod_pro.__file__)
assert package.startswith(sys.prefix), f"kelvane_mod_pro imported from {package}, not the venv"
libs = os.path.join(os.path.dirname(package), "kelvane_mod_pro.libs")
with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if ".so" in line.split()[-1]}
ours = sorted(os.path.basename(p) for p in loaded if p.startswith(libs))
print(f"kelvane_mod_pro {kelvane_mod_pro.__version__} from {package}")
print(f"libraries loaded from the wheel: {len(ours)}")
assert any(n.startswith("libsqlite3-") for n in ours), "the wheel's libsqlite3 is not in use"
import ctypes
for name in ("libcurl.so.4", "libyaml-cpp.so.0.7", "libdate-tz.so.3", "libuuid.so.1"):
    try:
        ctypes.CDLL(name)
    except OSError:
        continue
    sys.exit(f"{name} is still loadable from the system: the libraries are not hidden")
PY
exec "$venv_python" -m pytest -p no:cacheprovider -q tests "\$@"
SH
echo "== suite against the installed wheel (system libraries hidden: ${hidden[*]})"
start=$(date +%s)
status=0
unshare --mount --propagation private bash "$work/run.sh" "$@" || status=$?
echo "== suite took $(( $(date +%s) - start )) s"
exit $status
