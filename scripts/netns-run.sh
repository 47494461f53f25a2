#!/bin/sh
# Runs a command inside a fresh network namespace that has only loopback.
# Every test runs through this, so nothing a test starts can reach the host's network.
# As root a plain `unshare -n` is used; otherwise a user namespace maps us to root.
set -e
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
else
  exec unshare -rn -- sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
fi
