#!/bin/sh
# Builds and runs every test lane; fails when any lane fails.
#   LANES="default asan" ./scripts/test.sh   runs a subset
# Lanes: default, asan, tsan (CMake presets, all ctest tests), fuzz (clang
# libFuzzer targets, a short run each), then every scripts/test.d/*.sh
# (kernel module builds and other checks outside CMake).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
JOBS=${JOBS:-$(nproc)}
LANES=${LANES:-"default asan tsan fuzz extra"}

run_preset() {
  echo "=== lane $1"
  cmake --preset "$1" >/dev/null
  if [ "$1" = fuzz ]; then
    # The fuzz targets, and the C programs that once failed to link against
    # the instrumented libraries (the rest of the preset builds the same way).
    cmake --build --preset fuzz -j "$JOBS" --target fuzzers basalt_c99_check tether_c99_check dms_c99_check
  else
    cmake --build --preset "$1" -j "$JOBS"
  fi
  # TSan's shadow layout breaks under high-entropy ASLR on recent kernels;
  # running without ASLR is what its own docs recommend.
  if [ "$1" = tsan ]; then
    setarch "$(uname -m)" -R ctest --preset "$1" -j "$JOBS"
  else
    ctest --preset "$1" -j "$JOBS"
  fi
}

for lane in $LANES; do
  case $lane in
    extra)
      for t in scripts/test.d/*.sh; do
        [ -e "$t" ] || continue
        echo "=== lane $(basename "$t" .sh)"
        sh "$t"
      done ;;
    *) run_preset "$lane" ;;
  esac
done
echo "=== all lanes passed"
