#!/usr/bin/env bash
# Runs the AArch64 wheel on this machine under emulation: a minimal Debian arm64 tree made with
# debootstrap (the first stage here, the second under qemu-user-static), its own CPython 3.11, a
# fresh venv there with the wheel, NumPy, logbook and the stand-ins (wheels fetched here), and the
# stand-in host's end-to-end run recorded and streamed to the stand-in feed service on loopback,
# its rows and feeds checked by the same test as test-wheel.sh runs; then the whole suite against
# the wheel there. Needs root.
#   bash scripts/test-wheel-arm64.sh [WHEEL] [pytest arguments for the suite]
#                            (default: builds the cp311 aarch64 wheel)
#   KMP_ARM64_CACHE=DIR      where finished trees are kept between runs (default:
#                            ~/.cache/kelvane_mod_pro), one folder per recipe: a changed recipe
#                            makes a new tree, and an unfinished one is never kept.
#   KMP_ARM64_BINFMT=machine  the machine's own handler even where a private one could be made
#
# AArch64 programs run through binfmt_misc with qemu-aarch64-static. The handler is registered in
# a binfmt_misc of a user namespace of this run's own (Linux 6.7 or newer), so the machine's own
# table is left as it is; where that is refused, an AArch64 handler that the machine already has
# (update-binfmts --enable qemu-aarch64) is used. Plain qemu-aarch64-static -L TREE runs one
# program but not what it starts (pip, venv and the test start interpreters of their own), so
# it is no way to run the test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
say() { printf '== %s\n' "$*"; }
release=bookworm
mirror=http://deb.debian.org/debian
packages=python3,python3-venv,binutils   # nm, for the suite's check of what the libraries export
python_version=3.11
export DEBIAN_FRONTEND=noninteractive

