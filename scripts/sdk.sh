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
# The archive depends on the sources alone: built twice from one commit, in
# any directories, it has the same bytes (entries sorted by name, every time
# the commit's, owner and group 0, no name or time in the gzip header, no
# build directory in the binaries). The time is SOURCE_DATE_EPOCH when set,
# else the commit's (git log -1 %ct), else the top CMakeLists.txt's.
#   SDK_BUILD_DIR  build directory (default build/sdk-armhf[-uclibc])
#   SDK_OUT_DIR    where the archive goes (default build)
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
build=${SDK_BUILD_DIR:-$top/build/sdk-armhf$suffix}
stage=$build/stage
mkdir -p "${SDK_OUT_DIR:-$top/build}"
archive=$(cd "${SDK_OUT_DIR:-$top/build}" && pwd)/$name.tar.gz
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct 2>/dev/null || stat -c %Y "$top/CMakeLists.txt")
fi

# Its progress goes to stderr: stdout carries only the archive path.
if [ "$libc" = uclibc ]; then
  for step in 62-uclibc 63-uclibc-cxx 64-wolfssl-uclibc; do
    sh "$top/scripts/setup.d/$step.sh" >&2
  done
else
  WOLFSSL_TARGET=armhf sh "$top/scripts/setup.d/60-wolfssl.sh" >&2
fi
# Built with the installed RUNPATH ($ORIGIN...) from the start: CMake would
# otherwise pad the build directory's path into every binary and overwrite it
# at install, leaving the binary's layout depending on that path's length.
cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DBST_TESTS=OFF -DBST_BENCH=OFF \
  -DBST_REPRODUCIBLE=ON -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON >/dev/null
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
# Modes as a umask of 022 gives them, whatever the caller's umask.
LC_ALL=C tar -C "$stage" --sort=name --format=gnu --mtime="@$SOURCE_DATE_EPOCH" \
  --owner=0 --group=0 --numeric-owner --mode=u+w,go-w,a+rX -cf - "$name" \
  | gzip -n >"$archive"
echo "$archive"
