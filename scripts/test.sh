#!/usr/bin/env bash
# Sets up and builds, then runs every test (GoogleTest through ctest). Tests
# start the services they need themselves: a PulseAudio daemon, local
# gateways, Xvfb, headless Chromium. Extra arguments go to the ctest of the
# whole Linux suite.
#
# The steps, each timed; a table of them is printed at the end, and the
# table so far whenever a step fails:
#   set-up (packages, page test modules), the Linux build,
#   the whole Linux suite,
#   the thread-sanitizer build and suites        (ORVESSA_SKIP_TSAN=1 leaves them out),
#   the ASan + UBSan build and suite             (ORVESSA_SKIP_SANITIZERS=1 or ORVESSA_SKIP_ASAN=1),
#   the fuzzers' build and runs                  (ORVESSA_SKIP_SANITIZERS=1 or ORVESSA_SKIP_FUZZ=1),
#   a one-minute soak                            (ORVESSA_SKIP_SANITIZERS=1 or ORVESSA_SKIP_SOAK=1),
#   the Windows dependencies, build and lane     (ORVESSA_SKIP_WINDOWS=1);
# the whole suite's summary line closes the output.
#
# Most tests wait on real time, and a new machine spends most of its time
# compiling: the builds that the tests do not need at once run beside them.
# Two chains start in the background right after the set-up; their builds
# run at a lower priority (nice 10) and take the processor time that the
# foreground leaves:
#   the sanitizer trees: thread sanitizer, ASan + UBSan, the fuzzers' build;
#   the Windows dependencies and build, then the Windows lane (at the
#     foreground's priority, once the Linux build is there too), beside
#     whatever the foreground runs by then.
# The soak (one translation, real time) runs beside the thread-sanitizer
# suites. The fuzzers run for a fixed time, so they run once the Linux suites
# are done (beside a busy suite they would try a few hundred inputs instead
# of hundreds of thousands), below the priority of a Windows lane test that
# may still be running. A step of the table that a background part did is
# the wait for what was left of it, with the time the part took beside it.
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
  # Installed when every module of package.json is there.
  node -e 'const p = require("./tests/pages/package.json");
    process.exit(Object.keys(p.dependencies).every((m) => require("fs").existsSync("tests/pages/node_modules/" + m)) ? 0 : 1)' \
    2>/dev/null && return 0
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

# ---- parts that run beside the foreground steps ----
parts_dir=$(mktemp -d)
declare -A chain_of=()
stop_tree() {
  local pid=$1 child
  for child in $(pgrep -P "$pid"); do stop_tree "$child"; done
  kill "$pid" 2>/dev/null
}
# The background parts end with the script, however the script ends.
trap 'for pid in "${chain_of[@]}"; do stop_tree "$pid"; done; rm -rf "$parts_dir"' EXIT

# part NAME COMMAND...: one part of a background chain; its output goes to
# NAME.log and "<seconds> <status>" to NAME.done.
part() {
  local name=$1 started=$SECONDS status
  shift
  "$@" >"$parts_dir/$name.log" 2>&1
  status=$?
  echo "$((SECONDS - started)) $status" >"$parts_dir/$name.done"
  return "$status"
}
# start_chain NICENESS FUNCTION PART...: runs the function in the background,
# NICENESS lower in priority than the script; PART... are the parts it may do.
start_chain() {
  local niceness=$1 function=$2 pid name
  shift 2
  ( renice -n "$(($(nice) + niceness))" -p "$BASHPID" >/dev/null && "$function" ) &
  pid=$!
  for name in "$@"; do chain_of[$name]=$pid; done
}
# await NAME: waits for that part, shows its output and ends with its status;
# the step's result names the time the part took.
await() {
  local name=$1 seconds status pid=${chain_of[$1]:-}
  [ -n "$pid" ] || { echo "the part $name was never started" >&2; return 1; }
  while [ ! -f "$parts_dir/$name.done" ] && kill -0 "$pid" 2>/dev/null; do sleep 1; done
  if [ ! -f "$parts_dir/$name.done" ]; then
    echo "the part $name did not run: an earlier part of its chain failed" >&2
    background_note="not run"
    return 1
  fi
  cat "$parts_dir/$name.log"
  read -r seconds status <"$parts_dir/$name.done"
  background_note="$(minutes "$seconds") beside"
  return "$status"
}

linux_sanitizers=0
[ "$macos" = 0 ] && linux_sanitizers=1
tsan_wanted=$linux_sanitizers asan_wanted=$linux_sanitizers fuzz_wanted=$linux_sanitizers
soak_wanted=$linux_sanitizers windows_wanted=$linux_sanitizers
[ "${ORVESSA_SKIP_TSAN:-0}" = 1 ] && tsan_wanted=0
[ "${ORVESSA_SKIP_SANITIZERS:-0}" = 1 ] && asan_wanted=0 fuzz_wanted=0 soak_wanted=0
[ "${ORVESSA_SKIP_ASAN:-0}" = 1 ] && asan_wanted=0
[ "${ORVESSA_SKIP_FUZZ:-0}" = 1 ] && fuzz_wanted=0
[ "${ORVESSA_SKIP_SOAK:-0}" = 1 ] && soak_wanted=0
[ "${ORVESSA_SKIP_WINDOWS:-0}" = 1 ] && windows_wanted=0

