#!/bin/sh
# Builds the armhf SDK archive for the board:
#   build/camplatform-sdk-<version>-armhf.tar.gz
# the installed tree of an ARMv7 cross build (libraries, headers, pkg-config
# files, CMake package, tools, module sources, licence) plus
# share/camplatform/toolchain-armhf.cmake for applications. Every path in it
# is relative: unpack it anywhere. Prints the archive's path.
#   LIBC=uclibc  the same for the board's own C library, uClibc-ng:
#     build/camplatform-sdk-<version>-armhf-uclibc.tar.gz
#   built against the uClibc sysroot of scripts/setup.d/62-uclibc.sh, which it
#   carries in share/camplatform/uclibc/ (headers, start files, loader and
#   libc) with share/camplatform/toolchain-armhf-uclibc.cmake in place of the
#   glibc toolchain file.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
version=$("$top/scripts/project-version.sh")
libc=${LIBC:-glibc}
case $libc in
  glibc) suffix="" toolchain=$top/cmake/toolchain-armhf.cmake ;;
  uclibc) suffix=-uclibc toolchain=$top/cmake/toolchain-uclibc.cmake ;;
  *) echo "sdk: unknown LIBC '$libc' (glibc or uclibc)" >&2; exit 2 ;;
esac
name=camplatform-sdk-$version-armhf$suffix
build=$top/build/sdk-armhf$suffix
stage=$build/stage
archive=$top/build/$name.tar.gz

# Its progress goes to stderr: stdout carries only the archive path.
if [ "$libc" = uclibc ]; then
  for step in 62-uclibc 63-uclibc-cxx 64-wolfssl-uclibc; do
    sh "$top/scripts/setup.d/$step.sh" >&2
  done
else
  WOLFSSL_TARGET=armhf sh "$top/scripts/setup.d/60-wolfssl.sh" >&2
fi
cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DBST_TESTS=OFF -DBST_BENCH=OFF >/dev/null
cmake --build "$build" -j "$JOBS" >/dev/null
rm -rf "$stage"
cmake --install "$build" --prefix "$stage/$name" --strip >/dev/null
if [ "$libc" = uclibc ]; then
  share=$stage/$name/share/camplatform
  rm "$share/toolchain-armhf.cmake"
  cp "$top/cmake/sdk-toolchain-uclibc.cmake" "$share/toolchain-armhf-uclibc.cmake"
  sysroot=$(sh "$top/scripts/setup.d/62-uclibc.sh" --print-prefix)
  mkdir -p "$share/uclibc"
  cp -a "$sysroot/lib" "$sysroot/usr" "$sysroot/etc" "$share/uclibc/"
  cp "$top/target/uclibc/gcc-driver.in" "$top/target/uclibc/uclibc-ng.config" "$share/uclibc/"
  # The build's own kernel header path means nothing where the SDK goes.
  sed -i 's|^#define __KERNEL_HEADERS__ .*|#define __KERNEL_HEADERS__ ""|' \
    "$share/uclibc/usr/include/bits/uClibc_config.h"
fi
tar -C "$stage" -czf "$archive" "$name"
echo "$archive"
