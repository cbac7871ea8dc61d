#!/usr/bin/env bash
# Developer loop: builds the extension modules of this checkout incrementally into build/dev and
# runs a command with them (and this checkout's stand-ins) first on the Python path.
#   scripts/dev.sh pytest tests/test_feedpost.py -q
#   scripts/dev.sh python -c 'import kelvane_mod_pro.conf'
# KMP_SANITIZE=ON builds into build/dev-asan, KMP_COVERAGE=ON (gcov's counts) into build/dev-coverage.
# Uses the virtual environment that setup.sh made in the main checkout (or $KMP_VENV).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${KMP_VENV:-$here/.venv}"
[ -x "$venv/bin/python" ] || venv="$(git -C "$here" worktree list --porcelain | awk 'NR==1{print $2}')/.venv"
build="$here/build/dev${KMP_SANITIZE:+-asan}${KMP_COVERAGE:+-coverage}"
site="$build/site"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$venv/bin/python" -DKMP_SANITIZE="${KMP_SANITIZE:-OFF}" -DKMP_TEST_HOOKS=ON \
  -DKMP_COVERAGE="${KMP_COVERAGE:-OFF}" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_INSTALL_PREFIX="$site" >/dev/null
cmake --build "$build" -- -k 0 >"$build/build.log" 2>&1 || { grep -E -A5 'error|Error' "$build/build.log" | head -60; exit 1; }
cmake --install "$build" >/dev/null
(cd "$here/src" && find kelvane_mod_pro -name '*.py' -o -name '*.pyi' -o -name '*.sql' -o -name 'py.typed') |
  while read -r f; do mkdir -p "$site/$(dirname "$f")"; ln -sf "$here/src/$f" "$site/$f"; done

export PYTHONPATH="$site:$here/platform/kelvane:$here/platform/feedservice${PYTHONPATH:+:$PYTHONPATH}"
export PATH="$venv/bin:$PATH"
if [ "${KMP_SANITIZE:-OFF}" = ON ]; then
  # The interpreter itself is not instrumented: the runtimes must be loaded first.
  export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
fi
cd "$here"
case "${1:-}" in
  pytest) shift; exec "$venv/bin/python" -m pytest "$@" ;;
  python) shift; exec "$venv/bin/python" "$@" ;;
  *) exec "$@" ;;
esac
