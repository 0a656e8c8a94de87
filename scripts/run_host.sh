#!/usr/bin/env bash
# Sets up the machine, builds torvex_stream_host and runs it (on Linux against
# the Windows stand-in with its simulated desktop). Arguments go to the host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
build=${TORVEX_BUILD_DIR:-$root/build}
# Only the host is built; the configuration is the one scripts/test.sh uses too.
# shellcheck source=scripts/configure.sh
source scripts/configure.sh
configure_main "$build"
cmake --build "$build" -j"$(nproc)" --target torvex_stream_host
exec "$build/src/torvex_stream_host" "$@"
