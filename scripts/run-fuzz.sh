#!/usr/bin/env bash
# Fuzzes the settings loader and the feed writer for a bounded time each:
#   bash scripts/run-fuzz.sh [seconds per target, default 60]
# With atheris installed (scripts/requirements-dev.txt) libFuzzer drives the search from the seeds
# in fuzz/corpus/<target>/; without it hypothesis stands in with a fixed, deterministic budget.
# An input that fails is kept in fuzz/regressions/<target>/ and replayed by
# tests/test_reliability_regressions.py. Exits non-zero when a target found something.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for target in conf feeds; do
  mkdir -p "$work/$target" "$root/fuzz/regressions/$target"
  echo "== fuzz $target: $seconds s"
  if "$root/scripts/dev.sh" python -c 'import atheris' 2>/dev/null; then
    "$root/scripts/dev.sh" python "$root/fuzz/fuzz_$target.py" "$work/$target" "$root/fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$root/fuzz/regressions/$target/" >"$work/$target.log" 2>&1
    rc=$?
    grep -E '^(INFO: Seed|#[0-9]+ +(INITED|DONE))|^Done [0-9]+ runs|stat::number_of_executed_units|ERROR|Test unit written' "$work/$target.log"
    [ $rc -eq 0 ] || { tail -40 "$work/$target.log"; status=1; }
  else
    "$root/scripts/dev.sh" python "$root/fuzz/fuzz_$target.py" --hypothesis "$((seconds * 50))" || status=1
  fi
done
exit $status
