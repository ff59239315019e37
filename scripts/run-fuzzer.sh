#!/bin/sh
# run-fuzzer.sh <binary> <seed-dir> <work-dir> <seconds>
# Fuzzes from a copy of the seeds so the committed corpus never changes.
set -eu
bin=$1 seeds=$2 work=$3 secs=$4
mkdir -p "$work"
cp -n "$seeds"/* "$work"/ 2>/dev/null || true
exec "$bin" -max_total_time="$secs" -rss_limit_mb=1024 -timeout=10 -print_final_stats=1 "$work"
