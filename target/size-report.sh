#!/bin/sh
# size-report.sh <armhf build dir>
# Prints each library's stripped size (and its sections) and its NEEDED
# entries; libtether's size includes the wolfSSL linked into it.
set -eu
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

report() { # <name> <shared object>
  arm-linux-gnueabihf-strip -o "$tmp/$1" "$2"
  bytes=$(wc -c <"$tmp/$1")
  # size prints: text data bss dec hex filename
  sections=$(arm-linux-gnueabihf-size "$tmp/$1" | awk 'NR == 2 { print $1, $2, $3 }')
  needed=$(arm-linux-gnueabihf-readelf -d "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  # shellcheck disable=SC2086
  printf '%-18s %9s %9s %7s %6s  %s\n' "$1" "$bytes" $sections "$needed"
}

printf '%-18s %9s %9s %7s %6s  %s\n' library stripped text data bss NEEDED
for lib in basalt tether dms; do
  so=$(find "$build" -type f -regex ".*/lib$lib\.so\.[0-9]+\.[0-9]+\.[0-9]+" | head -n1)
  [ -n "$so" ] && report "lib$lib.so" "$so"
done
exit 0
