#!/bin/sh
# stage-libs.sh <readelf> <dest dir> <search path (colon-separated)> <elf>...
# Copies into <dest dir> every shared library the given programs need,
# following NEEDED entries transitively, plus the program interpreter, so
# that dynamically linked test programs run in a guest that has no C
# library of its own.
set -eu
readelf=$1 dest=$2 search=$3
shift 3
mkdir -p "$dest"

find_lib() {
  old_ifs=$IFS; IFS=:
  for d in $search; do
    if [ -e "$d/$1" ]; then IFS=$old_ifs; echo "$d/$1"; return 0; fi
  done
  IFS=$old_ifs
  return 1
}

todo="$*"
while [ -n "$todo" ]; do
  next=""
  for elf in $todo; do
    interp=$("$readelf" -l "$elf" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
    if [ -n "$interp" ] && [ ! -e "$dest/${interp##*/}" ]; then
      cp -L "$(find_lib "${interp##*/}")" "$dest/${interp##*/}"
    fi
    for lib in $("$readelf" -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [ -e "$dest/$lib" ] && continue
      path=$(find_lib "$lib") || { echo "stage-libs: $lib (needed by $elf) not found" >&2; exit 1; }
      cp -L "$path" "$dest/$lib"
      next="$next $dest/$lib"
    done
  done
  todo=$next
done
