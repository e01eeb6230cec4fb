#!/usr/bin/env bash
# The soak: one translation through the quilmar_server program for N minutes
# (default 10) against the local gateway's soundcheck on a private PulseAudio
# daemon, with 8 OBS feed readers and 50 status pollers (1 request/s each).
# Prints the program's memory, threads and open descriptors at the start,
# middle and end, the bytes in and out, readers dropped and errors; fails
# when something grows, a reader is dropped or anything fails.
#
# With --page the translation is played by the real OBS page in Chromium
# instead (tests/pages/run_page_soak.js), with a 2-s gateway stall and a
# dropped feed connection in the middle; it prints the gaps inside speech,
# the player's latency over time, the page's JS heap and the program's
# memory, threads and descriptors (needs npm ci in tests/pages).
#
# With --echo-guard the echo guard's live test (tests/pages/run_echo_guard_test.js)
# runs its run without an echo path for the whole time (a soundcheck with
# steady speech), then its echo run; --echo-guard-variety does the same with
# an evening's sound (pauses, the streamer's own English words, music),
# default 60 minutes. Both print the detector's peak figures.
#
# Usage: scripts/soak.sh [--page | --echo-guard | --echo-guard-variety] [minutes]
#        (uses the build folder "build")
set -uo pipefail
cd "$(dirname "$0")/.."
page=0
echo_guard=0
default_minutes=10
case "${1:-}" in
  --page) page=1; shift ;;
  --echo-guard) page=1; echo_guard=1; shift ;;
  --echo-guard-variety) page=1; echo_guard=2; default_minutes=60; shift ;;
esac
minutes=${1:-$default_minutes}
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
# The test command may build in build/ beside this (the Windows lane): one
# build of that folder at a time.
mkdir -p build
exec 9>build/.build-lock
flock 9
{
  [ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  if [ "$page" = 1 ]; then
    cmake --build build -j "$(nproc)" --target quilmar_server local_gateway >&2
  else
    cmake --build build -j "$(nproc)" --target soak_run >&2
  fi
} || { echo "Soak build FAILED" >&2; exit 1; }
exec 9>&-
if [ "$echo_guard" != 0 ]; then
  [ "$echo_guard" = 2 ] && export ECHO_GUARD_VARIETY=1
  ECHO_GUARD_CLEAN_SECONDS="$seconds" exec node tests/pages/run_echo_guard_test.js \
    build/src/quilmar/server/quilmar_server build/tools/local_gateway/local_gateway build/soak-echo-guard
fi
if [ "$page" = 1 ]; then
  exec node tests/pages/run_page_soak.js build/src/quilmar/server/quilmar_server \
    build/tools/local_gateway/local_gateway "$seconds"
fi
exec build/tests/soak/soak_run "$seconds"
