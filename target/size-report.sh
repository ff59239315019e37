#!/bin/sh
# size-report.sh <armhf build dir>
# Prints each library's stripped size and its NEEDED entries.
set -eu
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '%-16s %10s %10s %8s %8s  %s\n' library stripped text data bss NEEDED
for lib in basalt tether dms; do
  so=$(find "$build" -name "lib$lib.so.*.*" -type f | head -n1)
  [ -n "$so" ] || continue
  arm-linux-gnueabihf-strip -o "$tmp/lib$lib.so" "$so"
  bytes=$(wc -c <"$tmp/lib$lib.so")
  set -- $(arm-linux-gnueabihf-size "$tmp/lib$lib.so" | tail -n1)
  needed=$(arm-linux-gnueabihf-readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  printf '%-16s %10s %10s %8s %8s  %s\n' "lib$lib.so" "$bytes" "$1" "$2" "$3" "$needed"
done
