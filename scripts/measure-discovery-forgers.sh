#!/usr/bin/env bash
# Measures the kiosk's discovery responder against LAN forgers: each forging pattern (a spray of new
# sources, one sending two datagrams a source, the same of sources drawn at random, scans forged from the
# desktop's address with two copies a burst or one, sources at the flood count, rotating and new ports of
# the desktop's address, some after forged scans filled the kiosk's port table) at each rate, against a
# desktop sending two copies a burst and one without a default route (one copy), ten desktop scans apiece,
# with what the kiosk sends back (replies/s, bytes/s, the most the desktop's link took in within any second)
# and how many datagrams its socket had no room for.
# Everything runs in network namespaces the test makes inside one that holds only loopback; it takes about
# a minute a rate and many cores (every pattern of a rate at once): PELMOR_FORGER_ONLY="text|text" keeps
# the patterns whose text holds one of them. Its figures need a quiet machine; not part of the test
# command.
#   usage: measure-discovery-forgers.sh [build folder] [rates, comma separated]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-debug}
rates=${2:-1000,2000,5000,10000,20000}
cmake --build "$build" -j3 --target kiosk_tests
GTEST_ALSO_RUN_DISABLED_TESTS=1 PELMOR_FORGER_RATES="$rates" bash scripts/no-network.sh "$build/kiosk_tests" \
  --gtest_filter='KioskDiscoveryForgers.DISABLED_RateSweep' | grep -E '^/16' | sort -u
