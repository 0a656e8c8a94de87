#!/usr/bin/env bash
# The input concurrency test under ThreadSanitizer, in a build dir of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TORVEX_TSAN_BUILD_DIR:-$root/build-tsan-input}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVEX_SANITIZE=thread \
  -DTORVEX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"${TORVEX_JOBS:-4}" --target input_concurrency_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$build/tests/input/input_concurrency_test"
