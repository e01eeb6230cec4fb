#!/usr/bin/env bash
# The soak: one translation through the quilmar_server program for N minutes
# (default 10) against the local gateway's soundcheck on a private PulseAudio
# daemon, with 8 OBS feed readers and 50 status pollers (1 request/s each).
# Prints the program's memory, threads and open descriptors at the start,
# middle and end, the bytes in and out, readers dropped and errors; fails
# when something grows, a reader is dropped or anything fails.
#
# Usage: scripts/soak.sh [minutes]   (uses the build folder "build")
set -uo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
{
  [ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  cmake --build build -j "$(nproc)" --target soak_run >&2
} || { echo "Soak build FAILED" >&2; exit 1; }
exec build/tests/soak/soak_run "$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')"
