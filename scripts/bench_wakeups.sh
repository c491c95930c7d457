#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs bench/wakeup_floor_sim_bench for every figure of the wake-up table on
# two and on four pinned cores, each under `perf stat --control` so that the
# system calls of the measured window are counted, and prints one line per
# run: cores, mode, devices, frames/s, CPU ns per frame, wake-ups per frame,
# system calls per frame (the sender's own calls taken off; "-" without perf).
# The last rows of each core set have both channels of one device busy: the
# frames of every transfer alternate between channel 0 and channel 1, at full
# speed and paced at 8 frames per channel per transfer (1,000 transfers/s).
# Usage: scripts/bench_wakeups.sh [seconds per run, default 3] [binary]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-3}
bench=${2:-build/linux/bench/wakeup_floor_sim_bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/ctl" "$work/ack"

run() {  # cores mode devices rate [channels [frames per transfer]]
  cores=$1 mode=$2 devices=$3 rate=$4
  shift 4
  if command -v perf >/dev/null 2>&1; then
    KORLIN_PERF_CONTROL="$work/ctl,$work/ack" \
      perf stat -x, -o "$work/perf" -D -1 --control "fifo:$work/ctl,$work/ack" \
      -e raw_syscalls:sys_enter -- taskset -c "$cores" "$bench" "$mode" "$devices" "$rate" "$seconds" "$@" \
      >"$work/out" 2>"$work/err"
    syscalls=$(grep raw_syscalls "$work/perf" | cut -d, -f1)
  else
    taskset -c "$cores" "$bench" "$mode" "$devices" "$rate" "$seconds" "$@" >"$work/out"
    syscalls=-
  fi
  awk -v cores="$cores" -v calls="$syscalls" '
    { v[$1] = $2 }
    END {
      per = (calls == "-" || calls ~ /not/) ? "-" : sprintf("%.2f", (calls - v["sender_syscalls"]) / v["frames"])
      printf "%-4s %-13s %2d %2d %3d %9.0f %9.0f %6.2f %6s\n", cores, v["mode"], v["devices"],
        v["channels"], v["frames_per_transfer"], v["frames_per_second"], v["cpu_ns_per_frame"],
        v["wakeups_per_frame"], per
    }' "$work/out"
}

echo "cores mode       devices channels frames/transfer frames/s ns/frame wakeups syscalls (per frame)"
for cores in 0,1 0-3; do
  for devices in 1 8 32; do
    # 10,000 frames/s on one device; 20,000 and 32,000 in all on 8 and 32.
    case $devices in 1) rate=10000 ;; 8) rate=2500 ;; *) rate=1000 ;; esac
    for mode in bare floor library; do run "$cores" "$mode" "$devices" "$rate"; done
  done
  for mode in bare-full floor-full library-full; do run "$cores" "$mode" 1 0; done
  for mode in floor-full library-full; do run "$cores" "$mode" 1 0 2; done
  for mode in floor library; do run "$cores" "$mode" 1 16000 2 16; done
done
