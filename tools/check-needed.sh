#!/bin/sh
# check-needed.sh <readelf> <program>...
# The board's user space has no C++ run time: fails when a tool needs
# libstdc++ or libgcc_s at run time.
set -eu
readelf=$1
shift
fail=0
for prog in "$@"; do
  needed=$("$readelf" -d "$prog" | grep NEEDED || true)
  echo "$(basename "$prog"):"
  echo "$needed"
  if echo "$needed" | grep -E 'libstdc\+\+|libgcc_s' >/dev/null; then
    echo "$prog depends on the C++ run time"
    fail=1
  fi
done
exit $fail
