#!/usr/bin/env bash
# Measures the kiosk's discovery responder against LAN forgers: each forging pattern (a spray of new
# sources, scans forged from the desktop's address, sources at the flood count, rotating ports, and
# the same with a desktop without a default route) at each rate, ten desktop scans apiece, with what
# the kiosk sends back (replies/s, bytes/s). Everything runs in network namespaces the test makes
# inside one that holds only loopback; it takes about 25 s a rate. Not part of the test command.
#   usage: measure-discovery-forgers.sh [build folder] [rates, comma separated]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-debug}
rates=${2:-1000,2000,5000,10000,20000}
cmake --build "$build" -j4 --target kiosk_tests
GTEST_ALSO_RUN_DISABLED_TESTS=1 PELMOR_FORGER_RATES="$rates" bash scripts/no-network.sh "$build/kiosk_tests" \
  --gtest_filter='KioskDiscoveryForgers.DISABLED_RateSweep' | grep -E '^/16' | sort -u
