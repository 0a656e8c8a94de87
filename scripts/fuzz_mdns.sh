#!/usr/bin/env bash
# Builds the mDNS packet-parser fuzz target with clang in its own build dir and
# runs it for a bounded time (FUZZ_SECONDS, default 60). A crash fails the run
# and leaves the input under the build dir's artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEX_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
cc=${FUZZ_CC:-clang-16}
cxx=${FUZZ_CXX:-clang++-16}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DTORVEX_FUZZ=ON -DTORVEX_BUILD_TESTS=OFF -DTORVEX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target fuzz_mdns_packet -j"${FUZZ_JOBS:-4}"
corpus=$build/corpus/mdns_packet
mkdir -p "$corpus" "$build/artifacts"
cp -n "$root"/fuzz/corpus/mdns_packet/* "$corpus"/ 2>/dev/null || true
"$build/fuzz/fuzz_mdns_packet" -max_total_time="$seconds" -max_len=9000 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$corpus"
