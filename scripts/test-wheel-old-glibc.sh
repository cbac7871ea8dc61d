#!/usr/bin/env bash
# Runs a wheel on the oldest glibc that this machine's package mirror offers: a minimal Debian
# 11 (glibc 2.31) made with debootstrap under var/glibc-old/, with a CPython 3.11 compiled there
# from Debian's source of it (Debian 11 ships none newer than 3.9). The wheel is installed into
# a fresh venv inside, from wheels fetched here, and records and streams a run of the stand-in
# host, as in test-wheel.sh. Needs root; the first run takes some minutes, later ones reuse the
# tree. Not part of .ci/run (the tree and the interpreter take too long to make there).
#   bash scripts/test-wheel-old-glibc.sh [WHEEL]   (default: dist/'s cp311 manylinux wheel for this machine)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
say() { printf '== %s\n' "$*"; }
release=bullseye
tree="$root/var/glibc-old/$release"
python_version=3.11
wheel="${1:-$(ls "$root"/dist/kelvane_mod_pro-*-cp311-cp311-manylinux*_"$(uname -m)".whl | head -1)}"
export DEBIAN_FRONTEND=noninteractive

if [ ! -x "$tree/usr/bin/gcc" ]; then
  command -v debootstrap >/dev/null || apt-get install -y -q debootstrap >/dev/null ||
    { apt-get update -q >/dev/null && apt-get install -y -q debootstrap >/dev/null; }
  say "debootstrap $release into ${tree#"$root"/}"
  rm -rf "$tree" && mkdir -p "$tree"
  debootstrap --variant=minbase \
    --include=build-essential,libffi-dev,zlib1g-dev,libsqlite3-dev,libssl-dev,ca-certificates \
    "$release" "$tree" http://deb.debian.org/debian >"$tree.log" 2>&1 || { tail -20 "$tree.log"; exit 1; }
fi

# Runs a command inside the tree, with /dev and /proc, in a mount namespace of its own.
inside() {
  unshare --mount --propagation private bash -c '
    mount --bind /dev "$1/dev" && mount -t proc proc "$1/proc" && shift && exec chroot "$@"' \
    _ "$tree" "$tree" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

python="/opt/python$python_version/bin/python$python_version"
if [ ! -x "$tree$python" ]; then
  say "CPython $python_version from Debian's source, compiled against glibc 2.31"
  sources="$root/var/glibc-old/sources"
  mkdir -p "$sources/lists/partial"
  echo "deb-src http://deb.debian.org/debian bookworm main" >"$sources/sources.list"
  apt_options=(-q -o "Dir::Etc::SourceList=$sources/sources.list" -o Dir::Etc::SourceParts=/dev/null
               -o "Dir::State::Lists=$sources/lists")
  apt-get "${apt_options[@]}" update >/dev/null
  (cd "$sources" && apt-get "${apt_options[@]}" source --download-only "python$python_version" >/dev/null 2>&1)
  rm -rf "$tree/src" && mkdir -p "$tree/src"
  tar xzf "$(ls "$sources"/python"$python_version"_*.orig.tar.gz | head -1)" -C "$tree/src"
  inside /bin/bash -c "cd /src/Python-* && ./configure --prefix=/opt/python$python_version \
    >/src/configure.log 2>&1 && make -j$(nproc) >/src/make.log 2>&1 && make install >/src/install.log 2>&1" ||
    { tail -20 "$tree"/src/*.log; exit 1; }
fi

say "wheels for inside: $(basename "$wheel"), the stand-ins, their dependencies and pytest"
rm -rf "$tree/wheels" "$tree/tree" "$tree/venv" && mkdir -p "$tree/wheels" "$tree/tree"
host_python="$(ls -d "$HOME"/.pyenv/versions/$python_version.*/bin/python3 2>/dev/null | sort -V | tail -1)"
host_python="${host_python:-python3}"
"$host_python" -m pip wheel -q --no-deps --wheel-dir "$tree/wheels" "$root/platform/kelvane" \
  "$root/platform/feedservice" 2> >(grep -v "is ignored" >&2)
cp "$wheel" "$tree/wheels/"
"$host_python" -m pip download -q --dest "$tree/wheels" --only-binary=:all: \
  --platform manylinux_2_31_x86_64 --platform manylinux2014_x86_64 --platform any \
  --python-version "$python_version" --implementation cp \
  "$tree/wheels/$(basename "$wheel")" "$tree"/wheels/kelvane-[0-9]*.whl "$tree"/wheels/kelvane_feedservice-*.whl \
  "pytest>=7" 2> >(grep -v "is ignored" >&2)
cp -r "$root/tests" "$root/examples" "$tree/tree/"
find "$tree/tree" -name __pycache__ -prune -exec rm -rf {} +

say "inside $release: $(inside ldd --version | head -1)"
inside "$python" -m venv /venv
inside /venv/bin/python -m pip install -q --no-index --find-links /wheels kelvane_mod_pro kelvane \
  kelvane-feedservice pytest
inside /bin/bash -c 'cd /tree && /venv/bin/python -c "
import platform, kelvane_mod_pro.mod, kelvane_mod_pro.runenv, kelvane_mod_pro.conf
import kelvane_mod_pro.feeder.feeder, kelvane_mod_pro.feeder.feedpost, kelvane_mod_pro.feeder.logtap
print(\"  kelvane_mod_pro\", kelvane_mod_pro.__version__, \"imported on\", *platform.libc_ver())
" && /venv/bin/python -m pytest -p no:cacheprovider -q \
  tests/test_end_to_end.py::test_example_strategy_is_recorded_and_streamed'
