#!/usr/bin/env bash
# Glass-to-glass latency, decoded frames, echo, host CPU and memory, printed as
# a table. Run by hand as root (it makes a network namespace):
#   bash bench/e2e/run.sh [build dir] [--seconds 60] [--only 1280x720]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
if [[ $# -gt 0 && $1 != -* ]]; then build=$1; shift; fi
host="$build/src/torvex_stream_host"
[[ -x "$host" ]] || { echo "no $host: build first (cmake --build $build --target torvex_stream_host)" >&2; exit 1; }
[[ -d "$root/tests/e2e/node_modules/playwright-core" ]] || (cd "$root/tests/e2e" && npm ci --no-audit --no-fund)
exec bash "$root/tests/netns_run.sh" node "$root/bench/e2e/latency.js" --host "$host" "$@"
