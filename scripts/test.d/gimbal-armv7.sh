#!/bin/sh
# The gimbal module's sources over the host stand-in, built for ARMv7 and run
# under qemu: conversions, records, step times and the dump must match the
# host build exactly. Skipped when the cross compiler or qemu-arm is missing.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
qemu=$(command -v qemu-arm-static || command -v qemu-arm || true)
if ! command -v arm-linux-gnueabihf-g++ >/dev/null || [ -z "$qemu" ]; then
  echo "gimbal-armv7: no arm-linux-gnueabihf-g++ or qemu-arm, check skipped"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g=$top/gimbal
"$top/scripts/project-version.sh" --headers "$tmp"
inc="-I$tmp -I$g -I$g/host/include -I$g/host/api -I$g/include/uapi -I$g/tests"
cflags="-std=gnu11 -O2 -Wall -Wextra -Wno-unused-parameter -Werror $inc"
cxxflags="-std=c++17 -O2 -Wall -Wextra -Werror -Wno-psabi -pthread $inc"

build() { # <prefix> <extra flags> <out>
  for c in main config engine; do
    # shellcheck disable=SC2086
    "${1}gcc" $cflags $2 -c "$g/$c.c" -o "$tmp/$c.$3.o"
  done
  # shellcheck disable=SC2086
  "${1}gcc" $cflags $2 -c "$g/tests/probe.c" -o "$tmp/probe.$3.o"
  # shellcheck disable=SC2086
  "${1}g++" $cxxflags $2 "$g/tests/target_check.cpp" "$g/host/kernel.cpp" \
    "$tmp/main.$3.o" "$tmp/config.$3.o" "$tmp/engine.$3.o" "$tmp/probe.$3.o" -o "$tmp/check-$3"
}
build arm-linux-gnueabihf- "-march=armv7-a+fp -static" arm
build "" "" host
"$qemu" "$tmp/check-arm" >"$tmp/arm.txt"
"$tmp/check-host" >"$tmp/host.txt"
diff "$tmp/host.txt" "$tmp/arm.txt"
grep '^size' "$tmp/arm.txt"
echo "gimbal-armv7: ARMv7 build matches the host ($(wc -l <"$tmp/arm.txt") lines)"
