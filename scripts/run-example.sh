#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the example backtest with the mod; options go to
# scripts/run_example.py (--failing, --use-my-home, --service-down-at-end, --start, --end,
# --strategy).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
exec .venv/bin/python scripts/run_example.py "$@"
