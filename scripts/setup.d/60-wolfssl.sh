#!/bin/sh
# Builds wolfSSL from Debian's source package into a project-local prefix:
#   .deps/wolfssl-<version>-pic-<arch>-<options hash>/
# with the feature set of cmake/wolfssl-options.txt: a position-independent
# static library that libtether links into itself. Instant and silent when
# that prefix is complete.
#   WOLFSSL_TARGET=armhf  cross-builds for 32-bit ARMv7 (arm-linux-gnueabihf)
#   WOLFSSL_TARGET=native (default) builds for this machine
#   WOLFSSL_TARGET=musl   builds for this machine against musl (musl-gcc)
#   WOLFSSL_TARGET=uclibc cross-builds for ARMv7 against the uClibc-ng
#                         sysroot of 62-uclibc.sh (its hash in the prefix's)
#   --print-prefix        prints the prefix for the target and exits
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
version=5.5.4
options=$top/cmake/wolfssl-options.txt
target=${WOLFSSL_TARGET:-native}

# cpu: the target's processor as the options file's cflags-<cpu> lines name it.
case $target in
  native) arch=$(dpkg --print-architecture) cpu=$(uname -m) ;;
  armhf) arch=armhf cpu=arm ;;
  musl) arch=musl cpu=$(uname -m) ;;
  uclibc) arch="uclibc-armhf" cpu=arm ;;
  *) echo "60-wolfssl: unknown WOLFSSL_TARGET '$target' (native, armhf, musl or uclibc)" >&2; exit 2 ;;
esac
hash=$(sha256sum "$options" | cut -c1-12)
if [ "$target" = uclibc ]; then
  uclibc=$(sh "$top/scripts/setup.d/62-uclibc.sh" --print-prefix)
  hash=$(printf '%s %s\n' "$hash" "${uclibc##*/}" | sha256sum | cut -c1-12)
fi
prefix=$top/.deps/wolfssl-$version-pic-$arch-$hash
if [ "${1:-}" = --print-prefix ]; then
  echo "$prefix"
  exit 0
fi
[ -f "$prefix/.complete" ] && exit 0

mkdir -p "$top/.deps"
# One build per prefix at a time (several configure runs may ask at once).
exec 9>"$top/.deps/.wolfssl.lock"
flock 9
[ -f "$prefix/.complete" ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
src=$top/.deps/src/wolfssl-$version
log=$prefix.log
: >"$log"

fetch_source() {
  dl=$top/.deps/src/download
  rm -rf "$dl"
  mkdir -p "$dl"
  # apt verifies the package files against the signed archive index.
  if ! (cd "$dl" && apt-get source -qq --download-only wolfssl >>"$log" 2>&1); then
    sh "$top/scripts/setup.d/20-deb-src.sh"
    $SUDO apt-get update -qq >>"$log" 2>&1
    (cd "$dl" && apt-get source -qq --download-only wolfssl >>"$log" 2>&1) || {
      echo "60-wolfssl: apt-get source wolfssl failed (see $log)" >&2; exit 1; }
  fi
  dsc=$(ls "$dl"/wolfssl_"$version"-*.dsc 2>/dev/null | head -n1)
  if [ -z "$dsc" ]; then
    echo "60-wolfssl: Debian's wolfssl source is not version $version:" $(ls "$dl") >&2
    exit 1
  fi
  # Unpacks the upstream tree and applies Debian's patches.
  (cd "$dl" && dpkg-source -x "$dsc" "wolfssl-$version" >>"$log" 2>&1)
  mv "$dl/wolfssl-$version" "$src"
  rm -rf "$dl"
}

if [ ! -f "$src/CMakeLists.txt" ]; then
  echo "setup: fetching the wolfSSL $version source package"
  mkdir -p "$top/.deps/src"
  fetch_source
fi

args=$(grep -v '^[[:space:]]*#' "$options" | grep '^-D' || true)
case $cpu in arm*) cpu=arm ;; esac
cflags=$(sed -n -e 's/^cflags:[[:space:]]*//p' -e "s/^cflags-$cpu:[[:space:]]*//p" "$options" | tr '\n' ' ')
case $target in
  armhf)
    command -v arm-linux-gnueabihf-gcc >/dev/null || {
      echo "60-wolfssl: arm-linux-gnueabihf-gcc is missing (gcc-arm-linux-gnueabihf)" >&2; exit 1; }
    cross="-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=armv7l
      -DCMAKE_C_COMPILER=arm-linux-gnueabihf-gcc" ;;
  musl)
    command -v musl-gcc >/dev/null || {
      echo "60-wolfssl: musl-gcc is missing (musl-tools)" >&2; exit 1; }
    cross="-DCMAKE_C_COMPILER=musl-gcc" ;;
  uclibc)
    [ -f "$uclibc/.complete" ] || sh "$top/scripts/setup.d/62-uclibc.sh"
    cross="-DCMAKE_TOOLCHAIN_FILE=$top/cmake/toolchain-uclibc.cmake"
    # The flags below replace the toolchain file's: the specs go with them.
    cflags="-specs=$uclibc/uclibc.specs $cflags" ;;
  *) cross="" ;;
esac

echo "setup: building wolfSSL $version ($arch) into ${prefix#$top/}"
build=$top/.deps/build/wolfssl-$version-pic-$arch-$hash
rm -rf "$build" "$prefix"
# GCC 12 reports a false -Wstringop-overflow in wolfSSL's own -Werror build.
# shellcheck disable=SC2086
if ! cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
      -DCMAKE_C_FLAGS="$cflags -Wno-error=stringop-overflow" \
      $cross $args >>"$log" 2>&1 ||
   ! cmake --build "$build" -j "${JOBS:-4}" >>"$log" 2>&1 ||
   ! cmake --install "$build" >>"$log" 2>&1; then
  echo "60-wolfssl: build failed; last lines of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
# libtether's policy code sets a few fields of the engine's own records
# (tether/src/tls_policy.cpp): the header that declares them is not
# installed by the engine.
cp "$src/wolfssl/internal.h" "$prefix/include/wolfssl/internal.h"
cp "$options" "$prefix/wolfssl-options.txt"
touch "$prefix/.complete"
rm -rf "$build"
# Builds of an earlier feature set for this architecture are not used again.
for old in "$top"/.deps/wolfssl-$version-pic-$arch-*; do
  [ "$old" = "$prefix" ] || [ "$old" = "$log" ] || rm -rf "$old"
done
