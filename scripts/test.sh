#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite. Every suite runs inside a
# network namespace that holds only loopback (scripts/no-network.sh): a test that forgot a fake fails
# on the spot instead of sending a packet. Only the package installs reach out.
#
# Stages (a stage marked & runs in the background beside the ones after it, until it is collected):
#
#   stage               what                                              runs beside
#   frontend_build  &   npm ci, then the front end's build                system_packages
#   system_packages     the Debian packages (install-deps.sh --system)
#   static_checks       format, layer, import-cycle and function-length checks: fail before any build
#   tidy            &   clang-tidy, lambda sizes: changes since .ci/tidy-base  everything up to debug_tests
#   sanitizer_pass  &   Clang ASan+UBSan: libraries and fuzz objects on a quarter of the cores,
#                       then its tests on every core, then they run        everything after it
#   frontend_tests      lint, unit and browser tests (after frontend_build)  debug_build
#   debug_build     &   GCC debug build, warnings as errors, lowest priority  frontend_tests
#   debug_tests         the C++ suites; then the windowed ones (label no-asan)  sanitizer_pass
#   fuzz                each fuzz target for its share of a minute
#
# On a machine with fewer than four cores the stages run one after another instead (see in_turn).
#
# A test that fails is run once more (and still fails the run if it fails again), so one
# timing-sensitive test on a fully loaded machine does not end the run; the log keeps the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=$(nproc)
QUARTER=$((JOBS > 4 ? JOBS / 4 : 1))
XVFB=(xvfb-run -a -s "-screen 0 1920x1080x24 -noreset")
ISOLATED=(bash "$PWD/scripts/no-network.sh")
export npm_config_update_notifier=false
# The front end's steps call use_frontend_node first: the machine's Node, or the one install-deps.sh fetched.
source scripts/node-env.sh

# Work started in the background runs in its own process group; a run that ends early stops it.
BACKGROUND=()
stop_background() {
  local p
  for p in "${BACKGROUND[@]}"; do kill -- -"$p" 2>/dev/null || true; done
}
trap stop_background EXIT
declare -A STAGE_PID STAGE_LOG
# background [-n <niceness>] <stage>: runs the stage's function at low priority (10 unless given).
background() {
  local niceness=10
  if [ "$1" = -n ]; then
    niceness=$2
    shift 2
  fi
  local stage=$1
  STAGE_LOG[$stage]=$(mktemp)
  setsid nice -n "$niceness" bash "$0" --stage "$stage" >"${STAGE_LOG[$stage]}" 2>&1 &
  STAGE_PID[$stage]=$!
  BACKGROUND+=($!)
}
# collect <stage>: waits for a background stage, shows its output and fails with it.
collect() {
  local stage=$1 status=0
  [ -n "${STAGE_PID[$stage]:-}" ] || return 0
  wait "${STAGE_PID[$stage]}" || status=$?
  cat "${STAGE_LOG[$stage]}"
  rm -f "${STAGE_LOG[$stage]}"
  [ "$status" -eq 0 ] || exit "$status"
}

# ctest_slots <build folder>: sets SLOTS to CTest's options for a core per computing test and, beside
# them, WAITING tests that mostly wait (label waits), through a resource spec written into the folder.
# An array, so a checkout whose path holds a space still names one file.
WAITING=2
ctest_slots() {
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "0", "slots": %d}], "waiting": [{"id": "0", "slots": %d}]}]}\n' \
    "$JOBS" "$WAITING" >"$1/slots.json"
  SLOTS=(-j "$((JOBS + WAITING))" --resource-spec-file "$PWD/$1/slots.json")
}

have_frontend() { [ -f frontend/package.json ]; }
have_node() { command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; }

# The front end's packages and build need no Debian package when the machine has Node.js and npm, so
# they run beside the Debian packages' install, which mostly waits on downloads and dpkg. The build
# type-checks once, at its end (postbuild), so the tests run without checking again.
frontend_build() {
  bash scripts/install-deps.sh --npm
  use_frontend_node
  (cd frontend && npm run build)
}

system_packages() { bash scripts/install-deps.sh --system; }

# A formatting deviation, an include across features or up the layers or a C++ function over the house's
# length fails the run before anything is built (the front end's lint holds the same length for its
# functions).
static_checks() {
  bash scripts/check-format.sh
  python3 scripts/check-layers.py
  python3 scripts/check-function-length.py
}

# It needs only the compile commands of a configure-only tree, so it runs at low priority; its verdict
# is collected before the C++ tests start.
tidy() { bash scripts/tidy.sh; }

