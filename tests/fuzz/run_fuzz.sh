#!/usr/bin/env bash
# Runs one fuzz target for a bounded time, from the seeds its build wrote and
# the corpus that earlier runs here grew. A finding fails the run: the input
# that caused it is kept in FINDINGS, and the last line says where.
#
#   run_fuzz.sh TARGET SEEDS CORPUS FINDINGS SECONDS MAX_LEN
set -euo pipefail
target=$1 seeds=$2 corpus=$3 findings=$4 seconds=$5 max_len=$6
mkdir -p "$corpus" "$findings"
status=0
"$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds" || status=$?
if [ "$status" -ne 0 ]; then
  found=$(ls -t "$findings" | head -n 1)
  echo "fuzz finding kept in $findings/$found; replay: $target $findings/$found"
  exit 1
fi
