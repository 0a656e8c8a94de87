#!/usr/bin/env bash
# Bounded fuzzing of every libFuzzer target (FUZZ_SECONDS each, 30 by default);
# the fuzzers' own output goes to a file and only its end is shown.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
log=${TORVEX_FUZZ_BUILD_DIR:-$root/build-fuzz}.log
FUZZ_SECONDS=${FUZZ_SECONDS:-30} bash "$root/scripts/fuzz_run.sh" > "$log" 2>&1
status=$?
grep -E '^(== fuzz_|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)' "$log" || true
tail -n 15 "$log"
exit $status
