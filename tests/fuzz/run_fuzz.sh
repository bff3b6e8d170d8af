#!/usr/bin/env bash
# Runs one fuzz target for a bounded time, from the seeds its build wrote and
# the corpus that earlier runs here grew. A finding fails the run: the input
# that caused it is kept in FINDINGS, and the last line says where.
#
#   run_fuzz.sh TARGET SEEDS CORPUS FINDINGS SECONDS full|short MAX_LEN
#
# FUZZ_SECONDS in the environment, when set, wins over SECONDS (the value
# configured in CMake's cache), so one run can take longer or shorter
# without configuring anew; a short target runs half of either.
set -euo pipefail
target=$1 seeds=$2 corpus=$3 findings=$4 configured=$5 length=$6 max_len=$7
seconds=${FUZZ_SECONDS:-$configured}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "FUZZ_SECONDS must be a whole number of seconds above 0, not '$seconds'" >&2
  exit 2
fi
if [ "$length" = short ]; then
  seconds=$(( (seconds + 1) / 2 ))
fi
mkdir -p "$corpus" "$findings"
status=0
# libFuzzer ends itself after $seconds; the time-out only stops a target
# that hangs outside its inputs' own 20 s limit.
timeout --kill-after=10 $(( seconds * 2 + 60 )) \
  "$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds" || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "fuzz target $target did not end within $(( seconds * 2 + 60 )) s"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  found=$(ls -t "$findings" | head -n 1)
  echo "fuzz finding kept in $findings/$found; replay: $target $findings/$found"
  exit 1
fi
