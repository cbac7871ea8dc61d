#!/usr/bin/env bash
# Runs the whole test suite against a build of the extension modules with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/dev-asan). Any report aborts the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
KMP_SANITIZE=ON exec "$root/scripts/dev.sh" pytest -p no:cacheprovider "$@"
