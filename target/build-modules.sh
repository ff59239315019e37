#!/bin/sh
# build-modules.sh <kernel abi> <out dir>
# Builds the test modules (GPIO chip, bus netlink) and, when present, gimbal
# for Debian's amd64 kernel and (cross) for its armmp kernel, with W=1; any
# compiler or modpost warning fails the build. gimbal is built as board
# build systems build it, "make -C $KDIR M=$PWD/gimbal" in a fresh checkout
# with nothing generated first. Results: <out>/<flavour>/*.ko.
#   BOARD_KDIR=<build dir> BOARD_TREE=<source dir> build-modules.sh - <out>
# builds them instead for a board kernel built out of tree
# (target/board-kernel/build.sh), flavour "board", cross for ARM.
set -eu
abi=$1 out=$2
top=$(cd "$(dirname "$0")/.." && pwd)
deps=${DEPS:-$top/.deps}/target
JOBS=${JOBS:-$(nproc)}

mods="$top/target/gpio-test-chip $top/target/bus-netlink"
[ -f "$top/gimbal/Kbuild" ] && mods="$mods $top/gimbal"

flavours="amd64 armmp"
[ -z "${BOARD_KDIR:-}" ] || flavours=board

for flavour in $flavours; do
  case $flavour in
    amd64) kdir=$deps/amd64/usr/src/linux-headers-$abi-amd64; cross="" ;;
    armmp) kdir=$deps/armhf/usr/src/linux-headers-$abi-armmp
           cross="ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-" ;;
    board) kdir=$BOARD_KDIR
           cross="ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-" ;;
  esac
  rm -rf "$out/$flavour"
  mkdir -p "$out/$flavour"
  for src in $mods; do
    name=$(basename "$src")
    # Kbuild writes its objects beside the sources: build in a copy.
    if [ "$name" = gimbal ]; then
      "$top/scripts/gimbal-checkout.sh" "$out/$flavour/checkout"
      work=$out/$flavour/checkout/gimbal
    else
      work=$out/$flavour/src-$name
      cp -r "$src" "$work"
    fi
    log=$work/build.log
    # shellcheck disable=SC2086
    if ! (cd "$work/.." && make -C "$kdir" M="$PWD/${work##*/}" $cross W=1 -j "$JOBS") >"$log" 2>&1; then
      cat "$log"
      echo "modules: $name for $flavour failed"
      exit 1
    fi
    # Kernels before 4.12 add -I$(srctree)/$(src) for an external module
    # of an out-of-tree build, a directory that never exists: W=1 then
    # warns about it for every object. Exactly that warning is let through.
    stray="cc1: warning: ${BOARD_TREE:-/nonexistent}/$work: No such file or directory [-Wmissing-include-dirs]"
    if grep -E 'warning:|WARNING:' "$log" | grep -v 'Skipping BTF generation' \
        | grep -v -x -F -e "$stray"; then
      echo "modules: $name for $flavour has warnings"
      exit 1
    fi
    find "$work" -name '*.ko' -exec cp {} "$out/$flavour/" \;
  done
  echo "modules $flavour: $(cd "$out/$flavour" && ls ./*.ko | tr '\n' ' ')"
done
