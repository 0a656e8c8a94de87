#!/bin/bash
# Runs a test program inside a fresh network namespace with a veth pair whose
# two ends both stay inside it; exits 77 where namespaces are not permitted.
set -u
ns="tvx-sess-$$"
ip netns add "$ns" 2>/dev/null || { echo "network namespaces not permitted: skipped"; exit 77; }
trap 'ip netns del "$ns" 2>/dev/null' EXIT
ip -n "$ns" link set lo up
ip -n "$ns" link add tvxa type veth peer name tvxb
ip -n "$ns" addr add 10.231.7.1/24 dev tvxa
ip -n "$ns" addr add 10.231.7.2/24 dev tvxb
ip -n "$ns" link set tvxa up
ip -n "$ns" link set tvxb up
ip netns exec "$ns" "$@"
