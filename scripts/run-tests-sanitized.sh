#!/usr/bin/env bash
# Runs the whole test suite against a build of the extension modules with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/dev-asan). Any report aborts the run. Python's own allocator
# is switched off (PYTHONMALLOC=malloc) so that AddressSanitizer sees Python objects too: a
# freed or overrun object is then a report, not a silent reuse of a pool block.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
KMP_SANITIZE=ON bash "$root/scripts/run-cxx-tests.sh"
export PYTHONMALLOC=malloc
KMP_SANITIZE=ON exec "$root/scripts/dev.sh" pytest -p no:cacheprovider "$@"
