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
# Usage: scripts/soak.sh [--page] [minutes]   (uses the build folder "build")
set -uo pipefail
cd "$(dirname "$0")/.."
page=0
if [ "${1:-}" = "--page" ]; then
  page=1
  shift
fi
minutes=${1:-10}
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
if [ "$page" = 1 ]; then
  exec node tests/pages/run_page_soak.js build/src/quilmar/server/quilmar_server \
    build/tools/local_gateway/local_gateway "$seconds"
fi
exec build/tests/soak/soak_run "$seconds"
