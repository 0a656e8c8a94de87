#!/usr/bin/env bash
# The end-to-end test in a network namespace of its own:
#   run_e2e.sh <torvex_stream_host> <output dir>
# Exit status 77 (skipped) when no namespace can be made here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ! -d "$here/node_modules/playwright-core" ]]; then
  echo "playwright-core is missing: run 'npm ci' in $here (scripts/ci.d/e2e_npm.sh does)" >&2
  exit 1
fi
exec bash "$here/../netns_run.sh" node "$here/e2e_test.js" --host "$1" --out "$2"
