#!/bin/sh
# Builds uClibc-ng, the board's C library, for ARMv7 hard-float from Debian's
# uclibc-source package into a sysroot of its own:
#   .deps/uclibc-ng-<version>-armhf-<hash of config and specs>/
# with the options of target/uclibc/uclibc-ng.config on top of allnoconfig,
# the kernel's UAPI headers, a specs file for Debian's cross GCC
# (uclibc.specs), and the sysroot's own loader cache. Instant and silent when
# that sysroot is complete.
#   --print-prefix   prints the sysroot and exits
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
version=1.0.35
config=$top/target/uclibc/uclibc-ng.config
specs_in=$top/target/uclibc/gcc-driver.in
tarball=/usr/src/uClibc-ng-$version.tar.xz
hash=$(cat "$config" "$specs_in" | sha256sum | cut -c1-12)
prefix=$top/.deps/uclibc-ng-$version-armhf-$hash
if [ "${1:-}" = --print-prefix ]; then
  echo "$prefix"
  exit 0
fi
[ -f "$prefix/.complete" ] && exit 0
command -v arm-linux-gnueabihf-gcc >/dev/null || exit 0
if [ ! -f "$tarball" ]; then
  echo "62-uclibc: $tarball is missing (uclibc-source)" >&2
  exit 1
fi

mkdir -p "$top/.deps"
exec 9>"$top/.deps/.uclibc.lock"
flock 9
[ -f "$prefix/.complete" ] && exit 0

log=$prefix.log
: >"$log"
build=$top/.deps/build/uclibc-ng-$version-armhf-$hash
rm -rf "$build" "$prefix"
mkdir -p "$build" "$prefix/usr/include"
echo "setup: building uClibc-ng $version (armhf) into ${prefix#$top/}"

# The cross UAPI directory also holds glibc's headers: only the kernel's own
# directories go into the sysroot.
uapi=/usr/arm-linux-gnueabihf/include
for dir in linux asm asm-generic mtd scsi sound video rdma misc drm xen; do
  [ -d "$uapi/$dir" ] && cp -r "$uapi/$dir" "$prefix/usr/include/"
done

fail() {
  echo "62-uclibc: $1; last lines of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
}

tar -xf "$tarball" -C "$build"
src=$build/uClibc-ng-$version
frag=$build/fragment.config
{
  grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$config"
  echo "KERNEL_HEADERS=\"$prefix/usr/include\""
  echo 'RUNTIME_PREFIX="/"'
  echo 'DEVEL_PREFIX="/usr/"'
} >"$frag"
(cd "$src" && KCONFIG_ALLCONFIG=$frag make allnoconfig) >>"$log" 2>&1 ||
  fail "allnoconfig failed"
# An option whose dependencies are not met is dropped without a word.
missing=$(grep -v -x -F -f "$src/.config" "$frag" || true)
if [ -n "$missing" ]; then
  echo "62-uclibc: options of ${config#$top/} not taken by allnoconfig:" >&2
  echo "$missing" >&2
  exit 1
fi
jobs=${JOBS:-4}
(cd "$src" && make -j "$jobs" && make PREFIX="$prefix" install) >>"$log" 2>&1 ||
  fail "build failed"
# The loader's cache tool for the build machine: a sysroot-local cache, so
# that the loader under qemu-user never reads the build machine's own.
(cd "$src" && make -j "$jobs" hostutils) >>"$log" 2>&1 || fail "hostutils failed"
cp "$src/utils/ldconfig.host" "$prefix/ldconfig.host"
# The physical path: .deps may be a link that other checkouts reach by
# another name.
sed "s|@SYSROOT@|$(cd -P "$prefix" && pwd)|g" "$specs_in" >"$prefix/uclibc.specs"
cp "$config" "$prefix/uclibc-ng.config"
sh "$top/scripts/setup.d/uclibc-ldconfig.sh" "$prefix" >>"$log" 2>&1 ||
  fail "ldconfig failed"
touch "$prefix/.complete"
rm -rf "$build"
for old in "$top"/.deps/uclibc-ng-$version-armhf-*; do
  case $old in "$prefix"|"$prefix".log|"$prefix"-cxx*) continue ;; esac
  rm -rf "$old"
done
