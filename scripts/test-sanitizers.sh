#!/usr/bin/env bash
# The sanitizer steps of the test command (scripts/test.sh runs them one by
# one, timed, before the whole suite):
#   1. the libFuzzer targets, each for a bounded time (scripts/fuzz.sh);
#   2. the whole test suite in a build with the address and undefined-
#      behaviour sanitizers and leak checking (build-asan). Every process the
#      tests start (the program, the local gateway) carries them too; their
#      reports go to files and any report fails the step;
#   3. a 60-second soak of the program (scripts/soak.sh).
# Usage: scripts/test-sanitizers.sh [fuzz|asan-build|asan-suite|soak]   (all by default)
# Any failure makes the script fail. ORVESSA_SKIP_SANITIZERS=1 skips it all;
# ORVESSA_SKIP_FUZZ=1, ORVESSA_SKIP_ASAN=1 and ORVESSA_SKIP_SOAK=1 skip one step.
set -uo pipefail
cd "$(dirname "$0")/.."
[ "${ORVESSA_SKIP_SANITIZERS:-0}" = 1 ] && exit 0
what=${1:-all}

asan_build() {
  # Without optimisation, with line tables: the sanitizers' stacks stay whole
  # and the tree compiles in about 60 % of its time at -O1 (with both
  # sanitizers the Beast units take twice as long at -O1); the suite waits on
  # the programs' real time and takes as long either way. Only what the
  # suite runs is built (no benchmarks).
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVESSA_ASAN=ON \
    -DORVESSA_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" >&2 &&
    cmake --build build-asan -j "$(nproc)" >&2 || { echo "ASan build FAILED" >&2; return 1; }
}

asan_suite() {
  local reports status=0 supp="$PWD/scripts/sanitizers"
  reports=$(mktemp -d)
  # Left to the plain build's suite: the page tests in Chromium against a
  # stub server or on a simulated clock, and the MinGW compile checks, which
  # run no sanitized code of ours. The slow unwinder follows a leak's stack
  # through libraries built without frame pointers, so that the suppressions
  # can name the library it comes from. Four at a time, as in the plain
  # tree: most tests wait on the programs; their waits are stretched in this
  # tree, and the heaviest live tests run alone.
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0:fast_unwind_on_malloc=0:log_path=$reports/asan:${ASAN_OPTIONS:-}" \
    LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan:${UBSAN_OPTIONS:-}" \
    ctest --test-dir build-asan --output-on-failure --timeout 600 -j 4 \
      -E '^pages_(browser|playout)$' -LE '^cross_compile$' || status=1
  if compgen -G "$reports/*" >/dev/null; then
    echo "== sanitizer reports:"
    for report in "$reports"/*; do
      echo "-- $(basename "$report")"
      head -n 60 "$report"
    done
    status=1
  fi
  rm -rf "$reports"
  return "$status"
}

status=0
if [ "$what" = fuzz ] || { [ "$what" = all ] && [ "${ORVESSA_SKIP_FUZZ:-0}" != 1 ]; }; then
  scripts/fuzz.sh || status=1
fi
if [ "$what" = asan-build ] || { [ "$what" = all ] && [ "${ORVESSA_SKIP_ASAN:-0}" != 1 ]; }; then
  asan_build || status=1
fi
if [ "$what" = asan-suite ] || { [ "$what" = all ] && [ "${ORVESSA_SKIP_ASAN:-0}" != 1 ] && [ "$status" = 0 ]; }; then
  asan_suite || status=1
fi
if [ "$what" = soak ] || { [ "$what" = all ] && [ "${ORVESSA_SKIP_SOAK:-0}" != 1 ]; }; then
  scripts/soak.sh 1 || status=1
fi
[ "$status" = 0 ] || echo "Sanitizer steps FAILED" >&2
exit "$status"
