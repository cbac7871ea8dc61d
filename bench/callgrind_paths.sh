#!/usr/bin/env bash
# Instructions per call of the mod's hot paths under callgrind (see bench/callgrind_paths.py):
#   bash bench/callgrind_paths.sh [N] [PATH ...]      (N calls each, default 2000)
# Uses the development build (scripts/dev.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
n="${1:-2000}"
shift || true
paths=("$@")
[ ${#paths[@]} -gt 0 ] || paths=(write trade log settlement)
export PYTHONHASHSEED=0 OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
collected() {
  setarch -R "$here/scripts/dev.sh" valgrind --tool=callgrind --callgrind-out-file=/dev/null \
    python "$here/bench/callgrind_paths.py" "$1" "$2" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
printf '%-12s %14s %14s %12s\n' path "Ir at 0" "Ir at $n" "Ir per call"
for p in "${paths[@]}"; do
  base="$(collected "$p" 0)"
  full="$(collected "$p" "$n")"
  printf '%-12s %14s %14s %12.1f\n' "$p" "$base" "$full" "$(echo "($full - $base) / $n" | bc -l)"
done
