#!/usr/bin/env bash
# The desktop window at 96 and 144 DPI (100 % and 150 %) under Wine: the
# system DPI is set in the prefix, start_local.exe opens its window, which is
# measured and photographed, and closed. At 144 DPI the window is 1.5 times
# as large (it is laid out in device-independent pixels and declares
# per-monitor DPI awareness). The pictures land in $ORVESSA_WINDOWS_SCREENSHOTS
# (default /tmp) as orvessa-windows-window-96.png and -144.png, for a person
# to see that nothing is clipped. The prefix's DPI is put back afterwards.
# Usage: window_dpi.sh <windows build folder> <scratch folder>
set -uo pipefail
build=$1
scratch=$2
exe="$build/src/start_local/start_local.exe"
[ -f "$exe" ] || { echo "FAIL: $exe is missing"; exit 1; }
pictures="${ORVESSA_WINDOWS_SCREENSHOTS:-/tmp}"
passed=0
failed=0
check() {
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "  ok      $name"; else failed=$((failed + 1)); echo "  FAILED  $name"; fi
}

desktop_key='HKCU\Control Panel\Desktop'
saved=$(wine reg query "$desktop_key" /v LogPixels 2>/dev/null | tr -d '\r' | awk '$1 == "LogPixels" { print $3 }')
restore() {
  if [ -n "$saved" ]; then
    wine reg add "$desktop_key" /v LogPixels /t REG_DWORD /d "$((saved))" /f >/dev/null 2>&1
  else
    wine reg delete "$desktop_key" /v LogPixels /f >/dev/null 2>&1
  fi
}
trap restore EXIT

declare -A width height
for dpi in 96 144; do
  wine reg add "$desktop_key" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  port=$((20000 + ($$ + dpi) % 20000))
  LOCAL_TRANSLATOR_NO_OPEN=1 LOCAL_TRANSLATOR_PORT=$port \
    timeout 120 wine "$exe" >"$scratch/window-$dpi.out" 2>&1 &
  program=$!
  window=""
  for _ in $(seq 300); do
    window=$(xdotool search --name 'Orvessa翻译' 2>/dev/null | head -n 1)
    [ -n "$window" ] && break
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
  done
  check "$dpi DPI: the window opens" test -n "$window"
  [ -n "$window" ] || { kill "$program" 2>/dev/null; wait "$program" 2>/dev/null; continue; }
  # Shown and painted once its size has settled.
  last=""
  for _ in $(seq 50); do
    geometry=$(xdotool getwindowgeometry "$window" 2>/dev/null | sed -n 's/.*Geometry: //p')
    [ -n "$geometry" ] && [ "$geometry" = "$last" ] && break
    last=$geometry
    sleep 0.2
  done
  width[$dpi]=${geometry%x*}
  height[$dpi]=${geometry#*x}
  import -window "$window" "$pictures/orvessa-windows-window-$dpi.png" 2>/dev/null
  check "$dpi DPI: photographed (${geometry:-no size})" test -s "$pictures/orvessa-windows-window-$dpi.png"
  xdotool windowfocus --sync "$window" 2>/dev/null
  xdotool key --clearmodifiers alt+F4 2>/dev/null
  for _ in $(seq 200); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
  wait "$program" 2>/dev/null
  check "$dpi DPI: closing quits with status 0" test $? = 0
done
# 1.5 times as large, give or take the frame Wine draws at its own size.
scaled() {  # scaled <size at 96> <size at 144>
  [ -n "$1" ] && [ -n "$2" ] && [ $(($2 * 100)) -ge $(($1 * 140)) ] && [ $(($2 * 100)) -le $(($1 * 160)) ]
}
check "144 DPI: 1.5 times as wide (${width[96]:-?} -> ${width[144]:-?})" scaled "${width[96]:-}" "${width[144]:-}"
check "144 DPI: 1.5 times as high (${height[96]:-?} -> ${height[144]:-?})" scaled "${height[96]:-}" "${height[144]:-}"
echo "window at 96 and 144 DPI: $passed passed, $failed failed"
[ "$failed" = 0 ]
