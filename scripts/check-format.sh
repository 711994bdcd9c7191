#!/usr/bin/env bash
# Fails when a tracked C++ file deviates from .clang-format (Debian's clang-format 14), and when
# clang-format is missing, killed or fails on a file: a file it did not read is not a formatted one.
# Fix with: bash scripts/check-format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
FORMAT=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp' \
  'tools/*.cpp' 'tools/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')
[ ${#files[@]} -gt 0 ] || exit 0
command -v "$FORMAT" >/dev/null 2>&1 || {
  echo "format: $FORMAT not found: not checked" >&2
  exit 1
}
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 16 "$FORMAT" -i
  exit 0
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 16 "$FORMAT" --dry-run --Werror 2>"$report" || status=$?
[ "$status" -eq 0 ] && exit 0
# xargs exits 123 when a run exited 1 to 125: a deviation, if clang-format named one; anything else
# (killed, could not start, failed without naming a deviation) checked nothing.
if [ "$status" -eq 123 ] && grep -q -- '-Wclang-format-violations' "$report"; then
  grep -m 20 'error:' "$report" >&2 || true
  echo "C++ formatting deviates from .clang-format; run: bash scripts/check-format.sh --fix" >&2
else
  head -n 3 "$report" >&2
  echo "format: $FORMAT failed (xargs exited $status): not checked" >&2
fi
exit 1
