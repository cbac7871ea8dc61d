#!/usr/bin/env bash
# Builds and runs the C++ unit tests of native/core (tests/cpp) in build/cxx-tests; extra
# arguments go to the test runner (doctest: e.g. -tc="form*"). KMP_SANITIZE=ON builds them with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${KMP_VENV:-$root/.venv}"
export PATH="$venv/bin:$PATH"
build="$root/build/cxx-tests${KMP_SANITIZE:+-asan}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKMP_CXX_TESTS=ON \
  -DKMP_SANITIZE="${KMP_SANITIZE:-OFF}" -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
cmake --build "$build" --target kmp_core_tests >"$build/build.log" 2>&1 ||
  { grep -E -A5 'error|Error' "$build/build.log" | head -60; exit 1; }
"$build/kmp_core_tests" --minimal "$@"
