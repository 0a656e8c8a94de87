#!/usr/bin/env bash
# Runs a command inside a network namespace of its own (loopback up and a veth
# pair with both ends inside, TORVEX_IN_TEST_NETNS=1 in its environment), then
# deletes the namespace. Exit status 77 when namespaces cannot be created here.
set -uo pipefail
ns="tvx-ns-$$"
if ! ip netns add "$ns" 2>/dev/null; then
  echo "cannot create network namespace $ns (needs root): skipped" >&2
  exit 77
fi
cleanup() {
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  sleep 0.2
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  ip netns delete "$ns" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 143' INT TERM
ip -n "$ns" link set lo up
ip -n "$ns" link add tvx0 type veth peer name tvx1
ip -n "$ns" addr add 192.0.2.1/24 dev tvx0
ip -n "$ns" addr add 192.0.2.2/24 dev tvx1
ip -n "$ns" link set tvx0 up
ip -n "$ns" link set tvx1 up
TORVEX_IN_TEST_NETNS=1 ip netns exec "$ns" "$@"
