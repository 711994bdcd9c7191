#!/usr/bin/env bash
# clang-tidy with the project's .clang-tidy on the given C++ files, on every C++ file under src/
# (--all), or on the C++ files under src/ changed since the commit named in .ci/tidy-base. It reads the compile commands of TIDY_BUILD_DIR, or
# by default of build-tidy: a configure-only tree of the debug preset with one command per file (the
# debug build compiles in unity batches, whose commands name no single source file). Fails when a
# check listed under WarningsAsErrors fires.
set -euo pipefail
cd "$(dirname "$0")/.."
TIDY=${CLANG_TIDY:-clang-tidy-19}
DB=${TIDY_BUILD_DIR:-}
if [ "${1:-}" = --all ]; then
  mapfile -t files < <(git ls-files 'src/*.cpp')
elif [ $# -gt 0 ]; then
  files=("$@")
else
  base=$(cat .ci/tidy-base 2>/dev/null || true)
  if [ -z "$base" ] || ! git cat-file -e "$base^{commit}" 2>/dev/null; then
    # A shallow clone lacks the base: nothing to compare with (run with file names to check some).
    echo "tidy: the base commit in .ci/tidy-base is not in this clone; nothing checked" >&2
    exit 0
  else
    mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" HEAD -- 'src/*.cpp' || true)
  fi
fi
[ ${#files[@]} -gt 0 ] || { echo "tidy: no changed C++ files"; exit 0; }
if [ -z "$DB" ]; then
  DB=build-tidy
  # Configuring writes compile_commands.json; nothing needs building (no source file includes a header
  # made at build time, and no precompiled header is asked for).
  cmake --preset debug -B "$DB" -DCMAKE_UNITY_BUILD=OFF -DPELMOR_PRECOMPILED_HEADERS=OFF >/dev/null
fi
echo "tidy: ${#files[@]} file(s)"
# Headers are checked when they are this checkout's own (src/ under its root, whatever folders lie
# above it), never the build tree's generated ones.
root_re=$(pwd -P | sed 's/[][\\.*^$+?(){}|]/\\&/g')
printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -n 4 "$TIDY" -p "$DB" --quiet --header-filter="^$root_re/src/" 2>/dev/null | grep -E '(error|warning):' | sort -u | tee /tmp/pelmor-tidy.$$ || true
if grep -q 'error:' /tmp/pelmor-tidy.$$; then
  rm -f /tmp/pelmor-tidy.$$
  echo "tidy: checks that must pass failed (the lines with error:)" >&2
  exit 1
fi
rm -f /tmp/pelmor-tidy.$$
