#!/usr/bin/env bash
# The graphics tests (stand-in device, SIMD conversion, rasteriser, capture)
# under AddressSanitizer, in a build dir of their own.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TORVEX_ASAN_BUILD_DIR:-$root/build-asan-gfx}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVEX_SANITIZE=address \
  -DTORVEX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"${TORVEX_JOBS:-4}" --target video_gfx_test
ASAN_OPTIONS="detect_leaks=1" "$build/tests/video/win/gfx/video_gfx_test"
