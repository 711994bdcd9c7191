#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite:
# the front end's unit and browser tests, the C++ suites (warnings as errors), and the C++ suites
# again under AddressSanitizer + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

JOBS=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

if [ -f frontend/package.json ]; then
  (cd frontend && npm run build && npm test)
fi

cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMOR_WERROR=ON
cmake --build build-ci -j "$JOBS"
(cd build-ci && xvfb-run -a -s "-screen 0 1920x1080x24" ctest --no-tests=error -j "$JOBS" --timeout 300)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMOR_WERROR=ON -DPELMOR_SANITIZE=ON \
  -DPELMOR_BUILD_BENCH=OFF
cmake --build build-asan -j "$JOBS"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  xvfb-run -a -s "-screen 0 1920x1080x24" ctest --no-tests=error -j "$JOBS" --timeout 600 -LE no-asan)

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
