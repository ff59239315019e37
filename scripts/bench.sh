#!/bin/bash
# Builds the benchmarks, runs each beside its peer in the same run, pinned,
# REPS times, and prints one Markdown table: path, this project, peer, ratio
# (median over the repetitions, with their spread), goal, met or not.
#   ./scripts/bench.sh                 everything
#   REPS=9 BENCH_CPUS=4-7 ./scripts/bench.sh
#   BENCH_ONLY="media_ring_bench bench_sysnet_system" ./scripts/bench.sh
# Raw results land in build/bench/ (one JSON or text file per run) and the
# table in build/bench/table.md. Figures are measured, never asserted.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
JOBS=${JOBS:-4}
REPS=${REPS:-5}
bin=build/default/bench
out=build/bench

# Multi-threaded benchmarks get a set of CPUs, single-threaded ones its
# first CPU. By default the last four CPUs this process may use.
default_cpus() {
  local list
  list=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
  set -- $list
  if [ $# -le 4 ]; then
    echo "$list" | tr ' ' ','
  else
    shift $(($# - 4))
    echo "$*" | tr ' ' ','
  fi
}
CPUS=${BENCH_CPUS:-$(default_cpus)}
ONE_CPU=${CPUS%%[,-]*}
# Benchmarks between two processes run on one core and again on two.
TWO_CPUS=${BENCH_TWO_CPUS:-$(python3 -c '
import sys
cpus = []
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    cpus += range(int(lo), int(hi or lo) + 1)
print(",".join(map(str, cpus[:2])))' "$CPUS")}

echo "=== building the benchmarks" >&2
cmake --preset default >/dev/null
cmake --build --preset default -j "$JOBS" >/dev/null

rm -rf "$out"
mkdir -p "$out"

wanted() {
  [ -x "$bin/$1" ] || return 1
  [ -z "${BENCH_ONLY:-}" ] && return 0
  case " $BENCH_ONLY " in *" $1 "*) return 0 ;; esac
  return 1
}

# gbench <binary> <cpus> <json name> [extra args]: a Google Benchmark binary
# with its repetitions interleaved at random, so that a slow spell of the
# machine falls on both sides of a comparison.
gbench() {
  local b=$1 cpus=$2 name=$3
  shift 3
  wanted "$b" || return 0
  echo "=== $b $* (CPUs $cpus)" >&2
  if ! taskset -c "$cpus" "$bin/$b" "$@" --benchmark_repetitions="$REPS" \
      --benchmark_enable_random_interleaving=true \
      --benchmark_out="$out/$name.json" --benchmark_out_format=json \
      >"$out/$name.log" 2>&1; then
    echo "    $b failed (see $out/$name.log)" >&2
  fi
}

gbench media_ring_bench "$CPUS" media_ring
gbench bench_sysnet_system "$ONE_CPU" sysnet_system
gbench bench_sysnet_system "$ONE_CPU" sysnet_system_no_close_range --no-close-range
gbench bench_text "$ONE_CPU" text
gbench gimbal_bench "$ONE_CPU" gimbal
gbench bench_tls "$CPUS" tls
gbench bench_tls_policy "$CPUS" tls_policy
gbench bench_tls_tcp "$CPUS" tls_tcp
gbench bench_dms "$ONE_CPU" dms
gbench bench_dms "$TWO_CPUS" dms_2cpu
gbench bench_dns "$CPUS" dns
gbench bench_dns_index "$ONE_CPU" dns_index
gbench bench_loop_scale "$CPUS" loop_scale
if wanted bench_loop; then
  echo "=== bench_loop (CPUs $CPUS)" >&2
  for i in $(seq "$REPS"); do
    taskset -c "$CPUS" "$bin/bench_loop" "${LOOP_WINDOW:-0.5}" >"$out/loop.$i.txt" 2>&1 ||
      echo "    bench_loop failed (see $out/loop.$i.txt)" >&2
  done
fi

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
[ -n "$cpu_model" ] || cpu_model=$(uname -m)
python3 scripts/bench_table.py "$out" "$cpu_model" "$(date -u '+%Y-%m-%d %H:%M UTC')" \
  "$CPUS" "$REPS" | tee "$out/table.md"
