#!/usr/bin/env bash
# clang-tidy with the project's .clang-tidy on the given C++ files, on every C++ file under src/
# (--all), or on what changed since the commit named in .ci/tidy-base (its full id; a ref name would
# move with the branch and compare with nothing): each changed source, every source that includes a
# changed header, the build's generated headers among the includes, and the whole tree when
# .clang-tidy changed or a changed header reaches no source (that header then read on its own;
# scripts/tidy-sources.py). The same sources go through scripts/lambda-size.py, which holds the
# lambdas outside any function to the house's size (clang-tidy measures functions only). It reads the
# compile commands of TIDY_BUILD_DIR, or by default of build-tidy: a configure-only tree of the debug
# preset with one command per file (the debug build compiles in unity batches, whose commands name no
# single source file). Fails when a check listed under WarningsAsErrors fires, and when clang-tidy or
# clang-query is missing, killed, skips a file or fails on a file without a diagnostic: a file it did
# not check is named, never passed. A shallow clone that lacks the base commit fetches it from origin,
# or, when it cannot, reads every file.
# TIDY_JOBS: clang-tidy processes at once (every core unless given). A change to .clang-tidy is read over
# the whole tree (--all) where it is made, and .ci/tidy-base moves past it, so CI reads only what follows.
set -euo pipefail
cd "$(dirname "$0")/.."
TIDY=${CLANG_TIDY:-clang-tidy-19}
QUERY=${CLANG_QUERY:-clang-query-19}
DB=${TIDY_BUILD_DIR:-}
configure() {
  [ -n "$DB" ] && return
  DB=build-tidy
  # Configuring writes compile_commands.json and the generated headers (made at configure time);
  # nothing needs building (no precompiled header is asked for).
  cmake --preset debug -B "$DB" -DCMAKE_UNITY_BUILD=OFF -DPELMOR_PRECOMPILED_HEADERS=OFF >/dev/null
}
JOBS=${TIDY_JOBS:-$(nproc)}
if [ "${1:-}" = --all ]; then
  mapfile -t files < <(git ls-files 'src/*.cpp')
