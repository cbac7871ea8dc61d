#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the whole test suite: the C++ unit tests of native/core, then
# pytest; extra arguments go to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/run-cxx-tests.sh"
cd "$root"
exec .venv/bin/python -m pytest "$@"
