#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. Each step's wall
# time is printed in a table at the end, whether the run passed or not.
#
# The CI builds carry line tables only (-g1): enough for sanitizer reports and
# backtraces, and much cheaper to compile and link than full debug info.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${TORVEX_JOBS:-$(nproc)}
build=${TORVEX_BUILD_DIR:-$root/build}
export TORVEX_JOBS=$jobs FUZZ_JOBS=${FUZZ_JOBS:-$jobs} CROSS_JOBS=${CROSS_JOBS:-$jobs}
# shellcheck source=scripts/configure.sh
source scripts/configure.sh
export TORVEX_CI_FLAGS
export TORVEX_SANITIZE_FLAGS=${TORVEX_SANITIZE_FLAGS:--O1 -g1 -DNDEBUG}

names=()
times=()
results=()
report() {
  local total=0 i
  echo
  printf '%-28s %9s  %s\n' step seconds result
  for i in "${!names[@]}"; do
    printf '%-28s %9d  %s\n' "${names[$i]}" "${times[$i]}" "${results[$i]}"
    total=$((total + times[i]))
  done
  printf '%-28s %9d\n' total "$total"
}
trap report EXIT
# step <name> <command...>: runs it, records its time; a failure ends the run.
step() {
  local name=$1 start status=0
  shift
  echo "== $name"
  start=$(date +%s)
  "$@" || status=$?
  names+=("$name")
  times+=($(($(date +%s) - start)))
  if [ "$status" -eq 0 ]; then results+=(ok); else results+=("FAILED ($status)"); fi
  return "$status"
}

# Tests and benchmarks are switched on explicitly: a build folder's cache may
# hold them off, and ctest would then find nothing to run.
build_main() {
  configure_main "$build" -DTORVEX_BUILD_TESTS=ON -DTORVEX_BUILD_BENCHMARKS=ON
  cmake --build "$build" -j"$jobs"
}

step setup bash scripts/setup.sh
step build build_main
step cross_check bash scripts/cross_check.sh
# Extra checks of single modules (sanitizer builds, bounded fuzzing).
shopt -s nullglob
for s in scripts/ci.d/*.sh; do
  step "$(basename "$s" .sh)" bash "$s"
done
step ctest bash -c "cd '$build' && ctest --output-on-failure --no-tests=error -j$jobs --timeout 600"
