#!/bin/sh
# Builds the gimbal module as a real gimbal.ko against Debian's newest
# installed amd64 kernel headers (the running kernel may be another one),
# the way board build systems do, "make -C $KDIR M=$PWD/gimbal" in a fresh
# checkout with nothing generated first (in a scratch copy, so no build
# output lands in the tree), and again from gimbal/ copied out on its own.
# Any compiler or modpost warning fails the lane. Nothing is loaded.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)

kdir=${KDIR:-}
if [ -z "$kdir" ]; then
  kdir=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -n 1 || true)
fi
if [ -z "$kdir" ] || [ ! -f "$kdir/Makefile" ]; then
  echo "gimbal-kbuild: no kernel headers (install linux-headers-amd64)" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$top/scripts/gimbal-checkout.sh" "$scratch/checkout"
# Board trees often take the module's directory alone: the version the
# Kbuild file states must then be the project's too.
cp -r "$scratch/checkout/gimbal" "$scratch/alone"

kbuild() { # <module dir>: the board build system's command, W=1 added
  log=$1/build.log
  if ! (cd "$1/.." && make -C "$kdir" M="$PWD/$(basename "$1")" W=1) >"$log" 2>&1; then
    cat "$log"
    echo "gimbal-kbuild: build in $(basename "$1") failed against $kdir" >&2
    exit 1
  fi
  if grep -qi 'warning' "$log"; then
    cat "$log"
    echo "gimbal-kbuild: build in $(basename "$1") warned against $kdir" >&2
    exit 1
  fi
}
kbuild "$scratch/checkout/gimbal"
kbuild "$scratch/alone"
work=$scratch/checkout/gimbal
modinfo -F vermagic "$work/gimbal.ko" >/dev/null
# modinfo explains the module and each parameter; a parameter without a
# description shows as "NAME: (type)".
undescribed=$(modinfo -F parm "$work/gimbal.ko" | grep -E '^[A-Za-z0-9_]+: \([a-z]+\)$' || true)
if [ -n "$undescribed" ]; then
  echo "gimbal-kbuild: parameters without MODULE_PARM_DESC:" >&2
  echo "$undescribed" >&2
  exit 1
fi
for field in description author version; do
  if [ -z "$(modinfo -F "$field" "$work/gimbal.ko")" ]; then
    echo "gimbal-kbuild: modinfo shows no $field" >&2
    exit 1
  fi
done
for ko in "$work/gimbal.ko" "$scratch/alone/gimbal.ko"; do
  version=$(modinfo -F version "$ko")
  if [ "$version" != "$("$top/scripts/project-version.sh")" ]; then
    echo "gimbal-kbuild: $ko reports version '$version'" >&2
    exit 1
  fi
done
echo "gimbal-kbuild: gimbal.ko built cleanly against $(basename "$kdir")"
