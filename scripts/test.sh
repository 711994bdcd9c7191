#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite: the front end's build and
# tests, the C++ suites (GCC, warnings as errors), and the C++ suites again under AddressSanitizer +
# UBSan, built with Clang: a second compiler's warnings, and it builds the tests about a third faster.
# Windowed tests run under Xvfb. Tests labelled no-asan (or named *NoAsan*) are skipped in the
# sanitizer pass, and that pass builds no benchmarks, to keep CI within its time. A test that fails
# is run once more (and still fails the run if it fails again), so one timing-sensitive test under a
# fully loaded machine does not end the run; the log keeps the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=$(nproc)
XVFB=(xvfb-run -a -s "-screen 0 1920x1080x24")

# clang-tidy on the C++ files under src/ changed since the commit in .ci/tidy-base. It needs only the
# compile commands of a configure-only tree, so it runs at low priority beside the front end, which
# leaves a core mostly idle; its verdict is collected before the C++ tests start.
# Work started in the background runs in its own process group; a run that ends early stops it.
BACKGROUND=()
stop_background() {
  local p
  for p in "${BACKGROUND[@]}"; do kill -- -"$p" 2>/dev/null || true; done
}
trap stop_background EXIT
# background [-n <niceness>] <log> <command...>: starts the command at low priority (10 unless given);
# its pid is in $!.
background() {
  local niceness=10
  if [ "$1" = -n ]; then
    niceness=$2
    shift 2
  fi
  local log=$1
  shift
  setsid nice -n "$niceness" "$@" >"$log" 2>&1 &
  BACKGROUND+=($!)
}
# collect <pid> <log>: waits for a background command, shows its output and fails with it.
collect() {
  local status=0
  wait "$1" || status=$?
  cat "$2"
  rm -f "$2"
  [ "$status" -eq 0 ] || exit "$status"
}

# The front end's packages and build need no Debian package when the machine has Node.js and npm, so
# they run beside the Debian packages' install, which mostly waits on downloads and dpkg. The build
# type-checks once, at its end (postbuild), so the tests run without checking again.
FRONTEND_BUILD='bash scripts/install-deps.sh --npm && cd frontend && npm run build'
FRONTEND_PID=""
if [ -f frontend/package.json ] && command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  FRONTEND_LOG=$(mktemp)
  background -n 0 "$FRONTEND_LOG" bash -c "$FRONTEND_BUILD"
  FRONTEND_PID=$!
fi
bash scripts/install-deps.sh --system
# A formatting deviation, or an include across features or up the layers, fails the run before anything is built.
bash scripts/check-format.sh
python3 scripts/check-layers.py

TIDY_LOG=$(mktemp)
background "$TIDY_LOG" bash scripts/tidy.sh
TIDY_PID=$!
# The sanitizer pass needs no front end (it builds no window), so it starts now, on a quarter of the
# cores (one of two; more would hold too many compilers in memory at once) beside the front end and
# then the debug build: first the libraries and the programs its tests start, then the fuzz targets'
# objects. Then it builds its tests on every core and runs them beside the debug tests, filling what
# those leave idle: they wait on child processes, sockets and pages more than they compute. So both
# cores stay busy through the front end's build and tests, and the sanitizer pass is no long tail of
# its own once the debug tests are done.
cmake --preset asan-ubsan -DCMAKE_CXX_FLAGS_DEBUG=-g1
ASAN_LOG=$(mktemp)
background "$ASAN_LOG" bash -c 'cmake --build --preset asan-ubsan -j "$2" --target pelmor-dispatch pelmor-run-guard pelmor_test_support &&
  { [ ! -x scripts/fuzz.sh ] || FUZZ_BUILD_ONLY=1 FUZZ_JOBS="$2" bash scripts/fuzz.sh; } &&
  cmake --build --preset asan-ubsan -j "$1" &&
  "${@:3}" ctest --preset asan-ubsan -j "$1" --repeat until-pass:2' _ "$JOBS" "$(( JOBS > 4 ? JOBS / 4 : 1 ))" "${XVFB[@]}"
ASAN_PID=$!

if [ -n "$FRONTEND_PID" ]; then
  collect "$FRONTEND_PID" "$FRONTEND_LOG"
elif [ -f frontend/package.json ]; then
  bash -c "$FRONTEND_BUILD"
fi

# Line tables only: stack traces keep file and line, and the build is about a tenth faster.
cmake --preset debug -DCMAKE_CXX_FLAGS_DEBUG=-g1
# The debug build needs only the front end's build (the program embeds it). It runs at the lowest
# priority beside the front end's tests, which wait on their pages and leave about a core idle.
DEBUG_BUILD_LOG=$(mktemp)
background -n 19 "$DEBUG_BUILD_LOG" cmake --build --preset debug -j "$JOBS"
DEBUG_BUILD_PID=$!
if [ -f frontend/package.json ]; then
  # The lint holds the React hooks rules.
  (cd frontend && npm run lint && npm run test:unit && npm run test:browser)
fi
collect "$DEBUG_BUILD_PID" "$DEBUG_BUILD_LOG"
collect "$TIDY_PID" "$TIDY_LOG"
# The C++ tests that share the machine first. Then the windowed ones (label no-asan: GTK and WebKit,
# each on an X display of its own, side by side), which wait on their pages more than they compute.
"${XVFB[@]}" ctest --preset debug -j "$JOBS" -LE no-asan --repeat until-pass:2
"${XVFB[@]}" ctest --preset debug -j "$JOBS" -L no-asan --repeat until-pass:2
collect "$ASAN_PID" "$ASAN_LOG"

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
