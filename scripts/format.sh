#!/usr/bin/env bash
# Brings the sources to the project's layout: clang-format (.clang-format) over native/ and tests/cpp/, and
# ruff's safe fixes (pyproject.toml, [tool.ruff]) over the Python sources.
#   scripts/format.sh           rewrites the files in place, then lists the findings left
#   scripts/format.sh --check   changes nothing: lists the C++ files clang-format would change
#                               and every ruff finding; exits 1 if there is any
# The Python code is wrapped by hand, so it is linted, not run through a formatter.
# Uses the virtual environment that setup.sh made in the main checkout (or $KMP_VENV), as dev.sh
# does; the tools' versions are pinned in scripts/requirements-dev.txt.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${KMP_VENV:-$here/.venv}"
[ -x "$venv/bin/python" ] || venv="$(git -C "$here" worktree list --porcelain | awk 'NR==1{print $2}')/.venv"
clang_format="$venv/bin/clang-format"
ruff="$venv/bin/ruff"
python_dirs=(src tests platform bench scripts fuzz examples)

usage() { echo "usage: scripts/format.sh [--check]" >&2; exit 2; }
check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) usage ;;
esac
[ $# -le 1 ] || usage
for tool in "$clang_format" "$ruff"; do
  [ -x "$tool" ] ||
    { echo "format.sh: no $tool; install scripts/requirements-dev.txt into $venv" >&2; exit 2; }
done

cd "$here"
mapfile -t native < <(find native tests/cpp \( -name '*.cpp' -o -name '*.hpp' \) -type f | LC_ALL=C sort)

if ! $check; then
  "$clang_format" -i --style=file "${native[@]}"
  "$ruff" check --fix --no-unsafe-fixes --exit-zero "${python_dirs[@]}"
  exit 0
fi

status=0
for f in "${native[@]}"; do
  if ! "$clang_format" --style=file "$f" | cmp -s - "$f"; then
    echo "$f: not as clang-format lays it out"
    status=1
  fi
done
"$ruff" check --no-fix "${python_dirs[@]}" || status=1
exit "$status"
