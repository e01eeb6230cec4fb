#!/usr/bin/env bash
# Sets up and builds, then runs every test (GoogleTest through ctest). Tests
# start the services they need themselves: a PulseAudio daemon, local
# gateways, Xvfb, headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ -f tests/pages/package.json ] && [ ! -d tests/pages/node_modules ]; then
  (cd tests/pages && npm ci --no-audit --no-fund --loglevel=error) >&2
fi
ctest --test-dir build --output-on-failure --timeout 300 "$@"

# The engine, the hub and the gateway session again under the thread
# sanitizer, in a build of their own (build-tsan); a race report fails the
# run. ORVESSA_SKIP_TSAN=1 leaves this step out.
if [ "${ORVESSA_SKIP_TSAN:-0}" != 1 ]; then
  tsan_tests=(engine_test broadcast_test gateway_client_session_test)
  cmake -S . -B build-tsan -G Ninja -DORVESSA_TSAN=ON -DORVESSA_BUILD_BENCH=OFF >&2
  cmake --build build-tsan -j "$(nproc)" --target "${tsan_tests[@]}" >&2
  for test in "${tsan_tests[@]}"; do
    binary=$(find build-tsan/tests -type f -name "$test" -perm -u+x | head -n 1)
    echo "== $test (thread sanitizer)"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" timeout 600 "$binary" --gtest_brief=1
  done
fi
