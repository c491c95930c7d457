#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs every benchmark of the linux (RelWithDebInfo) build and writes the
# table of figures, each beside its bare baseline from the same run, to
# build/linux/bench/results.md and korlin-hub's to build/linux/bench/hub.md
# (and prints them). docs/PERFORMANCE.md holds the
# latest table. Usage: scripts/bench.sh [seconds per scale measurement, default 5]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-5}
out=build/linux/bench
cmake --preset linux >/dev/null
cmake --build build/linux -j "$(nproc)" --target end_to_end_sim_bench scale_sim_bench frame_path_bench >/dev/null
"$out/end_to_end_sim_bench" --benchmark_out="$out/end_to_end.json" --benchmark_out_format=json >/dev/null
"$out/frame_path_bench" --benchmark_out="$out/frame_path.json" --benchmark_out_format=json >/dev/null
"$out/scale_sim_bench" "$seconds" >"$out/scale.txt"
python3 scripts/bench_table.py "$out/end_to_end.json" "$out/frame_path.json" "$out/scale.txt" \
  "$(nproc) cores, $(uname -r)" >"$out/results.md"
cat "$out/results.md"
# korlin-hub beside korlinctl dump on the same traffic (bench/hub_bench.py).
cmake --build build/linux -j "$(nproc)" --target korlin-hub korlin-sim korlinctl >/dev/null
/usr/bin/python3 bench/hub_bench.py build/linux "$seconds" >"$out/hub.md"
cat "$out/hub.md"
# The web view's cost to the hub and the page's in Chromium (bench/hub_web_bench.py),
# and the digest's per frame.
cmake --build build/linux -j "$(nproc)" --target hub_digest_bench >/dev/null
"$out/hub_digest_bench" >"$out/hub_digest.txt"
/usr/bin/python3 bench/hub_web_bench.py build/linux --seconds "$seconds" --rounds 3 >"$out/hub_web.md"
cat "$out/hub_digest.txt" "$out/hub_web.md"
