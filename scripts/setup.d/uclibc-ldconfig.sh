#!/bin/sh
# Rewrites a uClibc sysroot's loader cache (etc/ld.so.cache) from the shared
# libraries in its lib directories, with the host build of uClibc's ldconfig.
#   uclibc-ldconfig.sh <sysroot> [extra lib dir inside it]...
set -eu
root=$1
shift
mkdir -p "$root/etc"
: >"$root/etc/ld.so.conf"
for dir in /lib /usr/lib "$@"; do
  echo "$dir" >>"$root/etc/ld.so.conf"
done
exec "$root/ldconfig.host" -r "$root"
