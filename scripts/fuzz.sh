#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs every fuzz target of the fuzz build for the given number of seconds
# each (default 20; e.g. `scripts/fuzz.sh 3600` for a long run), starting
# from the seed corpus in fuzz/corpus/<target>/. As many targets run at once
# as there are processors (each fuzzer uses one).
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-20}
jobs=$(nproc)
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

fuzz() {
  target=$1 name=$(basename "$1")
  work="build/fuzz/corpus/$name"
  mkdir -p "$work"
  seeds=""
  [ -d "fuzz/corpus/$name" ] && seeds="fuzz/corpus/$name"
  if "$target" -max_total_time="$seconds" -print_final_stats=1 "$work" $seeds \
      >"build/fuzz/$name.log" 2>&1; then
    touch "$results/$name.passed"
  fi
}

running=0
for target in build/fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  echo "fuzzing $(basename "$target") for ${seconds}s"
  fuzz "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait
    running=0
  fi
done
wait

status=0
for target in build/fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  if [ -f "$results/$name.passed" ]; then
    echo "$name: $(grep -E '^stat::number_of_executed_units' "build/fuzz/$name.log" || true)"
  else
    echo "$name failed:"
    tail -n 40 "build/fuzz/$name.log"
    status=1
  fi
done
exit $status
