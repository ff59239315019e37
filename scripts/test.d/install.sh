#!/bin/sh
# The installed SDK as an application team meets it. Installs the default
# build into a scratch prefix and checks:
#  - a C (-std=c99) and a C++ (-std=c++17) consumer, both -pedantic -Werror,
#    using all three libraries, built through pkg-config and through
#    find_package(camplatform), naming only libtether and libdms (each must
#    bring libbasalt), and run with no LD_LIBRARY_PATH; a bus program naming
#    libdms alone reaches the event loop's functions (both ways);
#  - the C examples under share/doc/camplatform/examples build from the
#    installed tree (their own pkg-config commands and the CMakeLists.txt
#    beside them) and run (tests/install/examples.sh); the armhf SDK
#    cross-builds them;
#  - LICENSE, CHANGELOG.md and the HTML reference (also in the armhf SDK)
#    are installed under share/doc/camplatform, the bus's Wireshark
#    dissector under share/camplatform/wireshark;
#  - libtether has no wolfSSL to find or to confuse: no NEEDED entry, no
#    exported engine name, and a consumer that loads Debian's libwolfssl.so.35
#    first still gets libtether's own engine;
#  - installed tools and libraries find their libraries with no
#    environment, and the tree names no absolute path of the prefix (it can
#    be moved);
#  - a /usr install into a DESTDIR (lib/<multiarch> on Debian): its
#    pkg-config files and CMake package give the installed include and lib
#    directories, consumers build from both, its tools find their libraries;
#  - the installed module sources build gimbal.ko with Kbuild;
#  - one version everywhere: project(), SONAMEs, pkg-config, the CMake
#    package, the header macros, the libraries' run-time versions, the
#    module's modinfo and the tools' --version;
#  - the armhf SDK archive (scripts/sdk.sh), unpacked elsewhere, cross-builds
#    the C consumer with its toolchain file (CMake and pkg-config), which
#    then runs under qemu-arm-static.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
version=$("$top/scripts/project-version.sh")
major=${version%%.*}
src=$top/tests/install
warn="-Wall -Wextra -pedantic -Werror"
debian_wolfssl=/usr/lib/x86_64-linux-gnu/libwolfssl.so.35
unset LD_LIBRARY_PATH

fail() { echo "install: $*" >&2; exit 1; }

# check_consumer [runner...] <program>: runs a consumer, checks it reports
# the release for every library, compiled and at run time, that its loop
# timer fired and that gimbal.h gives 16-byte records.
check_consumer() {
  out=$("$@") || fail "$* failed: $out"
  for l in basalt tether dms; do
    echo "$out" | grep -qx "$l $version $version" || fail "$*: $l version is not $version: $out"
  done
  echo "$out" | grep -qx "timer fired" || fail "$*: the loop timer did not fire"
  echo "$out" | grep -qx "gimbal record 16" || fail "$*: gimbal.h records are not 16 bytes: $out"
}

prefix=$tmp/prefix
cmake --install "$top/build/default" --prefix "$prefix" >/dev/null
lib=$prefix/lib

# pkg-config, C and C++.
export PKG_CONFIG_PATH="$lib/pkgconfig"
pc=$(pkg-config --cflags --libs libtether libdms)
rpath="-Wl,-rpath,$(pkg-config --variable=libdir libbasalt)"
# shellcheck disable=SC2086
cc -std=c99 $warn "$src/consumer.c" $pc $rpath -o "$tmp/pc_c"
# shellcheck disable=SC2086
c++ -std=c++17 $warn "$src/consumer.cpp" $pc $rpath -o "$tmp/pc_cxx"
check_consumer "$tmp/pc_c"
check_consumer "$tmp/pc_cxx"
# A bus program naming libdms alone still reaches the event loop.
check_dms_consumer() {
  out=$("$1") || fail "$1 failed: $out"
  echo "$out" | grep -qx "dms $version basalt $version watch -1 .*CRC.*" || fail "$1 printed '$out'"
}
# shellcheck disable=SC2086
cc -std=c99 $warn "$src/dms_consumer.c" $(pkg-config --cflags --libs libdms) $rpath -o "$tmp/pc_dms"
check_dms_consumer "$tmp/pc_dms"

