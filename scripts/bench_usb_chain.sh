#!/bin/sh
# SPDX-License-Identifier: MIT
# Instructions and system calls per frame of the USB chain (daemon, library
# and application: bench/usbd_relay_sim_bench's Chain rows), which do not
# depend on the machine's speed as CPU time does. Each row runs twice, for
# 1 and for 3 seconds of traffic; the difference between the two, divided
# by the difference in frames, leaves out everything that is not per frame
# (start, opening the adapters, closing). Instructions: callgrind, one file
# per thread; the daemon's thread is the one in EventLoop::RunOnce, the
# feeding adapters are those in SeamDevice::SendTimed, the library's and
# application's are the rest. System calls: perf's raw_syscalls:sys_enter
# per thread name (usbd-loop, bench-feeder, the rest).
# Usage: scripts/bench_usb_chain.sh [filter, default: every Chain row]
set -eu
cd "$(dirname "$0")/.."
filter=${1:-Chain/}
bench=build/linux/bench/usbd_relay_sim_bench
cmake --build build/linux -j 6 --target usbd_relay_sim_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rows=$("$bench" --benchmark_list_tests=true --benchmark_filter="$filter")
echo "| row | daemon instructions/frame | library+application instructions/frame | daemon syscalls/frame | library+application syscalls/frame |"
echo "|---|---|---|---|---|"
for row in $rows; do
  exact="^$row\$"
  for seconds in 1 3; do
    mkdir -p "$work/$seconds"
    KORLIN_CHAIN_SECONDS=$seconds valgrind --tool=callgrind --separate-threads=yes \
      --callgrind-out-file="$work/$seconds/cg.out" "$bench" --benchmark_filter="$exact" \
      >"$work/$seconds/bench.txt" 2>"$work/$seconds/valgrind.txt"
    KORLIN_CHAIN_SECONDS=$seconds perf record -q -e raw_syscalls:sys_enter -c 1 \
      -o "$work/$seconds/perf.data" -- "$bench" --benchmark_filter="$exact" >/dev/null 2>&1
    perf report -i "$work/$seconds/perf.data" --stdio --sort comm -F sample,comm 2>/dev/null \
      >"$work/$seconds/syscalls.txt"
    grep -o 'frames=[0-9.k]*' "$work/$seconds/bench.txt" | head -1 >"$work/$seconds/frames.txt"
  done
  /usr/bin/python3 - "$work" "$row" <<'PY'
import glob, re, sys
work, row = sys.argv[1], sys.argv[2]
def frames(seconds):
    text = open(f"{work}/{seconds}/frames.txt").read().strip().split("=")[1]
    return float(text[:-1]) * 1000 if text.endswith("k") else float(text)
def instructions(seconds):
    groups = {"daemon": 0, "adapter": 0, "library": 0}
    for name in glob.glob(f"{work}/{seconds}/cg.out-*"):
        text = open(name, errors="replace").read()
        total = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
        if not total:
            continue
        group = ("daemon" if "EventLoop::RunOnce" in text else
                 "adapter" if "SeamDevice::SendTimed" in text else "library")
        groups[group] += int(total.group(1))
    return groups
def syscalls(seconds):
    groups = {"daemon": 0, "adapter": 0, "library": 0}
    for line in open(f"{work}/{seconds}/syscalls.txt"):
        parts = line.split()
        if len(parts) < 2 or not parts[0].isdigit():
            continue
        comm = " ".join(parts[1:])
        group = ("daemon" if comm == "usbd-loop" else
                 "adapter" if comm == "bench-feeder" else "library")
        groups[group] += int(parts[0])
    return groups
span = frames(3) - frames(1)
i1, i3, s1, s3 = instructions(1), instructions(3), syscalls(1), syscalls(3)
per = lambda a, b, g: (b[g] - a[g]) / span if span > 0 else 0
print(f"| {row} | {per(i1, i3, 'daemon'):.0f} | {per(i1, i3, 'library'):.0f} | "
      f"{per(s1, s3, 'daemon'):.2f} | {per(s1, s3, 'library'):.2f} |")
PY
done
