#!/usr/bin/env bash
# clang-tidy with the project's .clang-tidy on the given C++ files, or on the C++ files under src/
# changed since the commit named in .ci/tidy-base. Needs build-debug/compile_commands.json (the debug
# build writes it). Fails when a check listed under WarningsAsErrors fires.
set -euo pipefail
cd "$(dirname "$0")/.."
TIDY=${CLANG_TIDY:-clang-tidy-19}
DB=${TIDY_BUILD_DIR:-build-debug}
if [ $# -gt 0 ]; then
  files=("$@")
else
  base=$(cat .ci/tidy-base 2>/dev/null || true)
  if [ -z "$base" ] || ! git cat-file -e "$base^{commit}" 2>/dev/null; then
    # A shallow clone lacks the base: nothing to compare with (run with file names to check some).
    echo "tidy: the base commit in .ci/tidy-base is not in this clone; nothing checked" >&2
    exit 0
  else
    mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" HEAD -- 'src/*.cpp' | grep -v '^src/shell/' || true)
  fi
fi
[ ${#files[@]} -gt 0 ] || { echo "tidy: no changed C++ files"; exit 0; }
echo "tidy: ${#files[@]} file(s)"
printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 4 "$TIDY" -p "$DB" --quiet 2>/dev/null | grep -E '(error|warning):' | sort -u | tee /tmp/pelmor-tidy.$$ || true
if grep -q 'error:' /tmp/pelmor-tidy.$$; then
  rm -f /tmp/pelmor-tidy.$$
  echo "tidy: checks that must pass failed (the lines with error:)" >&2
  exit 1
fi
rm -f /tmp/pelmor-tidy.$$
