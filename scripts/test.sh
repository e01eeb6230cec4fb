#!/usr/bin/env bash
# Sets up and builds, then runs every test (GoogleTest through ctest). Tests
# start the services they need themselves: a PulseAudio daemon, local
# gateways, Xvfb, headless Chromium. Extra arguments go to ctest.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
if [ -f tests/pages/package.json ] && [ ! -d tests/pages/node_modules ]; then
  (cd tests/pages && npm ci --no-audit --no-fund --loglevel=error) >&2
fi

# The engine, the hub with the OBS feed, the gateway session and the control
# server under the thread sanitizer, in a build of their own (build-tsan); a
# race report fails the run.
# ORVESSA_SKIP_TSAN=1 leaves this step out.
tsan_status=0
if [ "${ORVESSA_SKIP_TSAN:-0}" != 1 ]; then
  tsan_tests=(engine_test broadcast_test gateway_client_session_test server_test)
  {
    cmake -S . -B build-tsan -G Ninja -DORVESSA_TSAN=ON -DORVESSA_BUILD_BENCH=OFF >&2 &&
      cmake --build build-tsan -j "$(nproc)" --target "${tsan_tests[@]}" >&2
  } || tsan_status=1
  if [ "$tsan_status" = 0 ]; then
    for test in "${tsan_tests[@]}"; do
      binary=$(find build-tsan/tests -type f -name "$test" -perm -u+x | head -n 1)
      echo "== $test (thread sanitizer)"
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" timeout 600 "$binary" --gtest_brief=1 ||
        tsan_status=1
    done
  fi
  [ "$tsan_status" = 0 ] || echo "Thread sanitizer step FAILED" >&2
fi

scripts/test-windows.sh || tsan_status=1  # the Windows lane under Wine (ORVESSA_SKIP_WINDOWS=1 leaves it out)
# Fuzzers, the suite under ASan + UBSan and a short soak (ORVESSA_SKIP_SANITIZERS=1 skips).
scripts/test-sanitizers.sh || tsan_status=1

# The whole suite last, so that its summary closes the output.
ctest --test-dir build --output-on-failure --timeout 300 -j 2 "$@"
ctest_status=$?
[ "$tsan_status" = 0 ] && exit "$ctest_status"
exit 1
