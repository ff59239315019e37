#!/bin/sh
# The ring buffer and PCM sources built for ARMv7 and run under qemu: the
# 32-bit record layout holds there, and the target gives the same results
# as the host for a fixed ring sequence and both PCM converters. Skipped
# when the cross compiler or qemu-arm is missing.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
cross=arm-linux-gnueabihf-g++
qemu=$(command -v qemu-arm-static || command -v qemu-arm || true)
if ! command -v "$cross" >/dev/null || [ -z "$qemu" ]; then
  echo "media: no $cross or qemu-arm, ARMv7 check skipped"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$top/scripts/project-version.sh" --headers "$tmp"
src="$top/basalt/tests/media_target_check.cpp $top/basalt/src/list.cpp $top/basalt/src/ringbuffer.cpp $top/basalt/src/pcm.cpp
  $top/basalt/src/log.cpp"
flags="-std=c++17 -O2 -Wall -Wextra -Werror -fno-exceptions -fno-rtti -I$top/basalt/include -I$tmp -I$top/basalt/src -pthread"
# shellcheck disable=SC2086
$cross $flags -march=armv7-a+fp -static $src -o "$tmp/check-arm"
# shellcheck disable=SC2086
c++ $flags $src -o "$tmp/check-host"
"$qemu" "$tmp/check-arm" >"$tmp/arm.txt"
"$tmp/check-host" >"$tmp/host.txt"
grep '^size' "$tmp/arm.txt"
grep -v '^size' "$tmp/arm.txt" >"$tmp/arm.res"
grep -v '^size' "$tmp/host.txt" >"$tmp/host.res"
diff "$tmp/host.res" "$tmp/arm.res"
echo "media: ARMv7 layout and results match the host ($(wc -l <"$tmp/arm.res") lines)"
