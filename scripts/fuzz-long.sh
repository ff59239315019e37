#!/bin/sh
# Runs every fuzz target at once for FUZZ_SECONDS each (default 600), each
# from a copy of its seed corpus, and prints one line per target: executions,
# coverage edges, new inputs kept, and crashes (with the reproducer's path).
#   FUZZ_SECONDS=3600 make fuzz-long
#   FUZZ_TARGETS="basalt_dns_fuzz gimbal_ioctl_fuzz" make fuzz-long   (only these)
# Not part of make test, which runs every target briefly.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
secs=${FUZZ_SECONDS:-600}
jobs=${JOBS:-$(nproc)}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzzers >/dev/null
out=build/fuzz/long
rm -rf "$out"
mkdir -p "$out"
# ctest knows each target's binary and seed directory.
ctest --test-dir build/fuzz -N -V | sed -n 's/^[0-9]*: Test command: .*run-fuzzer.sh" "\([^"]*\)" "\([^"]*\)".*/\1 \2/p' >"$out/targets"
if [ -n "${FUZZ_TARGETS:-}" ]; then
  for t in $FUZZ_TARGETS; do
    grep "/$t " "$out/targets" || { echo "fuzz-long: no fuzz target $t" >&2; exit 1; }
  done >"$out/chosen"
  mv "$out/chosen" "$out/targets"
fi
if [ ! -s "$out/targets" ]; then
  echo "fuzz-long: no fuzz targets found" >&2
  exit 1
fi
while read -r bin seeds; do
  name=$(basename "$bin")
  mkdir -p "$out/$name/corpus" "$out/$name/crashes"
  cp -n "$seeds"/* "$out/$name/corpus/" 2>/dev/null || true
  (cd "$out/$name" && "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
     -print_final_stats=1 -artifact_prefix=crashes/ corpus >log 2>&1; echo $? >rc) &
done <"$out/targets"
wait
printf '| target | executions | coverage | corpus | crashes |\n|---|---|---|---|---|\n'
status=0
while read -r bin seeds; do
  name=$(basename "$bin")
  d=$out/$name
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$d/log" | tail -n1)
  cov=$(grep -o 'cov: [0-9]*' "$d/log" | tail -n1 | cut -d' ' -f2)
  files=$(ls "$d/corpus" | wc -l)
  crashes=$(ls "$d/crashes" | wc -l)
  [ "$(cat "$d/rc")" = 0 ] || status=1
  printf '| %s | %s | %s | %s | %s |\n' "$name" "${execs:-?}" "${cov:-?}" "$files" "$crashes"
  [ "$crashes" = 0 ] || ls "$d/crashes" | sed "s|^|    $d/crashes/|"
done <"$out/targets"
exit $status
