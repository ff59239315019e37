#!/bin/sh
# build.sh <kernel source dir>
# Builds a board's own kernel source for qemu's ARM virt machine, out of
# tree, and prints the build directory: the zImage to boot, and the tree
# that external modules build against (make -C <dir> M=...). Cached under
# $DEPS/board-kernel-<version>-<hash of the tree, fragment and compiler>/.
# Configuration: multi_v7_defconfig with every module option turned off
# (the guest carries no module tree), then fragment.config, each of whose
# options must be taken.
set -eu
tree=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
deps=${DEPS:-$top/.deps}
fragment=$here/fragment.config
cross="ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-"
JOBS=${JOBS:-$(nproc)}

[ -f "$tree/Makefile" ] && [ -d "$tree/arch/arm" ] || {
  echo "board-kernel: $tree is not a kernel source tree" >&2; exit 2; }
# shellcheck disable=SC2086
version=$(make -s -C "$tree" $cross kernelversion)
# The tree's identity: every file's path, size and time (a changed file
# builds anew), with the fragment, this script and the compiler.
hash=$( (cd "$tree" && find . -path ./.git -prune -o -type f -printf '%P %s %T@\n' | sort;
         cat "$fragment" "$here/build.sh"; arm-linux-gnueabihf-gcc --version) | sha256sum | cut -c1-12)
dir=$deps/board-kernel-$version-$hash
[ -f "$dir/.complete" ] && { echo "$dir"; exit 0; }

mkdir -p "$deps"
exec 9>"$deps/.board-kernel.lock"
flock 9
[ -f "$dir/.complete" ] && { echo "$dir"; exit 0; }
rm -rf "$dir"
mkdir -p "$dir"
log=$dir.log
echo "board-kernel: building Linux $version from $tree (log: $log)" >&2
{
  # shellcheck disable=SC2086
  make -C "$tree" O="$dir" $cross multi_v7_defconfig
  sed -i 's/^\(CONFIG_[A-Za-z0-9_]*\)=m$/# \1 is not set/' "$dir/.config"
  "$tree/scripts/kconfig/merge_config.sh" -m -O "$dir" "$dir/.config" "$fragment"
  # shellcheck disable=SC2086
  make -C "$tree" O="$dir" $cross olddefconfig
} >"$log" 2>&1 || { tail -n 30 "$log" >&2; echo "board-kernel: configuration failed" >&2; exit 1; }
missing=""
for opt in $(grep -o '^CONFIG_[A-Za-z0-9_]*=y' "$fragment" | cut -d= -f1); do
  grep -q "^$opt=y" "$dir/.config" || missing="$missing $opt"
done
if [ -n "$missing" ]; then
  echo "board-kernel: the configuration did not take:$missing" >&2
  exit 1
fi
# zImage, then the (empty) module pass that writes Module.symvers for
# external modules.
# shellcheck disable=SC2086
make -C "$tree" O="$dir" $cross -j "$JOBS" zImage modules >>"$log" 2>&1 || {
  tail -n 30 "$log" >&2; echo "board-kernel: build failed" >&2; exit 1; }
touch "$dir/.complete"
echo "$dir"
