#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over the C++ sources in native/, with the compile database of the
# development build (build/dev, which scripts/dev.sh configures and builds incrementally first).
#   scripts/tidy.sh           every source and header of native/ but those listed in `skipped`
#                             below; exits 1 on any finding
#   scripts/tidy.sh --all     every source and header of native/
#   scripts/tidy.sh FILE ...  just these sources (and the headers of native/ they include)
# Installs Debian's clang-tidy when it is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

# Files left out of the default run (`--all` checks them too); none at present.
skipped=()

usage() { echo "usage: scripts/tidy.sh [--all | FILE ...]" >&2; exit 2; }
all=false
files=()
for arg in "$@"; do
  case "$arg" in
    --all) all=true ;;
    -*) usage ;;
    *) files+=("$arg") ;;
  esac
done
if $all && ((${#files[@]})); then usage; fi

if ! command -v clang-tidy >/dev/null; then
  echo "[tidy] installing clang-tidy"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get install -y -q clang-tidy >/dev/null ||
    { "${as_root[@]}" apt-get update -q >/dev/null && "${as_root[@]}" apt-get install -y -q clang-tidy >/dev/null; }
fi

bash scripts/dev.sh true
database=build/dev
[ -f "$database/compile_commands.json" ] ||
  { echo "tidy.sh: no $database/compile_commands.json (scripts/dev.sh makes it)" >&2; exit 2; }

is_skipped() {
  local path="${1#"$here"/}" prefix
  for prefix in "${skipped[@]}"; do
    [[ "$path" == "$prefix"* ]] && return 0
  done
  return 1
}

if ((${#files[@]} == 0)); then
  mapfile -t files < <(find native -name '*.cpp' -type f | LC_ALL=C sort)
fi
sources=()
for f in "${files[@]}"; do
  if $all || ! is_skipped "$f"; then sources+=("$f"); fi
done

# One clang-tidy per source, in parallel; a header's finding is reported once.
report="$(printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p "$database" 2>&1 || true)"
findings="$(grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error):|^Error while processing' <<<"$report" |
  LC_ALL=C sort -u || true)"
kept=()
while IFS= read -r line; do
  [ -n "$line" ] || continue
  if $all || ! is_skipped "${line%%:*}"; then kept+=("${line#"$here"/}"); fi
done <<<"$findings"

if ((${#kept[@]})); then
  printf '%s\n' "${kept[@]}"
  echo "[tidy] ${#kept[@]} finding(s) in ${#sources[@]} source(s)"
  exit 1
fi
echo "[tidy] clean: ${#sources[@]} source(s)"
