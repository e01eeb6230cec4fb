#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang 16 with the address and
# undefined-behaviour sanitizers, in build-fuzz) and runs each one for a
# bounded time from its seed corpus (fuzz/corpus/<target>), as many at once as
# the machine has cores. Any crash, leak, time-out or sanitizer report fails
# the run; the input that caused it is kept in build-fuzz/artifacts/.
#
# Usage: scripts/fuzz.sh [build|run] [seconds per target]
#   (both steps by default; seconds default 30, or ORVESSA_FUZZ_SECONDS)
set -uo pipefail
cd "$(dirname "$0")/.."
what=all
case "${1:-}" in
  build | run) what=$1; shift ;;
esac
seconds=${1:-${ORVESSA_FUZZ_SECONDS:-30}}
targets=(fuzz_request fuzz_start_body fuzz_gateway_message fuzz_usage_body fuzz_endpoint fuzz_token_file)

build() {
  local started=$SECONDS
  {
    # -O1 with line tables: what the sanitizers' reports need, and a much
    # faster compile than -O2 with full debug information.
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG" \
      -DORVESSA_FUZZ=ON -DORVESSA_BUILD_TESTS=OFF -DORVESSA_BUILD_BENCH=OFF >&2 &&
      cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}" >&2
  } || { echo "Fuzz build FAILED" >&2; return 1; }
  echo "== fuzz targets built in $((SECONDS - started)) s"
}

# fuzz_one TARGET: one bounded run; its report goes to build-fuzz/reports/TARGET.
fuzz_one() {
  local target=$1 work started=$SECONDS report="build-fuzz/reports/$1"
  work=$(mktemp -d)
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  if ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}" \
    "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=4096 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" \
    "$work" "fuzz/corpus/$target" >"$work.log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work.log" | grep -o '[0-9]*$')
    echo "== $target: ${runs:-?} inputs in $((SECONDS - started)) s, clean" >"$report"
  else
    {
      echo "== $target FAILED (artifacts in build-fuzz/artifacts):"
      grep -v '^#\|^INFO\|^MS:\|^stat::\|^Done\|^$' "$work.log" | head -n 80
    } >"$report"
    touch "$report.failed"
  fi
  rm -rf "$work" "$work.log"
}

run() {
  local target running=0 status=0
  rm -rf build-fuzz/reports
  mkdir -p build-fuzz/artifacts build-fuzz/reports
  for target in "${targets[@]}"; do
    [ -x "build-fuzz/fuzz/$target" ] || { echo "build-fuzz/fuzz/$target is not built" >&2; return 1; }
  done
  # Each fuzzer uses one core: one per core at a time.
  for target in "${targets[@]}"; do
    if [ "$running" -ge "$(nproc)" ]; then
      wait -n
      running=$((running - 1))
    fi
    fuzz_one "$target" &
    running=$((running + 1))
  done
  wait
  for target in "${targets[@]}"; do
    cat "build-fuzz/reports/$target"
    [ -e "build-fuzz/reports/$target.failed" ] && status=1
  done
  [ "$status" = 0 ] || echo "Fuzzing FAILED" >&2
  return "$status"
}

case "$what" in
  build) build ;;
  run) run ;;
  all) build && run ;;
esac
