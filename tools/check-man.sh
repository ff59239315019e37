#!/bin/sh
# check-man.sh <program> <man page>
# The man page names every long option the program's --help lists, and (when
# groff is there) renders without a warning.
set -eu
prog=$1 page=$2
fail=0
for opt in $("$prog" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  escaped=$(echo "$opt" | sed 's/-/\\\\-/g')
  if ! grep -q -- "$escaped" "$page"; then
    echo "$page does not name $opt"
    fail=1
  fi
done
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "$warnings"
    fail=1
  fi
fi
exit $fail
