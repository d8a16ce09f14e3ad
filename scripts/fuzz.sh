#!/usr/bin/env bash
# make fuzz: builds the libFuzzer targets of server/fuzz (clang, with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs them side by side for SECONDS each
# (default 60), starting from the committed seeds in server/fuzz/corpus/<target>.
# What a run adds is kept in out/fuzz/corpus/<target> for the next one; a failing
# input is written to out/fuzz/artifacts/ and the run fails.
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

seconds=${1:-60}
scripts/bootstrap.sh
echo "fuzz: building the fuzz targets with clang"
build_server fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DVOKT_FUZZ=ON

mkdir -p out/fuzz/logs out/fuzz/artifacts
pids=()
names=()
for seeds in server/fuzz/corpus/*_fuzz; do
  name=$(basename "$seeds")
  mkdir -p "out/fuzz/corpus/$name"
  "out/fuzz/$name" -max_total_time="$seconds" -max_len=16384 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="out/fuzz/artifacts/$name-" "out/fuzz/corpus/$name" "$seeds" \
    >"out/fuzz/logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  log=out/fuzz/logs/$name.log
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz: $name: $runs executions in ${seconds}s, clean"
  else
    failed=1
    tail -n 60 "$log" >&2
    echo "fuzz: $name FAILED (log: $log, input: out/fuzz/artifacts/$name-*)" >&2
  fi
done
exit "$failed"
