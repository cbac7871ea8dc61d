#!/usr/bin/env bash
# Sets up everything the example and the tests need, and is quick when nothing changed:
# system libraries (apt-get, when missing), the virtual environment .venv, the two stand-ins
# (host engine and feed service) and the mod itself, rebuilt only when its sources changed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

say() { printf '[setup] %s\n' "$*"; }

system_packages=(g++ pkg-config libyaml-dev tzdata)
# The headless browser of the pages' tests (they are skipped without it).
system_packages+=(chromium chromium-driver)
# The C++ unit tests of native/core (scripts/run-tests.sh).
system_packages+=(doctest-dev)
missing=()
for p in "${system_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing system packages: ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get install -y -q "${missing[@]}" >/dev/null ||
    { "${as_root[@]}" apt-get update -q >/dev/null && "${as_root[@]}" apt-get install -y -q "${missing[@]}" >/dev/null; }
fi

python="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  say "creating .venv"
  "$python" -m venv .venv
fi
venv_python="$root/.venv/bin/python"

requirements_stamp=".venv/.requirements-$(cat scripts/requirements-dev.txt | sha1sum | cut -c1-12)"
if [ ! -f "$requirements_stamp" ]; then
  say "installing Python packages"
  "$venv_python" -m pip install -q --upgrade pip >/dev/null
  "$venv_python" -m pip install -q -r scripts/requirements-dev.txt
  # The fuzzer is optional: where no build of it exists, scripts/run-fuzz.sh uses hypothesis.
  "$venv_python" -m pip install -q "atheris>=2.3" >/dev/null 2>&1 || say "atheris not available here; fuzzing falls back to hypothesis"
  "$venv_python" -m pip install -q --no-build-isolation -e platform/kelvane -e platform/feedservice
  touch "$requirements_stamp"
fi

source_stamp="$(cat pyproject.toml CMakeLists.txt $(find native src -type f | sort) | sha1sum | cut -c1-12)"
if [ "$(cat .venv/.mod-built 2>/dev/null)" != "$source_stamp" ]; then
  say "building and installing kelvane_mod_pro"
  "$venv_python" -m pip install -q --no-build-isolation --no-deps --force-reinstall \
    --config-settings=cmake.define.KMP_TEST_HOOKS=ON ${KMP_PIP_ARGS:-} .
  echo "$source_stamp" > .venv/.mod-built
fi
say "ready"