[ "$(id -u)" = 0 ] || { echo "test-wheel-arm64.sh needs root (debootstrap, chroot)" >&2; exit 1; }
missing=()
command -v debootstrap >/dev/null || missing+=(debootstrap)
[ -x /usr/bin/qemu-aarch64-static ] || missing+=(qemu-user-static)
if ((${#missing[@]})); then
  say "apt-get install ${missing[*]}"
  apt-get install -y -q "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update -q >/dev/null && apt-get install -y -q "${missing[@]}" >/dev/null; }
fi

work="$(mktemp -d)"
namespace_pid=""   # the unshare that runs in the tree, stopped (with all it started) if we are
trap '[ -z "$namespace_pid" ] || kill "$namespace_pid" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
start=$(date +%s)

wheel=""
if (($#)) && [ "${1%.whl}" != "$1" ]; then
  wheel="$1"
  shift
fi
if [ -z "$wheel" ]; then
  host_python="$(ls -d "$HOME"/.pyenv/versions/$python_version.*/bin/python3 2>/dev/null | sort -V | tail -1)"
  host_python="${host_python:-python$python_version}"
  say "the cp311 aarch64 wheel (build-wheel.sh with $host_python)"
  KMP_WHEEL_PYTHONS="$host_python" KMP_WHEEL_ARCHS=aarch64 bash "$root/scripts/build-wheel.sh" \
    "$work/dist" >"$work/build-wheel.log" 2>&1 || { tail -40 "$work/build-wheel.log"; exit 1; }
  wheel="$(ls "$work"/dist/kelvane_mod_pro-*-cp311-cp311-*manylinux2014_aarch64*.whl)"
  say "built in $(($(date +%s) - start)) s"
fi
wheel="$(cd "$(dirname "$wheel")" && pwd)/$(basename "$wheel")"
case "$(basename "$wheel")" in
  *-cp311-cp311-*aarch64*.whl) ;;
  *) echo "$(basename "$wheel") is no CPython 3.11 aarch64 wheel (the tree's Python is $python_version)" >&2; exit 1 ;;
esac

# --- Running AArch64 programs in a tree ---------------------------------------------------------

magic='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
# What runs in the namespaces: $1 the tree, $2 "private" to register the handler here first, then
# the command. The handler's F flag opens qemu now, so the tree needs no copy of it. A pid
# namespace of its own: when the command ends (or this script is killed), nothing it started
# stays behind.
cat >"$work/enter.sh" <<SH
set -eu
tree="\$1" binfmt="\$2"
shift 2
if [ "\$binfmt" = private ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  printf '%s' ':kmp-aarch64:M::$magic:$mask:/usr/bin/qemu-aarch64-static:F' \
    >/proc/sys/fs/binfmt_misc/register
fi
mount --rbind /dev "\$tree/dev"
mount -t proc proc "\$tree/proc"
mount --rbind /sys "\$tree/sys"
[ -z "\${KMP_RUN_DIR:-}" ] || { mkdir -p "\$tree/run/kmp" && mount --bind "\$KMP_RUN_DIR" "\$tree/run/kmp"; }
mount -t tmpfs -o mode=1777 tmpfs "\$tree/tmp"
exec chroot "\$tree" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 "\$@"
SH

# Starts enter.sh in new user, mount and pid namespaces in which every user and group id is the
# same as outside (written from here: unshare's own mapping maps root alone, and dpkg needs the
# others), and waits for it.
in_user_namespace() {
  local fifo="$work/mapped" pid status=0
  rm -f "$fifo" && mkfifo "$fifo"
  unshare --user --mount --propagation private --pid --fork --kill-child \
    bash -c 'read -r _ <"$0" && exec bash "$@"' "$fifo" "$work/enter.sh" "$@" &
  pid=$!
  namespace_pid=$pid
  for _ in $(seq 200); do
    [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null)" != "$(readlink /proc/self/ns/user)" ] && break
    sleep 0.02
  done
  { echo "0 0 4294967295" >"/proc/$pid/uid_map" && echo "0 0 4294967295" >"/proc/$pid/gid_map"; } ||
    { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; return 1; }
  echo mapped >"$fifo"
  wait "$pid" || status=$?
  namespace_pid=""
  return $status
}

# Whether the machine has an enabled AArch64 handler with the F flag (qemu opened when it was
# registered, so that it runs in a chroot without a copy of qemu inside).
machine_handler() {
  local entry
  for entry in /proc/sys/fs/binfmt_misc/*; do
    [ -f "$entry" ] && grep -qx enabled "$entry" &&
      grep -q "magic 7f454c460201010000000000000000000200b700" "$entry" &&
      grep -q "^flags:.*F" "$entry" && return 0
  done
  return 1
}

# How this machine runs AArch64 programs: "private" (a handler of this run's own), "machine" (the
# machine's own handler), or nothing.
binfmt_mode() {
  local probe="$work/probe-binfmt.sh"
  printf '%s\n' 'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc' \
    "printf '%s' ':kmp-probe:M::$magic:$mask:/usr/bin/qemu-aarch64-static:F' >/proc/sys/fs/binfmt_misc/register" >"$probe"
  if [ "${KMP_ARM64_BINFMT:-}" != machine ] && unshare --user --map-root-user --mount bash "$probe" 2>/dev/null; then
    echo private
  elif machine_handler; then
    echo machine
  else
    echo none
  fi
}

binfmt="$(binfmt_mode)"
case "$binfmt" in
  private) say "AArch64 programs through qemu-aarch64-static, registered in this run's own user namespace" ;;
  machine) say "AArch64 programs through the machine's own binfmt_misc handler" ;;
  *) echo "no way to run AArch64 programs here: this kernel refuses a binfmt_misc of a user namespace" \
          "(Linux 6.7 or newer has one), and the machine has no AArch64 handler with the F flag" \
          "(as root: update-binfmts --enable qemu-aarch64)" >&2
     exit 1 ;;
esac

# Runs a command in the tree $1.
inside() {
  local tree="$1"
  shift
  if [ "$binfmt" = private ]; then
    in_user_namespace "$tree" private "$@"
  else
    unshare --mount --propagation private --pid --fork --kill-child bash "$work/enter.sh" "$tree" machine "$@"
  fi
}

# --- The tree, made once per recipe -------------------------------------------------------------

recipe="$release $mirror $packages minbase $(debootstrap --version 2>/dev/null | tail -1)"
key="$(printf '%s' "$recipe" | sha1sum | cut -c1-12)"
cache="${KMP_ARM64_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvane_mod_pro}"
tree="$cache/debian-$release-arm64-$key"
mkdir -p "$cache"
exec 9>"$cache/.debian-$release-arm64.lock"
flock 9   # one run at a time makes a tree; the others wait for it, then use it
if [ ! -f "$tree/.complete" ]; then
  tree_start=$(date +%s)
  making="$tree.making"
  rm -rf "$making" "$tree"
  say "debootstrap --foreign $release arm64 into $making"
  debootstrap --foreign --arch=arm64 --variant=minbase --include="$packages" "$release" "$making" \
    "$mirror" >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; exit 1; }
  say "debootstrap --second-stage, under emulation"
  # In a user namespace no device can be made: debootstrap then takes /dev as it is given, as in
  # a container.
  inside "$making" /usr/bin/env container=lxc /debootstrap/debootstrap --second-stage \
    >>"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; exit 1; }
  printf '%s\n' "$recipe" >"$making/.complete"
  mv "$making" "$tree"
  say "tree made in $(($(date +%s) - tree_start)) s"
else
  say "tree $tree (made before)"
fi
flock -u 9

# --- The run ------------------------------------------------------------------------------------

run="$work/run"   # /run/kmp inside
mkdir -p "$run/wheels" "$run/tree"
say "wheels for inside: $(basename "$wheel"), the stand-ins, NumPy, logbook and pytest"
host_python="$(ls -d "$HOME"/.pyenv/versions/$python_version.*/bin/python3 2>/dev/null | sort -V | tail -1)"
host_python="${host_python:-python3}"
"$host_python" -m pip wheel -q --no-deps --wheel-dir "$run/wheels" "$root/platform/kelvane" \
  "$root/platform/feedservice" 2> >(grep -v "is ignored" >&2)
cp "$wheel" "$run/wheels/"
# What the suite needs besides (as test-wheel.sh installs it).
suite_requirements=("hypothesis>=6" "mypy>=1.18" "typing_extensions>=4.15" "PyYAML==6.0.5")
platforms=(--platform any --platform manylinux2014_aarch64)
for minor in $(seq 17 36); do platforms+=(--platform "manylinux_2_${minor}_aarch64"); done  # glibc 2.36 inside
"$host_python" -m pip download -q --dest "$run/wheels" --only-binary=:all: "${platforms[@]}" \
  --python-version "$python_version" --implementation cp \
  "$run/wheels/$(basename "$wheel")" "$run"/wheels/kelvane-[0-9]*.whl "$run"/wheels/kelvane_feedservice-*.whl \
  "pytest>=7" "${suite_requirements[@]}" 2> >(grep -v "is ignored" >&2)
cp -r "$root/tests" "$root/examples" "$root/fuzz" "$root/platform" "$run/tree/"
find "$run/tree" -name __pycache__ -prune -exec rm -rf {} +

cat >"$run/check.py" <<'PY'
"""The installed wheel, as the emulated AArch64 machine sees it."""
import glob, os, platform, sys
from importlib import metadata
import kelvane_mod_pro, kelvane_mod_pro.mod, kelvane_mod_pro.conf, kelvane_mod_pro.runenv
import kelvane_mod_pro.feeder.feeder, kelvane_mod_pro.feeder.feedpost, kelvane_mod_pro.feeder.logtap

assert platform.machine() == "aarch64", platform.machine()
package = os.path.dirname(kelvane_mod_pro.__file__)
assert package.startswith(sys.prefix), f"kelvane_mod_pro imported from {package}, not the venv"
assert not os.path.exists(package + ".libs"), "the wheel carries bundled libraries"
libraries = glob.glob(os.path.join(package, "**", "*.so"), recursive=True)
assert len(libraries) == 7, libraries
for library in libraries:
    with open(library, "rb") as f:
        header = f.read(20)
    assert header[:4] == b"\x7fELF" and int.from_bytes(header[18:20], "little") == 183, \
        f"{library} is no AArch64 ELF file"
dist = metadata.distribution("kelvane_mod_pro")
listed = {os.path.basename(f) for f in dist.metadata.get_all("License-File") or []}
present = {os.path.basename(str(f)) for f in dist.files or [] if "/licenses/" in str(f)
           and os.path.isfile(dist.locate_file(f))}
expected = {"LICENSE", "libyaml.txt", "nanobind.txt", "robin-map.txt", "libcxx.txt",
            "libcxxabi.txt", "zig.txt", "glibc-nonshared.txt"}
assert expected <= listed & present, f"licence texts missing: {sorted(expected - (listed & present))}"
print(f"  kelvane_mod_pro {kelvane_mod_pro.__version__} on Python {sys.version.split()[0]},"
      f" {platform.machine()}, glibc {platform.libc_ver()[1]}: {len(libraries)} AArch64 libraries")
PY

# The suite's arguments, quoted for the shell inside.
printf '%q ' "$@" >"$run/suite-arguments"
cat >"$run/run.sh" <<SH
set -u
say() { printf '== %s\\n' "\$*"; }
cd /run/kmp/tree
python3 -m venv /tmp/venv &&
  /tmp/venv/bin/python -m pip install -q --no-index --find-links /run/kmp/wheels kelvane_mod_pro \\
    kelvane kelvane-feedservice pytest ${suite_requirements[*]@Q} || exit 1
say "the wheel as installed, and a run recorded and streamed"
started=\$(date +%s)
/tmp/venv/bin/python /run/kmp/check.py || exit 1
/tmp/venv/bin/python -m pytest -p no:cacheprovider -q \\
  tests/test_end_to_end.py::test_example_strategy_is_recorded_and_streamed || exit 1
say "the whole suite against the wheel, under emulation (\$((\$(date +%s) - started)) s so far)"
eval "set -- \$(cat /run/kmp/suite-arguments)"
exec /tmp/venv/bin/python -m pytest -p no:cacheprovider -q tests "\$@"
SH

say "inside the tree: a fresh venv with the wheel, the end-to-end run, the suite"
run_start=$(date +%s)
status=0
KMP_RUN_DIR="$run" inside "$tree" /bin/bash /run/kmp/run.sh || status=$?
say "inside: $(($(date +%s) - run_start)) s; all told: $(($(date +%s) - start)) s"
exit $status
