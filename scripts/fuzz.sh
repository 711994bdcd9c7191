#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (address + undefined sanitizers) and runs each
# for a bounded time. Fails on any crash, hang or sanitizer report.
#   FUZZ_SECONDS   total run time shared by the targets (default 60)
#   FUZZ_BUILD_DIR where objects and corpora live (default build-fuzz)
#   FUZZ_BUILD_ONLY=1 builds the targets and runs none
# The targets run side by side, each for its share of the time: each is one process on one core.
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${FUZZ_CXX:-clang++}
OUT=${FUZZ_BUILD_DIR:-build-fuzz}
TOTAL=${FUZZ_SECONDS:-60}
JOBS=${FUZZ_JOBS:-3}
mkdir -p "$OUT/obj" "$OUT/corpus"

# clang 14 cannot instantiate libstdc++ 12's std::expected; fuzz/compat holds a small stand-in.
# The records library's one-place instantiations (instantiate_check.cpp) are left out here, so each
# target instantiates the readers it calls (PELMOR_RECORDS_LOCAL_TEMPLATES). Line tables are all a
# crash report needs, and they build about a tenth faster than full debug information.
FLAGS=(-std=c++2b -gline-tables-only -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -DPELMOR_RECORDS_LOCAL_TEMPLATES -Ifuzz/compat -Isrc -Ifuzz -Wall
       -Wno-unused-command-line-argument)

# The record library and the base sources it uses (text, time), one object per source, rebuilt
# when any of their headers changed.
newest_header=$(ls -t src/records/*.hpp src/base/*.hpp fuzz/*.hpp fuzz/compat/expected | head -1)
srcs=(src/base/text.cpp src/base/date_time.cpp)
for f in src/records/*.cpp; do
  [ "$(basename "$f")" = instantiate_check.cpp ] && continue
  srcs+=("$f")
done
# True when the file exists and none of the files after it is newer.
up_to_date() {
  local target=$1 input
  shift
  [ -f "$target" ] || return 1
  for input in "$@"; do [ "$input" -nt "$target" ] && return 1; done
  return 0
}
build_obj() {
  local src=$1 obj=$2
  up_to_date "$obj" "$src" "$newest_header" || "$CXX" "${FLAGS[@]}" -c "$src" -o "$obj"
}
pids=()
for src in "${srcs[@]}" fuzz/fuzz_*.cpp; do
  build_obj "$src" "$OUT/obj/$(basename "$src" .cpp).o" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$JOBS" ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p"; done

lib_objs=()
for src in "${srcs[@]}"; do lib_objs+=("$OUT/obj/$(basename "$src" .cpp).o"); done

targets=(fuzz/fuzz_*.cpp)
per_target=$(( TOTAL / ${#targets[@]} ))
[ "$per_target" -lt 5 ] && per_target=5
# Links a target unless it is newer than each of its objects (a build-only run linked it already).
link_target() {
  local name=$1
  local objs=("$OUT/obj/$name.o" "${lib_objs[@]}")
  up_to_date "$OUT/$name" "${objs[@]}" || "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "${objs[@]}" -lfmt -o "$OUT/$name"
}
for t in "${targets[@]}"; do link_target "$(basename "$t" .cpp)"; done
[ "${FUZZ_BUILD_ONLY:-0}" = 1 ] && exit 0

run_target() {
  local name=$1 corpus="$OUT/corpus/$1"
  mkdir -p "$corpus"
  if [ -d "fuzz/seeds/$name" ]; then cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true; fi
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
    "$OUT/$name" -max_total_time="$per_target" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$OUT/$name-" -print_final_stats=1 "$corpus" > "$OUT/$name.log" 2>&1
}
names=()
runs=()
for t in "${targets[@]}"; do
  name=$(basename "$t" .cpp)
  echo "fuzz: $name for ${per_target}s"
  run_target "$name" &
  names+=("$name")
  runs+=($!)
done
status=0
for i in "${!runs[@]}"; do
  name=${names[$i]}
  if ! wait "${runs[$i]}"; then
    echo "fuzz: $name FAILED (see $OUT/$name.log)"
    tail -40 "$OUT/$name.log"
    status=1
  else
    echo "fuzz: $name: $(grep -E "^stat::number_of_executed_units" "$OUT/$name.log" || true)"
  fi
done
exit $status
