#!/usr/bin/env bash
# Bounded fuzzing of the mDNS packet parser; the fuzzer's own output goes to a
# file and only its end is shown.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
log=${TORVEX_FUZZ_BUILD_DIR:-$root/build-fuzz}.log
FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash "$root/scripts/fuzz_mdns.sh" > "$log" 2>&1
status=$?
tail -n 15 "$log"
exit $status
