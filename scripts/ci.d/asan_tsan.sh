#!/usr/bin/env bash
# The concurrency tests under ThreadSanitizer and the unit tests under
# AddressSanitizer with UndefinedBehaviorSanitizer (the CI part of
# scripts/sanitize.sh; "scripts/sanitize.sh all" runs everything).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/sanitize.sh" ci
