#!/usr/bin/env bash
# Runs a command inside a network namespace of its own that holds only loopback (brought up), so
# whatever it starts can reach 127.0.0.0/8 and nothing else: a test that forgot a fake fails on the
# spot instead of sending a packet, and a name other than localhost does not resolve.
# As root this is a plain network namespace; otherwise a user namespace (mapped to root) carries it.
# Tests that make network namespaces of their own keep working inside it.
# PELMOR_NO_NETWORK=1 tells the tests they run inside one.
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: no-network.sh <command> [args...]" >&2
  exit 2
fi
if [ "${PELMOR_NO_NETWORK:-}" = 1 ] && ! ip -o link show 2>/dev/null | grep -qv ': lo:'; then
  # Already inside one: nothing but loopback here.
  exec "$@"
fi
UNSHARE=(unshare --net)
[ "$(id -u)" -eq 0 ] || UNSHARE=(unshare --user --map-root-user --net)
export PELMOR_NO_NETWORK=1
exec "${UNSHARE[@]}" -- bash -c 'ip link set lo up && exec "$@"' no-network "$@"
