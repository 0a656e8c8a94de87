#!/usr/bin/env bash
# Loss recovery figures, by hand as root:
#   bash bench/loss/run.sh [build dir] [--cuts 5] [--seconds 30] [--pli 10]
# The host runs in one network namespace and node with headless Chromium in a
# second one, joined by a veth pair (host 192.0.2.1, viewer 192.0.2.2), so the
# media crosses the veth and a wrong neighbour MAC on both ends cuts it
# silently. Both namespaces and the browser profile are deleted on exit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build
if [[ $# -gt 0 && $1 != -* ]]; then build=$1; shift; fi
host="$build/src/torvex_stream_host"
[[ -x "$host" ]] || { echo "no $host: build first (cmake --build $build --target torvex_stream_host)" >&2; exit 1; }
[[ -d "$root/tests/e2e/node_modules/playwright-core" ]] || (cd "$root/tests/e2e" && npm ci --no-audit --no-fund)

hns="tvx-lossh-$$"
vns="tvx-lossv-$$"
work=$(mktemp -d /tmp/torvex-loss-XXXXXX)
cleanup() {
  for ns in "$vns" "$hns"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  done
  sleep 0.3
  for ns in "$vns" "$hns"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns delete "$ns" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' INT TERM
ip netns add "$hns"
ip netns add "$vns"
ip -n "$hns" link set lo up
ip -n "$vns" link set lo up
ip -n "$hns" link add tvxh type veth peer name tvxv netns "$vns"
ip -n "$hns" addr add 192.0.2.1/24 dev tvxh
ip -n "$vns" addr add 192.0.2.2/24 dev tvxv
ip -n "$hns" link set tvxh up
ip -n "$vns" link set tvxv up
# In the background, so a signal to this script cleans up at once.
ip netns exec "$vns" node "$here/loss.js" --host "$host" \
  --host-netns "$hns" --host-dev tvxh --viewer-netns "$vns" --viewer-dev tvxv \
  --work "$work" "$@" &
wait $!
