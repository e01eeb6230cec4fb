#!/usr/bin/env bash
# Sets up and builds, then runs every test (GoogleTest through ctest). Tests
# start the services they need themselves: a PulseAudio daemon, local
# gateways, Xvfb, headless Chromium. Extra arguments go to the last step's
# ctest (the whole Linux suite).
#
# The steps, each timed; a table of them is printed at the end, and the
# table so far whenever a step fails:
#   set-up (packages, page test modules), the Linux build,
#   the thread-sanitizer build and suites        (ORVESSA_SKIP_TSAN=1 leaves them out),
#   the fuzzers' build and runs                  (ORVESSA_SKIP_SANITIZERS=1 or ORVESSA_SKIP_FUZZ=1),
#   the ASan + UBSan build and suite             (ORVESSA_SKIP_SANITIZERS=1 or ORVESSA_SKIP_ASAN=1),
#   a one-minute soak                            (ORVESSA_SKIP_SANITIZERS=1 or ORVESSA_SKIP_SOAK=1),
#   the Windows dependencies, build and lane     (ORVESSA_SKIP_WINDOWS=1),
#   and the whole Linux suite last, so that its summary closes the output.
# The Windows dependencies and build need nothing of the Linux steps and are
# the longest compile of a new machine: they run in the background from the
# set-up on, at a lower priority, on the processor time that the Linux steps
# leave while their tests wait on real time; their steps in the table are the
# waits for what was still left (with the background time beside them).
#
# On macOS (Homebrew) the Linux- and Windows-only steps are left out: the
# thread sanitizer, the Windows lane, fuzzing, ASan + UBSan and the soak.
set -uo pipefail
cd "$(dirname "$0")/.."
macos=0
[ "$(uname -s)" = Darwin ] && macos=1

step_rows=()
failed=0

minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

print_steps() {
  local row name seconds result
  echo "== steps of the test command"
  printf '   %-34s %9s  %s\n' "step" "time" "result"
  for row in "${step_rows[@]}"; do
    IFS='|' read -r name seconds result <<<"$row"
    printf '   %-34s %9s  %s\n' "$name" "$(minutes "$seconds")" "$result"
  done
  printf '   %-34s %9s\n' "total (wall clock)" "$(minutes "$SECONDS")"
}

# step NAME COMMAND...: runs one step, records its time and result; a failed
# step prints the table so far.
step() {
  local name=$1 started=$SECONDS status
  shift
  background_note=""
  echo "== $name"
  "$@"
  status=$?
  if [ "$status" = 0 ]; then
    step_rows+=("$name|$((SECONDS - started))|ok${background_note:+ ($background_note)}")
  else
    step_rows+=("$name|$((SECONDS - started))|FAILED (status $status)${background_note:+ ($background_note)}")
    failed=1
    print_steps
  fi
  return "$status"
}

skipped() {
  step_rows+=("$1|0|skipped: $2")
}

page_modules() {
  [ "$macos" = 1 ] && return 0  # the page tests run in Debian's Chromium
  [ -f tests/pages/package.json ] || return 0
  [ -d tests/pages/node_modules ] && return 0
  (cd tests/pages && npm ci --no-audit --no-fund --loglevel=error) >&2
}

# The engine, the hub with the OBS feed, the gateway session and the control
# server under the thread sanitizer, in a build of their own (build-tsan); a
# race report fails the run.
tsan_tests=(engine_test broadcast_test gateway_client_session_test server_test)
tsan_build() {
  # -O1 with line tables as for ASan: whole stacks in the reports, and a much
  # faster compile.
  cmake -S . -B build-tsan -G Ninja -DORVESSA_TSAN=ON -DORVESSA_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >&2 &&
    cmake --build build-tsan -j "$(nproc)" --target "${tsan_tests[@]}" >&2
}
tsan_suites() {
  local test binary status=0
  for test in "${tsan_tests[@]}"; do
    binary=$(find build-tsan/tests -type f -name "$test" -perm -u+x | head -n 1)
    echo "-- $test (thread sanitizer)"
    ORVESSA_TIME_SCALE=3 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
      timeout 600 "$binary" --gtest_brief=1 ||
      status=1
  done
  return "$status"
}

