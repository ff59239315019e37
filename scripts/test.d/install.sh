#!/bin/sh
# Installs the default build into a scratch prefix and builds an application
# against it twice: through pkg-config and through find_package().
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$top/build/default" --prefix "$tmp/prefix" >/dev/null
export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig"
cc -std=c99 -Wall -Werror "$top/tests/install/main.c" $(pkg-config --cflags --libs libbasalt) -o "$tmp/pc"
LD_LIBRARY_PATH="$tmp/prefix/lib" "$tmp/pc"
cmake -S "$top/tests/install" -B "$tmp/build" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/build" >/dev/null
"$tmp/build/consumer"
readelf -d "$tmp/prefix/lib/libbasalt.so.1" | grep -q 'SONAME.*libbasalt.so.1'
echo "install: pkg-config and CMake package consumers build and run"
