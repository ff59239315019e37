#!/bin/sh
# ptzd as the SDK ships it: installs the default build into a scratch prefix
# and checks that bin/ptzd and its man page are there and find their
# libraries, and that the sources installed under
# share/doc/camplatform/examples/ptzd build with their CMakeLists.txt against
# the installed tree alone (warnings as errors; no simulated module there:
# --sim is refused) and run.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
version=$("$top/scripts/project-version.sh")
unset LD_LIBRARY_PATH
fail() { echo "ptzd: $*" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$top/build/default" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/ptzd" ] || fail "bin/ptzd is not installed"
[ -f "$prefix/share/man/man1/ptzd.1" ] || fail "ptzd.1 is not installed"
if ldd "$prefix/bin/ptzd" | grep 'not found'; then
  fail "bin/ptzd does not find its libraries"
fi
src=$prefix/share/doc/camplatform/examples/ptzd
for f in CMakeLists.txt ptzd.c ptzd.h ptzd.1; do
  [ -f "$src/$f" ] || fail "share/doc/camplatform/examples/ptzd/$f is not installed"
done

cmake -S "$src" -B "$tmp/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS=-Werror >/dev/null
cmake --build "$tmp/build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "the installed sources do not build"; }
ptzd=$tmp/build/ptzd
out=$("$ptzd" --version) || fail "--version failed: $out"
[ "$out" = "ptzd $version" ] || fail "--version says '$out', not ptzd $version"
if "$ptzd" --help | grep -q -e '--sim'; then
  fail "the SDK build offers --sim"
fi
rc=0
err=$("$ptzd" --sim 2>&1) || rc=$?
[ "$rc" -eq 2 ] || fail "--sim in the SDK build exits $rc, not 2: $err"
echo "$err" | grep -q 'this build has no simulated module' || fail "--sim in the SDK build says: $err"
echo "ptzd: installed with its man page; its installed sources build against the installed tree and run"