# ---- the Windows dependencies and build, in the background ----
background_dir=$(mktemp -d)
background_pid=""
# Ends the background part with the script, however the script ends.
stop_background() {
  local pid=$1 child
  for child in $(pgrep -P "$pid"); do stop_background "$child"; done
  kill "$pid" 2>/dev/null
}
trap '[ -n "$background_pid" ] && stop_background "$background_pid"; rm -rf "$background_dir"' EXIT
# Each part leaves "<seconds> <status>" in $background_dir/<part>.done and
# its output in <part>.log.
background_part() {
  local part=$1 started=$SECONDS status
  shift
  nice -n 10 "$@" >/dev/null 2>"$background_dir/$part.log"
  status=$?
  echo "$((SECONDS - started)) $status" >"$background_dir/$part.done"
  return "$status"
}
windows_background() {
  background_part deps scripts/windows-deps.sh &&
    background_part build env ORVESSA_WINDOWS_BUILD=build-windows scripts/build-windows.sh
}
# await PART: waits for that background part, shows its output and ends
# with its status; the step's result names the time the part took.
await() {
  local part=$1 seconds status
  while [ ! -f "$background_dir/$part.done" ] && kill -0 "$background_pid" 2>/dev/null; do sleep 2; done
  [ -f "$background_dir/$part.done" ] || { echo "the background part $part ended without a result" >&2; return 1; }
  cat "$background_dir/$part.log" >&2
  read -r seconds status <"$background_dir/$part.done"
  background_note="$(minutes "$seconds") in the background"
  return "$status"
}

# ---- set-up and the Linux build: nothing runs without them ----
step "set-up: packages" scripts/setup.sh packages || exit 1
windows_wanted=0
[ "$macos" = 0 ] && [ "${ORVESSA_SKIP_WINDOWS:-0}" != 1 ] && windows_wanted=1
if [ "$windows_wanted" = 1 ]; then
  windows_background &
  background_pid=$!
fi
step "set-up: page test modules" page_modules || exit 1
step "build" scripts/setup.sh build || exit 1
[ "$macos" = 0 ] && step "portable shared code" scripts/check-portable.sh

# ---- the thread sanitizer ----
if [ "$macos" = 1 ]; then
  skipped "thread sanitizer, Windows lane, fuzzing, ASan + UBSan, soak" "Linux only"
  # The TLS fixture's openssl program: Homebrew's, not the system's LibreSSL.
  PATH="$(brew --prefix openssl@3)/bin:$PATH"
elif [ "${ORVESSA_SKIP_TSAN:-0}" = 1 ]; then
  skipped "thread sanitizer" "ORVESSA_SKIP_TSAN=1"
elif step "build: thread sanitizer" tsan_build; then
  step "thread sanitizer suites" tsan_suites
fi

# ---- fuzzing, the suite under ASan + UBSan, a short soak ----
if [ "$macos" = 1 ]; then
  :
elif [ "${ORVESSA_SKIP_SANITIZERS:-0}" = 1 ]; then
  skipped "fuzzing, ASan + UBSan, soak" "ORVESSA_SKIP_SANITIZERS=1"
else
  if [ "${ORVESSA_SKIP_FUZZ:-0}" = 1 ]; then
    skipped "fuzzing" "ORVESSA_SKIP_FUZZ=1"
  elif step "build: fuzzers" scripts/fuzz.sh build; then
    step "fuzzing" scripts/fuzz.sh run
  fi
  if [ "${ORVESSA_SKIP_ASAN:-0}" = 1 ]; then
    skipped "ASan + UBSan" "ORVESSA_SKIP_ASAN=1"
  elif step "build: ASan + UBSan" scripts/test-sanitizers.sh asan-build; then
    step "ASan + UBSan suite" scripts/test-sanitizers.sh asan-suite
  fi
  if [ "${ORVESSA_SKIP_SOAK:-0}" = 1 ]; then
    skipped "soak" "ORVESSA_SKIP_SOAK=1"
  else
    step "soak (1 minute)" scripts/soak.sh 1
  fi
fi

# ---- the Windows lane under Wine ----
if [ "$macos" = 1 ]; then
  :
elif [ "$windows_wanted" = 0 ]; then
  skipped "Windows lane" "ORVESSA_SKIP_WINDOWS=1"
elif step "windows: dependencies" await deps && step "windows: build" await build; then
  step "windows: lane" scripts/test-windows.sh
fi

# ---- the whole Linux suite ----
suite_log=$(mktemp)
# Four at a time on two cores: most tests wait on the programs' real time; the
# cross-compile checks take turns (a resource lock), and each test that needs
# a display or a sound server starts its own.
suite() {
  ctest --test-dir build --output-on-failure --timeout 300 -j 4 "$@" 2>&1 | tee "$suite_log"
  return "${PIPESTATUS[0]}"
}
step "suite" suite "$@" || true
# (a failed suite has just printed the whole table)
[ "${step_rows[-1]##*|}" = ok ] && print_steps
# The suite's own summary closes the output.
grep -E '^[0-9]+% tests passed' "$suite_log" | tail -n 1
rm -f "$suite_log"
exit "$failed"
