#!/usr/bin/env bash
# Bounded fuzzing of the mDNS packet parser.
set -euo pipefail
FUZZ_SECONDS=${FUZZ_SECONDS:-60} exec bash "$(dirname "$0")/../fuzz_mdns.sh"
