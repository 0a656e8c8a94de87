#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
jobs=$(nproc)
build=${TORVEX_BUILD_DIR:-$root/build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$jobs"
echo "== Windows cross-compile check"
bash scripts/cross_check.sh
# Extra checks of single modules (sanitizer builds, bounded fuzzing).
shopt -s nullglob
for step in scripts/ci.d/*.sh; do
  echo "== $step"
  bash "$step"
done
echo "== tests"
cd "$build"
ctest --output-on-failure -j"$jobs" --timeout 600