# find_package, C and C++.
cmake -S "$src" -B "$tmp/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/build" >/dev/null
check_consumer "$tmp/build/consumer"
check_consumer "$tmp/build/consumer_cxx"
check_dms_consumer "$tmp/build/dms_consumer"

# The C examples, as installed.
sh "$src/examples.sh" "$prefix" "$tmp"

# The licence and the changelog travel with the libraries.
for f in LICENSE CHANGELOG.md; do
  cmp -s "$top/$f" "$prefix/share/doc/camplatform/$f" || fail "share/doc/camplatform/$f is not the tree's $f"
done
# So does the HTML reference, as the build made it.
diff -r "$top/build/default/docs/html" "$prefix/share/doc/camplatform/html" >/dev/null ||
  fail "share/doc/camplatform/html is not the build's HTML reference"
cmp -s "$top/tools/wireshark/dms.lua" "$prefix/share/camplatform/wireshark/dms.lua" ||
  fail "share/camplatform/wireshark/dms.lua is not the tree's dissector"

# wolfSSL lives inside libtether and stays there.
tether=$lib/libtether.so.$major
if readelf -d "$tether" | grep NEEDED | grep -i wolfssl; then
  fail "libtether needs a wolfSSL library"
fi
if nm -D --defined-only "$tether" | grep -Ei ' (wolfSSL|wc_|wolfcrypt)'; then
  fail "libtether exports engine names"
fi
[ -e "$debian_wolfssl" ] || fail "Debian's libwolfssl35 is not installed"
LD_PRELOAD=$debian_wolfssl check_consumer "$tmp/pc_c"

