#!/bin/sh
# gimbal-checkout.sh <dest>: the files a fresh checkout has for building the
# gimbal module (gimbal/, the version script, the top CMakeLists.txt) copied
# into <dest>, and nothing generated, so that a Kbuild run there starts as a
# board build system's does: make -C $KDIR M=$PWD/gimbal.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
mkdir -p "$dest"
files="gimbal scripts/project-version.sh CMakeLists.txt"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # shellcheck disable=SC2086
  git -C "$top" ls-files -z -- $files | (cd "$top" && tar --null -T - -cf -) | tar -C "$dest" -xf -
else
  # An unpacked source archive: only what git would track.
  mkdir -p "$dest/scripts"
  cp "$top/CMakeLists.txt" "$dest/"
  cp "$top/scripts/project-version.sh" "$dest/scripts/"
  cp -r "$top/gimbal" "$dest/"
  find "$dest/gimbal" \( -name '*.o' -o -name '*.ko' -o -name '*.cmd' -o -name '*.mod' \
    -o -name '*.mod.c' -o -name modules.order -o -name Module.symvers \) -delete
fi
