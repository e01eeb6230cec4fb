#!/usr/bin/env bash
# Every GoogleTest program of the Windows build on Windows itself (the hosted
# Windows runner, in Git Bash), each case in a process of its own as ctest
# runs them in the lane: the trust table against Windows' own chain engine,
# the token store's access-list and junction cases that Wine skips, the
# platform suite, the gateway client and the engine.
# Usage: hosted_suites.sh <windows build folder>
# Left out, for a computer with sound devices (the runner has none):
#   windows_output_safety_test  the Core Audio guard over the lane's
#                               PulseAudio sinks (needs ORVESSA_PACTL)
#   windows_live_run_test       a whole translation from the lane's
#                               virtual microphone
# and, as it needs the build machine's folders (a program in the build folder
# takes the source tree's pages):
#   PageDir.IsFoundBesideTheProgramInEveryLayout
# The gateway cases reach the Linux local_gateway through the launcher whose
# port is in ORVESSA_GATEWAY_LAUNCHER_PORT (the workflow runs it in WSL); the
# page list is the checkout's (ORVESSA_PAGE_LIST).
set -uo pipefail
source "$(dirname "$0")/windows_host.sh"
build=$1
left_out="windows_output_safety_test windows_live_run_test"
left_out_cases="PageDir.IsFoundBesideTheProgramInEveryLayout"
ORVESSA_PAGE_LIST="$(windows_path "$(dirname "$0")/../../src/quilmar/pages.txt")"
export ORVESSA_PAGE_LIST
scale=${ORVESSA_TIME_SCALE:-2}
export ORVESSA_TIME_SCALE=$scale
log=$(mktemp)
passed=0
skipped=0
failed=()
programs=$(find "$build/tests" -name '*.exe' | LC_ALL=C sort)
[ -n "$programs" ] || { echo "FAIL: no test programs under $build/tests"; exit 1; }
for program in $programs; do
  name=$(basename "$program" .exe)
  if [[ " $left_out " == *" $name "* ]]; then
    echo "== $name: left out (needs the lane's sound devices)"
    continue
  fi
  cases=$("${windows[@]}" "$program" --gtest_list_tests | tr -d '\r' | awk '
    /^[^ ]/ { suite = $1; next }
    /^  / { print suite $1 }')
  [ -n "$cases" ] || { failed+=("$name (lists no cases)"); continue; }
  count=0
  for case in $cases; do
    [[ "$case" == *DISABLED_* ]] && continue
    if [[ " $left_out_cases " == *" $case "* ]]; then
      echo "  left out $case (needs the build machine's folders)"
      continue
    fi
    count=$((count + 1))
    if timeout $((120 * scale)) "${windows[@]}" "$program" "--gtest_filter=$case" >"$log" 2>&1; then
      if grep -q '^\[  SKIPPED \]' "$log"; then
        skipped=$((skipped + 1))
        echo "  skipped $case: $(grep -m 1 -A 1 'Skipped' "$log" | tail -n 1 | tr -d '\r')"
      else
        passed=$((passed + 1))
      fi
    else
      failed+=("$name $case")
      echo "  FAILED  $case"
      sed 's/^/    /' "$log"
    fi
  done
  echo "== $name: $count cases"
done
rm -f "$log"
echo "Windows suites: $passed passed, $skipped skipped, ${#failed[@]} failed"
for failure in "${failed[@]}"; do echo "  FAILED  $failure"; done
[ ${#failed[@]} = 0 ]
