#!/usr/bin/env bash
# Line coverage of native/ (gcov) and of the Python code (coverage.py) over the test suite,
# printed per folder: a figure, never a gate.
#   bash scripts/coverage.sh [PYTEST ARGUMENTS]
# Builds into its own folder, build/dev-coverage (scripts/dev.sh with KMP_COVERAGE=ON), so the
# other builds stay as they are. A test that fails here is reported, not fatal: the suite's own
# step decides pass or fail; this one only measures.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh >/dev/null
build="$here/build/dev-coverage"
start=$SECONDS
export KMP_COVERAGE=ON
bash scripts/dev.sh true  # builds, so that the counts cleared next are the suite's alone
find "$build" -name '*.gcda' -delete
rm -f "$build"/python.coverage*
status=0
# gcov's runtime, linked into each module for the counts, exports entry points of its own: the
# test that each module exports its initialisation alone does not hold for this build.
COVERAGE_FILE="$build/python.coverage" bash scripts/dev.sh python -m coverage run \
  --rcfile=scripts/coverage.rc -m pytest -q -p no:cacheprovider \
  --deselect tests/test_native_build.py::test_each_module_exports_its_init_function_only \
  "$@" || status=$?
COVERAGE_FILE="$build/python.coverage" .venv/bin/python -m coverage combine -q \
  --rcfile=scripts/coverage.rc "$build"
.venv/bin/python scripts/coverage_report.py "$build" "$build/python.coverage"
echo "[coverage] pytest exit status $status; $((SECONDS - start)) s in all"
