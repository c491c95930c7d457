#!/bin/sh
# SPDX-License-Identifier: MIT
# Rates a systemd unit with `systemd-analyze security` (offline: the unit
# file alone) and fails when its overall exposure is above the limit.
#   check_unit_security.sh SYSTEMD_ANALYZE UNIT LIMIT
set -eu
analyze=$1 unit=$2 limit=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$unit" "$work/"
status=0
"$analyze" security --offline=yes --threshold="$(echo "$limit" | tr -d .)" \
  "$work/$(basename "$unit")" >"$work/report" 2>&1 || status=$?
grep -E '✗|Overall exposure' "$work/report" || cat "$work/report"
[ "$status" -eq 0 ] || { echo "$(basename "$unit") is rated above $limit"; exit 1; }
