#!/usr/bin/env bash
# Fails when a tracked C++ file deviates from .clang-format (Debian's clang-format 14).
# Fix with: bash scripts/check-format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp' \
  'tools/*.cpp' 'tools/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 16 clang-format -i
  exit 0
fi
if ! printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 16 clang-format --dry-run --Werror 2>/tmp/pelmor-format.$$; then
  grep -m 20 'error:' /tmp/pelmor-format.$$ >&2 || true
  echo "C++ formatting deviates from .clang-format; run: bash scripts/check-format.sh --fix" >&2
  rm -f /tmp/pelmor-format.$$
  exit 1
fi
rm -f /tmp/pelmor-format.$$
