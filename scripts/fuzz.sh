#!/bin/sh
# Runs every fuzz target of the fuzz build for the given number of seconds
# each (default 20; e.g. `scripts/fuzz.sh 3600` for a long run), starting
# from the seed corpus in fuzz/corpus/<target>/.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-20}
status=0
for target in build/fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work="build/fuzz/corpus/$name"
  mkdir -p "$work"
  seeds=""
  [ -d "fuzz/corpus/$name" ] && seeds="fuzz/corpus/$name"
  echo "fuzzing $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 "$work" $seeds \
      >"build/fuzz/$name.log" 2>&1; then
    tail -n 40 "build/fuzz/$name.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units' "build/fuzz/$name.log" || true
  fi
done
exit $status