# Installed tools and libraries find what they need from where they are.
for f in "$prefix"/bin/* "$lib"/lib*.so.*.*.*; do
  if ldd "$f" | grep 'not found'; then
    fail "$f does not find the libraries above"
  fi
done

# Relocatable: no installed file names the prefix.
if grep -rl "$prefix" "$prefix"; then
  fail "files above name the install prefix"
fi

# A distribution's /usr install (DESTDIR, as a package build does): there
# GNUInstallDirs picks a deeper library directory (lib/<multiarch> on
# Debian), which the pkg-config files and the CMake package must find their
# way up from. Both resolve to the installed headers and libraries, and
# consumers build from each.
usr_build=$tmp/usr-build
dest=$tmp/dest
cmake -S "$top" -B "$usr_build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBST_TESTS=OFF -DBST_BENCH=OFF >/dev/null
cmake --build "$usr_build" -j "${JOBS:-8}" >/dev/null
DESTDIR=$dest cmake --install "$usr_build" >/dev/null
usr_libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$usr_build/CMakeCache.txt")
[ -f "$dest/usr/$usr_libdir/libbasalt.so" ] || fail "/usr install: no libbasalt.so in /usr/$usr_libdir"
real() { (cd "$1" 2>/dev/null && pwd -P) || echo "$1 (missing)"; }
for l in basalt tether dms; do
  pcf=$dest/usr/$usr_libdir/pkgconfig/lib$l.pc
  got=$(real "$(pkg-config --variable=libdir "$pcf")")
  [ "$got" = "$(real "$dest/usr/$usr_libdir")" ] || fail "/usr install: lib$l.pc libdir is $got"
  got=$(real "$(pkg-config --variable=includedir "$pcf")")
  [ "$got" = "$(real "$dest/usr/include")" ] || fail "/usr install: lib$l.pc includedir is $got"
done
pc=$(PKG_CONFIG_PATH="$dest/usr/$usr_libdir/pkgconfig" pkg-config --cflags --libs libtether libdms)
# shellcheck disable=SC2086
cc -std=c99 $warn "$src/consumer.c" $pc -Wl,-rpath,"$dest/usr/$usr_libdir" -o "$tmp/usr_pc_c" ||
  fail "/usr install: the pkg-config consumer does not build"
check_consumer "$tmp/usr_pc_c"
cmake -S "$src" -B "$tmp/usr-consumer" -DCMAKE_PREFIX_PATH="$dest/usr" -DCONSUMER_CXX=OFF >/dev/null ||
  fail "/usr install: find_package(camplatform) fails"
cmake --build "$tmp/usr-consumer" >/dev/null
check_consumer "$tmp/usr-consumer/consumer"
for f in "$dest"/usr/bin/*; do
  if ldd "$f" | grep 'not found'; then
    fail "/usr install: $f does not find its libraries"
  fi
done

# The module from its installed sources (Kbuild writes beside them).
kdir=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$kdir" ] && [ -f "$kdir/Makefile" ] || fail "no kernel headers (install linux-headers-amd64)"
moddir=$tmp/gimbal
cp -r "$prefix/share/camplatform/gimbal" "$moddir"
make -C "$kdir" M="$moddir" modules >"$tmp/kbuild.log" 2>&1 || { cat "$tmp/kbuild.log"; fail "gimbal.ko does not build from the installed sources"; }

# One version everywhere.
agree() { # <what> <value>
  [ "$2" = "$version" ] || fail "$1 is '$2', not $version"
}
for l in basalt tether dms; do
  agree "lib$l.pc" "$(pkg-config --modversion "lib$l")"
  agree "lib$l file name" "$(cd "$lib" && ls "lib$l.so."*.*.* | sed "s/^lib$l\.so\.//")"
  agree "lib$l SONAME major" \
    "$(readelf -d "$lib/lib$l.so" | sed -n "s/.*SONAME.*lib$l\.so\.\([0-9]*\)\]/\1/p").${version#*.}"
done
agree "CMake package" "$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")/\1/p' "$prefix/lib/cmake/camplatform/camplatformConfigVersion.cmake")"
agree "modinfo gimbal.ko" "$(modinfo -F version "$moddir/gimbal.ko")"
for tool in gimbalctl dmsctl; do
  out=$("$prefix/bin/$tool" --version) || fail "$tool --version failed: $out"
  echo "$out" | grep -q "$version" || fail "$tool --version says '$out', not $version"
done

# The armhf SDK, unpacked elsewhere, for the C consumer.
archive=$(LIBC=glibc "$top/scripts/sdk.sh")
mkdir "$tmp/board"
tar -C "$tmp/board" -xzf "$archive"
sdk=$(ls -d "$tmp/board"/camplatform-sdk-*)
[ -s "$sdk/share/doc/camplatform/html/index.html" ] || fail "the armhf SDK carries no HTML reference"
qemu="qemu-arm-static -L /usr/arm-linux-gnueabihf"
cmake -S "$src" -B "$tmp/cross" -DCONSUMER_CXX=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$sdk/share/camplatform/toolchain-armhf.cmake" >/dev/null
cmake --build "$tmp/cross" >/dev/null
readelf -h "$tmp/cross/consumer" | grep -q 'Machine:.*ARM' || fail "the cross consumer is not an ARM program"
# shellcheck disable=SC2086
check_consumer $qemu "$tmp/cross/consumer"
pc=$(env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR="$sdk/lib/pkgconfig" pkg-config --cflags --libs libtether libdms)
# shellcheck disable=SC2086
arm-linux-gnueabihf-gcc -std=c99 $warn "$src/consumer.c" $pc -Wl,-rpath,"$sdk/lib" -o "$tmp/cross_pc"
# shellcheck disable=SC2086
check_consumer $qemu "$tmp/cross_pc"
# The installed examples, cross-built with the SDK's toolchain file (the
# motor one runs in the ARM guest: make target).
cmake -S "$sdk/share/doc/camplatform/examples" -B "$tmp/cross-examples" \
  -DCMAKE_TOOLCHAIN_FILE="$sdk/share/camplatform/toolchain-armhf.cmake" >/dev/null
cmake --build "$tmp/cross-examples" -j "${JOBS:-4}" >/dev/null || fail "the SDK does not cross-build the examples"
readelf -h "$tmp/cross-examples/motor_move" | grep -q 'Machine:.*ARM' || fail "the cross examples are not ARM programs"
echo "install: C and C++ consumers (pkg-config, CMake, armhf SDK) build and run; libtether carries its own wolfSSL; gimbal.ko builds from the installed sources; every version is $version"
