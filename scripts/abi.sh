#!/bin/sh
# The libraries' ABI on the board (armhf), against the one recorded in abi/.
#   abi.sh check    builds the three libraries for armhf (build/abi-armhf,
#                   with debug information, no tests) and compares each with
#                   abi/lib<name>.abi: fails on an incompatible change (an
#                   export removed, a changed export or public record) unless
#                   the SONAME's major version moved with it, and on an export
#                   added to a version node the recorded ABI already has;
#                   prints additions without failing
#   abi.sh record   builds the same and writes abi/lib<name>.abi (make
#                   abi-baseline): after a release that added exports, or with
#                   a new SONAME major
# Only types the public headers define count: abidw drops every other one
# (the engine's and the libraries' own records behind opaque handles).
# Source locations are left out, so the records do not depend on where the
# tree is. Build and test machines read the same files: the ABI is that of
# Debian's arm-linux-gnueabihf toolchain, as the SDK is built. The build
# machine's own (64-bit) ABI is not recorded: programs share the libraries
# on the board, and the 64-bit layout changes where the board's does not
# (a long field made int32_t), so it would only report changes that are
# compatible there.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
build=$top/build/abi-armhf
baseline=$top/abi
mode=${1:-}
case $mode in
  check | record) ;;
  *) echo "usage: abi.sh check|record" >&2; exit 2 ;;
esac

for tool in abidw abidiff; do
  command -v $tool >/dev/null || { echo "abi: no $tool (Debian's abigail-tools; make setup)" >&2; exit 1; }
done
WOLFSSL_TARGET=armhf sh "$top/scripts/setup.d/60-wolfssl.sh" >/dev/null
cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBST_TESTS=OFF -DBST_BENCH=OFF >/dev/null
cmake --build "$build" -j "$JOBS" --target basalt tether dms >/dev/null

# The library the build links programs with (lib<name>.so names the current
# lib<name>.so.<x.y.z>; older releases' files may still lie beside it).
library() { # <name>
  readlink -f "$build/$1/lib$1.so"
}

# The ABI of one library as XML on stdout. tether.h and dms.h build on
# basalt.h, whose types are theirs too. Without --exported-interfaces-only,
# abidw 2.2 describes a function that one unit calls and a later one defines
# from the caller's declaration, unlinked from its symbol: a changed
# parameter of dms_send went unseen.
describe() { # <name>
  abidw --exported-interfaces-only --headers-dir "$top/$1/include" --headers-dir "$build/$1/include" \
    --headers-dir "$top/basalt/include" --drop-private-types --load-all-types \
    --no-show-locs --no-corpus-path --no-comp-dir-path "$(library "$1")"
}

soname() { # <abi XML file>
  sed -n "1s/.* soname='\([^']*\)'.*/\1/p" "$1"
}

mkdir -p "$build/abi"
if [ "$mode" = record ]; then
  mkdir -p "$baseline"
  for lib in basalt tether dms; do
    describe $lib >"$baseline/lib$lib.abi"
    echo "abi: recorded $(soname "$baseline/lib$lib.abi") in abi/lib$lib.abi"
  done
  exit 0
fi

fail=0
for lib in basalt tether dms; do
  old=$baseline/lib$lib.abi new=$build/abi/lib$lib.abi report=$build/abi/lib$lib.diff
  describe $lib >"$new"
  rc=0
  abidiff --non-reachable-types "$old" "$new" >"$report" || rc=$?
  # abidiff's exit status is a bit set: 1 error, 2 usage, 4 a change,
  # 8 a change it knows to be incompatible.
  if [ $((rc & 3)) -ne 0 ]; then
    cat "$report"; echo "abi: abidiff failed on lib$lib ($rc)"; fail=1; continue
  fi
  [ "$rc" -eq 0 ] && { echo "abi: lib$lib unchanged"; continue; }
  # The same comparison without additions: whatever is left is a change
  # existing programs can see.
  rc=0
  abidiff --non-reachable-types --no-added-syms "$old" "$new" >"$report.changed" || rc=$?
  if [ "$rc" -ne 0 ]; then
    if [ "$(soname "$old")" != "$(soname "$new")" ]; then
      # Its summary: everything is expected to change with a new major.
      sed -n '1,/^$/p' "$report.changed"
      echo "abi: lib$lib changed incompatibly with a new SONAME $(soname "$new"):" \
        "record the new ABI (make abi-baseline)"
    else
      cat "$report.changed"
      echo "abi: lib$lib changed incompatibly and is still $(soname "$new"):" \
        "undo the change, or move the SONAME's major version with it"
      fail=1
    fi
    continue
  fi
  cat "$report"
  # Additions go into version nodes of their own: a node the recorded ABI
  # has belongs to a release already out.
  released=$(grep -o " version='[^']*'" "$old" | sort -u | sed "s/ version='\(.*\)'/\1/")
  reopened=""
  for v in $(grep -o '@@*[A-Z]*_[0-9]*\.[0-9]*' "$report" | tr -d @ | sort -u); do
    if echo "$released" | grep -qx "$v"; then
      reopened="$reopened $v"
    fi
  done
  if [ -n "$reopened" ]; then
    echo "abi: lib$lib adds to$reopened, released already:" \
      "put the new exports in a new version node and move the minor version"
    fail=1
  else
    echo "abi: lib$lib adds to its ABI (compatible)"
  fi
done
exit $fail
