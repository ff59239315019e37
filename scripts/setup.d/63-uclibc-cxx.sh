#!/bin/sh
# The C++ runtime the tests need on uClibc: libstdc++ 12 (libstdc++-v3 of
# Debian's gcc-12-source, static, position-independent) and GoogleTest/GMock
# (Debian's libgtest-dev source), built against the uClibc sysroot of
# 62-uclibc.sh into a prefix beside it:
#   .deps/uclibc-ng-<version>-armhf-<hash>-cxx12/
# Cached like the sysroot; instant and silent when complete.
#   --print-prefix   prints the prefix and exits
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
sysroot=$(sh "$top/scripts/setup.d/62-uclibc.sh" --print-prefix)
prefix=$sysroot-cxx12
if [ "${1:-}" = --print-prefix ]; then
  echo "$prefix"
  exit 0
fi
[ -f "$prefix/.complete" ] && exit 0
[ -f "$sysroot/.complete" ] || exit 0
gcc_src=/usr/src/gcc-12/gcc-12.2.0-dfsg.tar.xz
gtest_src=/usr/src/googletest
for need in "$gcc_src:gcc-12-source" "$gtest_src:libgtest-dev"; do
  [ -e "${need%%:*}" ] || {
    echo "63-uclibc-cxx: ${need%%:*} is missing (${need#*:})" >&2; exit 1; }
done

exec 9>"$top/.deps/.uclibc-cxx.lock"
flock 9
[ -f "$prefix/.complete" ] && exit 0

log=$prefix.log
: >"$log"
build=$top/.deps/build/${prefix##*/}
rm -rf "$build" "$prefix"
mkdir -p "$build"
echo "setup: building libstdc++ 12 and GoogleTest against uClibc into ${prefix#$top/}"
fail() {
  echo "63-uclibc-cxx: $1; last lines of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
}
jobs=${JOBS:-4}
specs="-specs=$sysroot/uclibc.specs"
cross=arm-linux-gnueabihf

# libstdc++-v3 alone, with the few parts of the GCC tree its build reads.
tar -xJf "$gcc_src" -C "$build" --wildcards \
  'gcc-12.2.0/libstdc++-v3' 'gcc-12.2.0/libgcc' 'gcc-12.2.0/libiberty' \
  'gcc-12.2.0/include' 'gcc-12.2.0/config' 'gcc-12.2.0/gcc/BASE-VER' \
  'gcc-12.2.0/gcc/DATESTAMP' 'gcc-12.2.0/gcc/DEV-PHASE' 'gcc-12.2.0/*.sh' \
  'gcc-12.2.0/config.*' 'gcc-12.2.0/install-sh' 'gcc-12.2.0/mkinstalldirs' \
  'gcc-12.2.0/missing' 'gcc-12.2.0/config-ml.in' 'gcc-12.2.0/move-if-change' \
  'gcc-12.2.0/libtool-ldflags' 'gcc-12.2.0/multilib.am' 'gcc-12.2.0/depcomp' \
  'gcc-12.2.0/compile' >>"$log" 2>&1 || fail "unpacking failed"
# libgcc's configure would pick the thread model's header; POSIX threads.
cp "$build/gcc-12.2.0/libgcc/gthr-posix.h" "$build/gcc-12.2.0/libgcc/gthr-default.h"
mkdir -p "$build/libstdc++"
(cd "$build/libstdc++" &&
  CC="$cross-gcc $specs" CXX="$cross-g++ $specs" \
  AR=$cross-ar RANLIB=$cross-ranlib NM=$cross-nm AS=$cross-as LD=$cross-ld \
  OBJDUMP=$cross-objdump STRIP=$cross-strip \
  CFLAGS="-O2 -g0" CXXFLAGS="-O2 -g0" \
  "$build/gcc-12.2.0/libstdc++-v3/configure" \
    --build=x86_64-linux-gnu --host=arm-linux-uclibcgnueabihf \
    --prefix="$prefix/usr" --with-gxx-include-dir="$prefix/usr/include/c++/12" \
    --disable-multilib --disable-nls --disable-shared --with-pic \
    --disable-libstdcxx-pch --enable-clocale=generic --enable-threads=posix \
    --enable-tls --disable-werror &&
  make -j "$jobs" && make install) >>"$log" 2>&1 || fail "libstdc++ build failed"

# GoogleTest and GMock from Debian's source, with the project's toolchain file.
cmake -S "$gtest_src" -B "$build/googletest" \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-uclibc.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix/usr" \
  -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  >>"$log" 2>&1 &&
  cmake --build "$build/googletest" -j "$jobs" >>"$log" 2>&1 &&
  cmake --install "$build/googletest" >>"$log" 2>&1 || fail "GoogleTest build failed"
touch "$prefix/.complete"
rm -rf "$build"