elif [ $# -gt 0 ]; then
  files=("$@")
else
  base=$(cat .ci/tidy-base 2>/dev/null || true)
  if ! [[ $base =~ ^([0-9a-f]{40}|[0-9a-f]{64})$ ]]; then
    echo "tidy: .ci/tidy-base names no commit by its full id (${base:-empty}): nothing checked; name one" >&2
    exit 1
  fi
  whole=
  if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
    # A full clone that lacks the base names a commit that does not exist: that passes nothing.
    if [ "$(git rev-parse --is-shallow-repository)" != true ]; then
      echo "tidy: .ci/tidy-base names no commit of this clone (${base:-empty}): nothing checked; name one" >&2
      exit 1
    fi
    # A shallow clone (git clone --depth 1) lacks it: the base commit alone is fetched, since the diff
    # needs its tree and no history; when it cannot be (no origin, no network), every file is read.
    if timeout 300 git fetch --quiet --no-tags --depth=1 origin "$base" 2>/dev/null &&
      git cat-file -e "$base^{commit}" 2>/dev/null; then
      echo "tidy: fetched the base commit into this shallow clone"
    else
      echo "tidy: the base commit in .ci/tidy-base is not in this shallow clone and could not be fetched: the whole tree is checked" >&2
      whole=1
    fi
  fi
  # Each step fails the run when it fails (a selection that did not run is not an empty one).
  if [ -n "$whole" ]; then
    # Every file of src/ taken as changed: every source, and the headers no source includes.
    changed=$(git ls-files 'src/*')
  else
    changed=$(git diff --name-only --diff-filter=ACMR "$base" HEAD)
  fi
  configure
  selected=$(printf '%s\n' "$changed" | python3 scripts/tidy-sources.py . "$DB/generated")
  mapfile -t files < <(printf '%s' "$selected" | grep -v '^$' || true)
  if [ "${files[0]:-}" = ALL ]; then
    echo "tidy: the checks' settings or a header no source includes changed: the whole tree${files[1]:+ and ${files[*]:1}}"
    lonely=("${files[@]:1}")
    mapfile -t files < <(git ls-files 'src/*.cpp')
    files+=("${lonely[@]}")
  fi
fi
[ ${#files[@]} -gt 0 ] || { echo "tidy: no changed C++ files"; exit 0; }
for tool in "$TIDY" "$QUERY"; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "tidy: $tool not found: not checked: ${files[*]}" >&2
    exit 1
  }
done
configure
echo "tidy: ${#files[@]} file(s)"
# Headers are checked when they are this checkout's own (src/ under its root, whatever folders lie
# above it), never the build tree's generated ones.
root_re=$(pwd -P | sed 's/[][\\.*^$+?(){}|]/\\&/g')
# Each batch keeps its files, its output and its exit status, so a clang-tidy that was killed, could
# not start or failed without a diagnostic fails the run and names what it did not check.
runs=$(mktemp -d)
# The batches run in a process group of their own (job control on for that one job), which this run
# ends on its way out: a killed xargs, or this script stopped, leaves no clang-tidy behind. A SIGKILL,
# which no trap sees (a CI cancel ends the caller's whole group), is seen by a watcher in the batches'
# group: this script holds the only writer of a fifo the watcher reads, so the watcher reads its end
# when the script is gone, and ends the group.
group=
end_group() {
  if [ -n "$group" ]; then kill -KILL -- -"$group" 2>/dev/null || true; fi
  rm -rf "$runs"
}
trap end_group EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
export TIDY QUERY DB root_re runs
printf '%s\0' "${files[@]}" >"$runs/files"
mkfifo "$runs/alive"
exec {alive}<>"$runs/alive"
set -m
{
  exec {watch}<"$runs/alive" {alive}>&-
  { read -r -u "$watch" _ || true; rm -rf "$runs"; kill -KILL 0; } &
  exec {watch}<&- xargs -0 -P "$JOBS" -n 4 -a "$runs/files" bash -c '
    batch=$(mktemp "$runs/batch.XXXXXX")
    printf "%s\n" "$@" >"$batch.files"
    status=0
    "$TIDY" -p "$DB" --quiet --header-filter="^$root_re/src/" "$@" >"$batch.out" 2>"$batch.err" || status=$?
    query=0
    CLANG_QUERY=$QUERY python3 scripts/lambda-size.py "$DB" "$@" >>"$batch.out" 2>"$batch.query-err" || query=$?
    echo "$query" >"$batch.query"
    echo "$status" >"$batch.status"
  ' _
} &
group=$!
set +m
xargs_status=0
wait "$group" || xargs_status=$?

failed=0
cat "$runs"/batch.*.out 2>/dev/null | grep -E '(error|warning):' | sort -u || true
checked=()
for status_file in "$runs"/batch.*.status; do
  [ -e "$status_file" ] || continue
  batch=${status_file%.status}
  status=$(cat "$status_file")
  mapfile -t batch_files <"$batch.files"
  checked+=("${batch_files[@]}")
  # clang-tidy passes over a file it has no compile command for, and exits 0.
  mapfile -t skipped < <(sed -n 's/^Skipping \(.*\)\. Compile command not found\.$/\1/p' "$batch.err" "$batch.out")
  if [ ${#skipped[@]} -gt 0 ]; then
    echo "tidy: $TIDY found no compile command in $DB: not checked: ${skipped[*]}" >&2
    failed=1
  fi
  # The lambdas' sizes: 1 is a finding (its lines are above), anything else a measure not taken.
  query=$(cat "$batch.query")
  if [ "$query" -ne 0 ]; then
    failed=1
    if [ "$query" -ne 1 ]; then
      detail=$(grep -v -E '^\[[0-9]+/[0-9]+\] Processing file ' "$batch.query-err" | tail -n 4 || true)
      echo "tidy: the lambdas outside functions were not measured (scripts/lambda-size.py exited $query): not checked: ${batch_files[*]}${detail:+
$detail}" >&2
    fi
  fi
  [ "$status" -eq 0 ] && continue
  failed=1
  if grep -q 'error:' "$batch.out"; then continue; fi
  if [ "$status" -gt 128 ]; then
    why="killed by signal $((status - 128))"
  else
    why="exited $status"
  fi
  detail=$(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$batch.err" | head -n 3 || true)
  echo "tidy: $TIDY $why without a diagnostic: not checked: ${batch_files[*]}${detail:+
$detail}" >&2
done
# Files whose batch never ran or never finished (xargs itself was stopped) were not checked either.
mapfile -t unchecked < <(comm -23 <(printf '%s\n' "${files[@]}" | sort -u) <(printf '%s\n' "${checked[@]}" | sort -u))
if [ ${#unchecked[@]} -gt 0 ] && [ -n "${unchecked[0]}" ]; then
  echo "tidy: not run (xargs exited $xargs_status): not checked: ${unchecked[*]}" >&2
  failed=1
fi
if [ "$failed" -ne 0 ]; then
  if grep -q 'error:' "$runs"/batch.*.out 2>/dev/null; then
    echo "tidy: checks that must pass failed (the lines with error:)" >&2
  fi
  exit 1
fi
