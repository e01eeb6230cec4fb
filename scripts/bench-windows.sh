#!/usr/bin/env bash
# The Windows output guard's read of the outputs under Wine: COM set up per
# check (the former way) against the multithreaded apartment kept for the
# guard's life, side by side in one run (bench/bench_output_guard_windows.cpp).
# Wine lists the sinks of a private PulseAudio daemon (four null sinks, as the
# Linux guard's benchmark has) as active render endpoints.
#   scripts/bench-windows.sh [checks per round, default 50] [rounds, default 10]
# Builds the program in build-windows/ first (scripts/build-windows.sh the
# first time, only that target afterwards); BENCH_NO_BUILD=1 leaves that out.
#   ORVESSA_WINEPREFIX    the Wine prefix (default /var/cache/orvessa/wine-prefix)
set -uo pipefail
cd "$(dirname "$0")/.."
build=build-windows
program="$build/bench/bench_output_guard_windows.exe"

if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then
  if [ -f "$build/CMakeCache.txt" ]; then
    cmake --build "$build" --target bench_output_guard_windows >&2 || exit 1
  else
    ORVESSA_WINDOWS_BUILD=$build scripts/build-windows.sh >/dev/null || exit 1
  fi
fi
[ -f "$program" ] || { echo "bench-windows: $program is missing" >&2; exit 1; }

export WINEPREFIX="${ORVESSA_WINEPREFIX:-/var/cache/orvessa/wine-prefix}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEDEBUG=-all
export WINEARCH=win64
run_dir="$(mktemp -d /tmp/orvessa-bench-windows.XXXXXX)"
cleanup() {
  wineserver -k >/dev/null 2>&1
  [ -n "${PULSE_SERVER:-}" ] && pactl exit >/dev/null 2>&1
  rm -rf "$run_dir"
}
trap cleanup EXIT

export PULSE_RUNTIME_PATH="$run_dir/pulse"
mkdir -m 700 "$PULSE_RUNTIME_PATH"
export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
sinks=()
for name in speakers hdmi headset usb; do
  sinks+=(-L "module-null-sink sink_name=bench_$name sink_properties=device.description=Bench_$name")
done
pulseaudio --daemonize=yes --exit-idle-time=-1 -n --disable-shm=yes --use-pid-file=yes \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$PULSE_RUNTIME_PATH/native" "${sinks[@]}" \
  >"$run_dir/pulse.log" 2>&1 || { echo "bench-windows: the PulseAudio daemon (see $run_dir/pulse.log)" >&2; exit 1; }

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot -i >"$run_dir/wineboot.log" 2>&1 || { echo "bench-windows: wineboot" >&2; exit 1; }
fi
wine "$program" "${1:-50}" "${2:-10}" 2>/dev/null
