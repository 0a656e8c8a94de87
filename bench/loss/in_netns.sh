#!/usr/bin/env bash
# Runs the stream host inside the host's namespace (the same process id, so
# signals reach it): TORVEX_LOSS_NETNS and TORVEX_LOSS_HOST name both.
exec ip netns exec "$TORVEX_LOSS_NETNS" "$TORVEX_LOSS_HOST" "$@"
