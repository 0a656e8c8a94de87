#!/usr/bin/env bash
# Installs the browser driver of the end-to-end test (pinned in its package-lock.json).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root/tests/e2e"
timeout 300 npm ci --no-audit --no-fund
