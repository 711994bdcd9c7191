#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite: the front end's build and
# tests, the C++ suites (warnings as errors), and the C++ suites again under AddressSanitizer + UBSan.
# Windowed tests run under Xvfb. Tests labelled no-asan (or named *NoAsan*) are skipped in the
# sanitizer pass, and that pass builds no benchmarks, to keep CI within its time. A test that fails
# is run once more (and still fails the run if it fails again), so one timing-sensitive test under a
# fully loaded machine does not end the run; the log keeps the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# A formatting deviation fails the run before anything is built.
bash scripts/check-format.sh

JOBS=$(nproc)
XVFB=(xvfb-run -a -s "-screen 0 1920x1080x24")

# clang-tidy on the C++ files under src/ changed since the commit in .ci/tidy-base. It needs only the
# compile commands of a configure-only tree, so it runs at low priority beside the front end, which
# leaves a core mostly idle; its verdict is collected before the C++ tests start.
TIDY_LOG=$(mktemp)
setsid nice -n 10 bash scripts/tidy.sh >"$TIDY_LOG" 2>&1 &
TIDY_PID=$!
# A run that ends early takes the checks with it (their own process group).
trap 'kill -- -"$TIDY_PID" 2>/dev/null || true' EXIT

if [ -f frontend/package.json ]; then
  # The build type-checks first (its prebuild step), so the tests run without checking again.
  (cd frontend && npm run build && npm run test:unit && npm run test:browser)
fi

# Line tables only: stack traces keep file and line, and the build is about a tenth faster.
cmake --preset debug -DCMAKE_CXX_FLAGS_DEBUG=-g1
cmake --build --preset debug -j "$JOBS"
tidy_status=0
wait "$TIDY_PID" || tidy_status=$?
cat "$TIDY_LOG"
rm -f "$TIDY_LOG"
[ "$tidy_status" -eq 0 ] || exit "$tidy_status"
"${XVFB[@]}" ctest --preset debug -j "$JOBS" --repeat until-pass:2

cmake --preset asan-ubsan -DCMAKE_CXX_FLAGS_DEBUG=-g1
cmake --build --preset asan-ubsan -j "$JOBS"
"${XVFB[@]}" ctest --preset asan-ubsan -j "$JOBS" --repeat until-pass:2

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
