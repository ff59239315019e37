#!/bin/sh
# The soak and churn tests at length: SOAK_SECONDS each (default 600), in
# the default build and then under ThreadSanitizer. make test runs the same
# tests for a few seconds each.
#   SOAK_SECONDS=3600 make soak
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
export SOAK_SECONDS=${SOAK_SECONDS:-600}
jobs=${JOBS:-$(nproc)}
pattern='soak|churn'
for preset in default tsan; do
  echo "=== soak ($preset, $SOAK_SECONDS s each)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  run="ctest --preset $preset -R $pattern --timeout $((SOAK_SECONDS * 2 + 120)) -V"
  if [ "$preset" = tsan ]; then
    run="setarch $(uname -m) -R $run"
  fi
  $run | grep -E '^[0-9]+: (bus soak|dns soak|churn):|tests passed|FAILED|Failure'
done
