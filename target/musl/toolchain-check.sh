#!/bin/sh
# toolchain-check.sh <out dir>
# cmake/toolchain-musl.cmake takes musl from the musl-gcc on PATH, not from
# one distribution's paths: a copy of this machine's musl under another
# prefix, in musl's own install layout (bin/musl-gcc, lib/musl-gcc.specs,
# include/) and with one header of its own, builds a C program and a C++
# shared library that both include that header (and a kernel header), and
# the program runs.
set -eu
out=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)

specs=$(musl-gcc -v -E -x c /dev/null 2>&1 | sed -n 's/^Reading specs from \(.*musl-gcc\.specs\)$/\1/p')
[ -f "$specs" ] || { echo "toolchain-check: musl-gcc reads no musl-gcc.specs" >&2; exit 1; }
inc=$(grep -o -- '-isystem [^ ]*' "$specs" | head -n 1 | cut -d' ' -f2)
lib=$(grep -o -- '-L[^ ]*' "$specs" | head -n 1 | cut -c3-)

prefix=$out/musl
mkdir -p "$prefix/bin" "$prefix/lib" "$prefix/include"
cp -r "$inc/." "$prefix/include/"
for f in "$lib"/*; do
  [ "$(basename "$f")" = musl-gcc.specs ] || ln -s "$f" "$prefix/lib/"
done
sed -e "s#$inc#$prefix/include#g" -e "s#$lib#$prefix/lib#g" "$specs" >"$prefix/lib/musl-gcc.specs"
echo '#define RELOCATED_MUSL 1' >"$prefix/include/relocated_musl.h"
# shellcheck disable=SC2016 # the wrapper expands these when it runs
printf '#!/bin/sh\nexec "${REALGCC:-gcc}" "$@" -specs "%s/lib/musl-gcc.specs"\n' "$prefix" >"$prefix/bin/musl-gcc"
chmod +x "$prefix/bin/musl-gcc"

src=$out/src
mkdir -p "$src"
cat >"$src/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(relocated C CXX)
add_library(part SHARED part.cpp)
add_executable(main main.c)
target_link_libraries(main part)
END
cat >"$src/part.cpp" <<'END'
#include <linux/netlink.h>
#include <relocated_musl.h>
#include <atomic>
extern "C" int part(void) {
    std::atomic<int> n{RELOCATED_MUSL + NETLINK_USERSOCK};
    return n.load();
}
END
cat >"$src/main.c" <<'END'
#include <relocated_musl.h>
#include <stdio.h>
int part(void);
int main(void) {
    printf("part %d\n", part());
    return 0;
}
END

PATH=$prefix/bin:$PATH
export PATH
if ! cmake -S "$src" -B "$out/build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-musl.cmake" \
       >"$out/build.log" 2>&1 ||
   ! cmake --build "$out/build" >>"$out/build.log" 2>&1; then
  cat "$out/build.log" >&2
  echo "toolchain-check: the musl toolchain does not build against musl under $prefix" >&2
  exit 1
fi
readelf -l "$out/build/main" | grep -q 'interpreter: .*ld-musl' ||
  { echo "toolchain-check: the program is not a musl one" >&2; exit 1; }
if readelf -d "$out/build/libpart.so" | grep NEEDED | grep -v 'libc\.so'; then
  echo "toolchain-check: the C++ library needs more than musl's libc" >&2
  exit 1
fi
got=$("$out/build/main")
[ "$got" = "part 3" ] || { echo "toolchain-check: the program printed '$got'" >&2; exit 1; }
echo "toolchain-check: musl from $prefix/bin/musl-gcc builds C and C++ and runs"