# The sanitizer pass needs no front end (it builds no window), so it starts early, on a quarter of the
# cores (more would hold too many compilers in memory at once) beside the front end and then the debug
# build: first the libraries and the programs its tests start, then the fuzz targets' objects. Then it
# builds its tests on every core and runs them beside the debug tests, filling what those leave idle:
# they wait on child processes, sockets and pages more than they compute.
# FIRST_JOBS: the cores of those first builds (a quarter, or every core when nothing runs beside).
FIRST_JOBS=$QUARTER
sanitizer_pass() {
  cmake --build --preset asan-ubsan -j "$FIRST_JOBS" --target pelmor-dispatch pelmor-run-guard pelmor_test_support
  if [ -x scripts/fuzz.sh ]; then FUZZ_BUILD_ONLY=1 FUZZ_JOBS="$FIRST_JOBS" bash scripts/fuzz.sh; fi
  cmake --build --preset asan-ubsan -j "$JOBS"
  ctest_slots build-asan-ubsan
  "${ISOLATED[@]}" "${XVFB[@]}" ctest --preset asan-ubsan "${SLOTS[@]}" --repeat until-pass:2
}

# The lint holds the React hooks rules. The import-cycle check reads imports through the TypeScript
# compiler, so it runs once the packages are in; before it, the checks' own tests: a check that cannot
# catch its planted forms, or passes when its tool did not run, fails the run.
frontend_tests() {
  use_frontend_node
  python3 scripts/checks_test.py
  python3 scripts/check-frontend-imports.py
  (cd frontend && npm run lint && "${ISOLATED[@]}" npm run test:unit && "${ISOLATED[@]}" npm run test:browser)
}

# The debug build needs only the front end's build (the program embeds it). It runs at the lowest
# priority beside the front end's tests, which wait on their pages and leave about a core idle.
debug_build() { cmake --build --preset debug -j "$JOBS"; }

# The C++ tests that share the machine first. Then the windowed ones (label no-asan: GTK and WebKit,
# each on an X display of its own, side by side), which wait on their pages more than they compute.
debug_tests() {
  ctest_slots build-debug
  "${ISOLATED[@]}" "${XVFB[@]}" ctest --preset debug "${SLOTS[@]}" -LE no-asan --repeat until-pass:2
  "${ISOLATED[@]}" "${XVFB[@]}" ctest --preset debug "${SLOTS[@]}" -L no-asan --repeat until-pass:2
}

fuzz() { if [ -x scripts/fuzz.sh ]; then "${ISOLATED[@]}" bash scripts/fuzz.sh; fi; }

# timed <stage>: runs the stage and says how long it took, so a slow run shows where its time went.
timed() {
  local started=$SECONDS
  "$@"
  echo "stage $1: $((SECONDS - started)) s" >&2
}

# A background stage runs as this script with --stage <name>.
if [ "${1:-}" = --stage ]; then
  timed "$2"
  exit
fi

# Line tables only: stack traces keep file and line, and the build is about a tenth faster.
# BATCH: source files per unity batch. The presets' eight keep many compilers busy on a large machine
# and suit a change rebuilt while working; on a small one (in_turn) each target is one batch (0), so a
# clean build reads the headers once per target: with the precompiled headers, a quarter off the
# debug build and half off the sanitizer build, at up to 2 GB per compiler.
BATCH=8
configure() {
  cmake --preset "$1" -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_UNITY_BUILD_BATCH_SIZE="$BATCH" -DPELMOR_TEST_UNITY_BATCH="$BATCH"
}

# Eight cores and more: the stages side by side, as the table above says.
side_by_side() {
  if have_frontend && have_node; then background -n 0 frontend_build; fi
  timed system_packages
  timed static_checks
  background tidy
  configure asan-ubsan
  background sanitizer_pass
  if have_frontend; then
    if [ -n "${STAGE_PID[frontend_build]:-}" ]; then collect frontend_build; else timed frontend_build; fi
  fi
  configure debug
  background -n 19 debug_build
  if have_frontend; then timed frontend_tests; fi
  collect debug_build
  collect tidy
  timed debug_tests
  collect sanitizer_pass
  timed fuzz
}

# Fewer than four cores: a compiler beside a suite slows both until the suite's waits run out, so
# each build runs alone before the suites it feeds, and each suite has the machine to itself. Only
# the front end's install and build go beside the Debian packages, which wait on downloads.
in_turn() {
  BATCH=0
  if have_frontend && have_node; then background -n 0 frontend_build; fi
  timed system_packages
  timed static_checks
  if have_frontend; then
    if [ -n "${STAGE_PID[frontend_build]:-}" ]; then collect frontend_build; else timed frontend_build; fi
  fi
  configure debug
  configure asan-ubsan
  timed debug_build
  if have_frontend; then timed frontend_tests; fi
  timed debug_tests
  timed tidy
  timed cmake --build --preset asan-ubsan -j "$JOBS"
  FIRST_JOBS=$JOBS timed sanitizer_pass
  timed fuzz
}

if [ "$JOBS" -ge 4 ]; then side_by_side; else in_turn; fi
