#!/bin/sh
# Builds the gimbal module as a real gimbal.ko against Debian's newest
# installed amd64 kernel headers (the running kernel may be another one),
# in a scratch copy so no build output lands in the tree. Any compiler or
# modpost warning fails the lane. Nothing is loaded.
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$top"/gimbal/Kbuild "$top"/gimbal/*.c "$top"/gimbal/*.h "$top"/gimbal/include "$work"/
"$top/scripts/project-version.sh" --headers "$work"

log=$work/build.log
if ! make -C "$kdir" M="$work" W=1 modules >"$log" 2>&1; then
  cat "$log"
  echo "gimbal-kbuild: build failed against $kdir" >&2
  exit 1
fi
if grep -qi 'warning' "$log"; then
  cat "$log"
  echo "gimbal-kbuild: build warned against $kdir" >&2
  exit 1
fi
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
version=$(modinfo -F version "$work/gimbal.ko")
if [ "$version" != "$("$top/scripts/project-version.sh")" ]; then
  echo "gimbal-kbuild: gimbal.ko reports version '$version'" >&2
  exit 1
fi
echo "gimbal-kbuild: gimbal.ko built cleanly against $(basename "$kdir")"