# Each build in the chain is tried whatever became of the one before.
sanitizer_chain() {
  [ "$tsan_wanted" = 1 ] && part tsan-build tsan_build
  [ "$asan_wanted" = 1 ] && part asan-build scripts/test-sanitizers.sh asan-build
  [ "$fuzz_wanted" = 1 ] && part fuzz-build scripts/fuzz.sh build
  return 0
}
# The lane runs the Linux build's local gateway, and its tests must not wait
# behind compilers: it starts once the foreground's build is done, at the
# foreground's priority.
windows_chain() {
  part windows-deps nice -n 10 scripts/windows-deps.sh &&
    part windows-build env ORVESSA_WINDOWS_BUILD=build-windows nice -n 10 scripts/build-windows.sh &&
    until [ -f "$parts_dir/linux-build.done" ]; do sleep 1; done &&
    part windows-lane scripts/test-windows.sh
}
soak_chain() { part soak scripts/soak.sh 1; }

# JACK's client library, which Debian's PortAudio probes at start-up, keeps a
# lock in a database in /dev/shm that every process of the user shares; a
# process killed while it held the lock (a test's clean-up kills what is still
# running) leaves every later PortAudio start on the machine waiting for ever
# (docs/internals.md, Platforms). Without a JACK server the database holds nothing of
# use, so a left-over one is removed before anything starts PortAudio.
clear_jack_database() {
  local database="/dev/shm/jack_db-$(id -u)"
  [ -d "$database" ] || return 0
  if pgrep -x 'jackd|jackdbus' >/dev/null; then
    echo "a JACK server runs: its database $database is left alone"
    return 0
  fi
  rm -rf "$database" && echo "removed JACK's left-over database $database (no JACK server runs)"
}

# ---- set-up and the Linux build: nothing runs without them ----
step "set-up: packages" scripts/setup.sh packages || exit 1
[ "$macos" = 0 ] && step "set-up: JACK's left-over lock" clear_jack_database
[ "$windows_wanted" = 1 ] && start_chain 0 windows_chain windows-deps windows-build windows-lane
[ "$linux_sanitizers" = 1 ] && start_chain 10 sanitizer_chain tsan-build asan-build fuzz-build
step "set-up: page test modules" page_modules || exit 1
step "build" scripts/setup.sh build || exit 1
touch "$parts_dir/linux-build.done"
[ "$macos" = 0 ] && step "portable shared code" scripts/check-portable.sh

# ---- the whole Linux suite ----
# On macOS the TLS fixture's openssl program is Homebrew's, not the system's LibreSSL.
[ "$macos" = 1 ] && PATH="$(brew --prefix openssl@3)/bin:$PATH"
suite_log=$(mktemp)
# Four at a time on two cores: most tests wait on the programs' real time; the
# cross-compile checks take turns (a resource lock), and each test that needs
# a display or a sound server starts its own.
suite() {
  ctest --test-dir build --output-on-failure --timeout 300 -j 4 "$@" 2>&1 | tee "$suite_log"
  return "${PIPESTATUS[0]}"
}
step "suite" suite "$@"

# ---- the sanitizers and the soak ----
if [ "$macos" = 1 ]; then
  skipped "thread sanitizer, Windows lane, fuzzing, ASan + UBSan, soak" "Linux only"
fi
[ "$soak_wanted" = 1 ] && start_chain 0 soak_chain soak
if [ "$macos" = 0 ] && [ "$tsan_wanted" = 0 ]; then
  skipped "thread sanitizer" "ORVESSA_SKIP_TSAN=1"
elif [ "$tsan_wanted" = 1 ] && step "build: thread sanitizer" await tsan-build; then
  step "thread sanitizer suites" tsan_suites
fi
if [ "$macos" = 0 ] && [ "$asan_wanted" = 0 ]; then
  skipped "ASan + UBSan" "ORVESSA_SKIP_SANITIZERS=1 or ORVESSA_SKIP_ASAN=1"
elif [ "$asan_wanted" = 1 ] && step "build: ASan + UBSan" await asan-build; then
  step "ASan + UBSan suite" scripts/test-sanitizers.sh asan-suite
fi
if [ "$macos" = 0 ] && [ "$fuzz_wanted" = 0 ]; then
  skipped "fuzzing" "ORVESSA_SKIP_SANITIZERS=1 or ORVESSA_SKIP_FUZZ=1"
elif [ "$fuzz_wanted" = 1 ] && step "build: fuzzers" await fuzz-build; then
  step "fuzzing" nice -n 10 scripts/fuzz.sh run
fi
if [ "$macos" = 0 ] && [ "$soak_wanted" = 0 ]; then
  skipped "soak" "ORVESSA_SKIP_SANITIZERS=1 or ORVESSA_SKIP_SOAK=1"
elif [ "$soak_wanted" = 1 ]; then
  step "soak (1 minute)" await soak
fi

# ---- the Windows lane under Wine ----
if [ "$macos" = 0 ] && [ "$windows_wanted" = 0 ]; then
  skipped "Windows lane" "ORVESSA_SKIP_WINDOWS=1"
elif [ "$windows_wanted" = 1 ] && step "windows: dependencies" await windows-deps &&
  step "windows: build" await windows-build; then
  step "windows: lane" await windows-lane
fi

print_steps
# The whole suite's own summary closes the output.
grep -E '^[0-9]+% tests passed' "$suite_log" | tail -n 1
rm -f "$suite_log"
exit "$failed"
