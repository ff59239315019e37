#!/bin/sh
# Builds the armhf SDK archive for the board:
#   build/camplatform-sdk-<version>-armhf.tar.gz
# the installed tree of an ARMv7 cross build (libraries, headers, pkg-config
# files, CMake package, tools, module sources, licence) plus
# share/camplatform/toolchain-armhf.cmake for applications. Every path in it
# is relative: unpack it anywhere. Prints the archive's path.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
version=$("$top/scripts/project-version.sh")
name=camplatform-sdk-$version-armhf
build=$top/build/sdk-armhf
stage=$build/stage
archive=$top/build/$name.tar.gz

# Its progress goes to stderr: stdout carries only the archive path.
WOLFSSL_TARGET=armhf sh "$top/scripts/setup.d/60-wolfssl.sh" >&2
cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBST_TESTS=OFF -DBST_BENCH=OFF >/dev/null
cmake --build "$build" -j "$JOBS" >/dev/null
rm -rf "$stage"
cmake --install "$build" --prefix "$stage/$name" --strip >/dev/null
tar -C "$stage" -czf "$archive" "$name"
echo "$archive"
