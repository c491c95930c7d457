# SPDX-License-Identifier: MIT
# Sourced by the scripts that run programs against a korlin-sim daemon:
#   start_sim KORLIN_SIM   starts it with two adapters on one bus in a fresh
#                          device directory (exported as KORLIN_DEVICE_DIR)
#                          and waits until both are published
#   stop_sim               ends it and removes the directory (also on exit)
sim_pid=
sim_dir=
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
    sim_pid=
  fi
  [ -z "$sim_dir" ] || rm -rf "$sim_dir"
  sim_dir=
}

start_sim() {
  sim_dir=$(mktemp -d)
  export KORLIN_DEVICE_DIR="$sim_dir/devices"
  mkdir "$KORLIN_DEVICE_DIR"
  : >"$sim_dir/published"
  "$1" --adapters 2 >"$sim_dir/published" &
  sim_pid=$!
  tries=0
  while [ "$(wc -l <"$sim_dir/published")" -lt 2 ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$sim_pid" 2>/dev/null; then
      echo "korlin-sim did not publish its adapters" >&2
      return 1
    fi
    sleep 0.1
  done
}
