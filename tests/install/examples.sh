#!/bin/sh
# examples.sh <prefix> <scratch dir>: the C examples as installed under
# <prefix>/share/doc/camplatform/examples, built the two ways a team would:
# each with the pkg-config command its own comment gives (with the strict
# flags added), and all of them through the CMakeLists.txt installed beside
# them; then both builds run (tests/examples/run.sh: the network ones in a
# private namespace).
set -eu
prefix=$1 tmp=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
src=$prefix/share/doc/camplatform/examples
warn="-Wall -Wextra -pedantic -Werror"
fail() { echo "install: examples: $*" >&2; exit 1; }

[ -f "$src/CMakeLists.txt" ] || fail "no CMakeLists.txt in $src"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
rpath="-Wl,-rpath,$(pkg-config --variable=libdir libbasalt)"
mkdir -p "$tmp/examples-pc"
n=0
for c in "$src"/*.c; do
  name=$(basename "$c" .c)
  # " * Build: cc -std=c99 <name>.c $(pkg-config ...) ...", run where the
  # source lies, as its reader would.
  build=$(sed -n 's/^ \* Build: cc //p' "$c")
  [ -n "$build" ] || fail "$name.c gives no build command"
  (cd "$src" && eval "cc $warn $build $rpath -o '$tmp/examples-pc/$name'") ||
    fail "$name.c does not build with its own command: cc $build"
  n=$((n + 1))
done
[ $n -ge 11 ] || fail "only $n examples installed"

cmake -S "$src" -B "$tmp/examples-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/examples-cmake" -j "${JOBS:-4}" >/dev/null || fail "the installed CMakeLists.txt does not build them"

for dir in examples-pc examples-cmake; do
  sh "$top/tests/examples/run.sh" "$tmp/$dir" all >"$tmp/$dir.log" 2>&1 ||
    { cat "$tmp/$dir.log"; fail "the $dir build does not run as it should"; }
done
echo "install: $n C examples build from the installed tree (pkg-config and CMake) and run"
