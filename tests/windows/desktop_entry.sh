#!/usr/bin/env bash
# The desktop entry under Wine on the lane's Xvfb display: start_local.exe
# opens its window (titled "Orvessa翻译") and serves the control page; closing
# the window quits the program with status 0.
# Usage: desktop_entry.sh <windows build folder> <scratch folder>; run by
# scripts/test-windows.sh.
set -uo pipefail
build=$1
scratch=$2
exe="$build/src/start_local/start_local.exe"
[ -f "$exe" ] || { echo "FAIL: $exe is missing"; exit 1; }
passed=0
failed=0
check() {
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "  ok      $name"; else failed=$((failed + 1)); echo "  FAILED  $name"; fi
}

port=$((20000 + $$ % 20000))  # a port of this run; the entry refuses it when taken
LOCAL_TRANSLATOR_NO_OPEN=1 LOCAL_TRANSLATOR_PORT=$port \
  timeout 120 wine "$exe" >"$scratch/desktop.out" 2>"$scratch/desktop.err" &
program=$!
window=""
for _ in $(seq 300); do
  window=$(xdotool search --name 'Orvessa翻译' 2>/dev/null | head -n 1)
  [ -n "$window" ] && break
  kill -0 "$program" 2>/dev/null || break
  sleep 0.1
done
check "the window opens" test -n "$window"
status=$(curl -s --noproxy '*' -m 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")
check "the control page is served" test "$status" = 200
if [ -n "$window" ]; then
  import -window root "$scratch/desktop.png" 2>/dev/null && cp "$scratch/desktop.png" "${ORVESSA_WINDOWS_SCREENSHOT:-/tmp/orvessa-windows-desktop.png}"
  # No window manager here: give the window the keyboard and press Alt+F4,
  # which Windows (and Wine) turn into the close box's command.
  xdotool windowfocus --sync "$window" 2>/dev/null
  xdotool key --clearmodifiers alt+F4 2>/dev/null
fi
ended=1
for _ in $(seq 200); do
  kill -0 "$program" 2>/dev/null || { ended=0; break; }
  sleep 0.1
done
wait "$program" 2>/dev/null
code=$?
check "closing the window quits the program" test "$ended" = 0
check "with status 0" test "$code" = 0
[ "$failed" = 0 ] || { echo "--- program output"; cat "$scratch/desktop.out" "$scratch/desktop.err"; }
kill "$program" 2>/dev/null
echo "desktop entry: $passed passed, $failed failed"
[ "$failed" = 0 ]
