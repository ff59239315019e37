#!/bin/sh
# consumers.sh <uclibc build dir> <out dir>
# The libraries as an application team on uClibc meets them: installs the
# uClibc build into <out>/prefix, builds the install consumers (CMake's
# find_package, C and C++; pkg-config, C) and the README's app.c against it
# with the uClibc toolchain, and the C consumer with the uClibc SDK
# (make sdk LIBC=uclibc, unpacked elsewhere, its own toolchain file), and runs
# each under qemu-user with the uClibc sysroot as its root. Leaves the programs in <out>/tests and a guest step
# that runs them again in <out>/steps (for the ARM guest of the uclibc lane).
set -eu
build=$1 out=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
sysroot=$(sh "$top/scripts/setup.d/62-uclibc.sh" --print-prefix)
rm -rf "$out"
mkdir -p "$out/tests" "$out/steps"
out=$(cd "$out" && pwd)
build=$(cd "$build" && pwd)
prefix=$out/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$prefix/lib
warn="-Wall -Wextra -pedantic -Werror"

# find_package: the uClibc toolchain file, with the install prefix as one
# more root to search.
cmake -S "$top/tests/install" -B "$out/cmake" \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-uclibc.cmake" \
  -DCMAKE_FIND_ROOT_PATH="$prefix" -DCMAKE_PREFIX_PATH=/ >/dev/null
cmake --build "$out/cmake" >/dev/null
cp "$out/cmake/consumer" "$out/cmake/consumer_cxx" "$out/cmake/dms_consumer" "$out/tests/"

# pkg-config, and the README's first program exactly as printed there.
cc="arm-linux-gnueabihf-gcc -specs=$sysroot/uclibc.specs"
pc=$(env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR="$lib/pkgconfig" pkg-config --cflags --libs libtether libdms)
# shellcheck disable=SC2086
$cc -std=c99 $warn "$top/tests/install/consumer.c" $pc -Wl,-rpath,"$lib" -o "$out/tests/pc_consumer"
awk '/^A first program, `app.c`/ { want = 1 } want && /^```c$/ { on = 1; next }
     on && /^```$/ { exit } on { print }' "$top/README.md" >"$out/app.c"
[ -s "$out/app.c" ] || { echo "consumers: no app.c in README.md"; exit 1; }
# shellcheck disable=SC2086
$cc "$out/app.c" $pc -Wl,-rpath,"$lib" -o "$out/tests/app"

# The uClibc SDK as a board team meets it: unpacked elsewhere, C only.
archive=$(LIBC=uclibc "$top/scripts/sdk.sh")
mkdir -p "$out/sdk"
tar -C "$out/sdk" -xzf "$archive"
sdk=$(ls -d "$out/sdk"/camplatform-sdk-*)
cmake -S "$top/tests/install" -B "$out/sdk-build" -DCONSUMER_CXX=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$sdk/share/camplatform/toolchain-armhf-uclibc.cmake" >/dev/null
cmake --build "$out/sdk-build" >/dev/null
cp "$out/sdk-build/consumer" "$out/tests/sdk_consumer"

# What each program must print (an extended regular expression per line).
expect() { # <program>
  case $1 in
    consumer|consumer_cxx|pc_consumer|sdk_consumer) echo '^timer fired$' ;;
    dms_consumer) echo '^dms .* watch -1 .*CRC' ;;
    app) echo '^tick$' ;;
  esac
}
rc=0
for prog in consumer consumer_cxx dms_consumer pc_consumer app sdk_consumer; do
  root=$sysroot libs=$lib
  [ $prog = sdk_consumer ] && root=$sdk/share/camplatform/uclibc libs=$sdk/lib
  if ! arm-linux-gnueabihf-readelf -l "$out/tests/$prog" | grep -q 'ld-uClibc.so.1'; then
    echo "consumers: $prog is not linked against uClibc"; rc=1; continue
  fi
  if text=$(QEMU_LD_PREFIX=$root LD_LIBRARY_PATH=$libs \
        qemu-arm-static -L "$root" "$out/tests/$prog" 2>&1) &&
     echo "$text" | grep -Eq "$(expect $prog)"; then
    echo "consumer $prog (uClibc, qemu-user): ok"
  else
    echo "consumer $prog (uClibc, qemu-user): FAILED:"; echo "$text"; rc=1
  fi
  printf '/tests/%s >/tmp/%s.out 2>&1 && grep -Eq %s /tmp/%s.out || { cat /tmp/%s.out; exit 1; }\necho "consumer %s: ok"\n' \
    "$prog" "$prog" "'$(expect $prog)'" "$prog" "$prog" "$prog" >>"$out/steps/90-consumers.sh"
done
exit $rc
