#!/usr/bin/env bash
# The desktop entry under Wine on the lane's Xvfb display:
#   1. its port held by another program (a small Python HTTP server): the
#      refusal shows in a message box titled "Orvessa翻译", with the refusal
#      text (read back from Wine's trace of the box) and the error icon;
#      once the box is closed (Enter) the program ends with status 1. A
#      damaged token file: the token store's text in such a box, then status
#      2. The boxes and the screen are photographed into /tmp;
#   2. start_local.exe opens its window (titled "Orvessa翻译"), serves the
#      control page and opens the control address in the browser;
#   3. a second start meanwhile opens the same control address in the
#      browser and ends with status 0, showing nothing; meanwhile the window
#      holds the global hotkey Ctrl+Alt+S (another program's registration
#      of it fails), and the key stops at once;
#   4. closing the window quits the program with status 0.
# The browser is a recording script, named to Wine's winebrowser for the
# run (HKCU\Software\Wine\WineBrowser "Browsers") and put back afterwards.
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
refusal="本机服务无法启动，请关闭其他占用网络端口的程序后重试。"
pictures="${ORVESSA_WINDOWS_SCREENSHOT_DIR:-/tmp}"

# ---- the browser: a script that writes down each address it is given
opened="$scratch/desktop-opened"
recorder="$scratch/desktop-browser.sh"
: >"$opened"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$opened" >"$recorder"
chmod 755 "$recorder"
browser_key='HKCU\Software\Wine\WineBrowser'
previous_browsers=$(wine reg query "$browser_key" /v Browsers 2>/dev/null | tr -d '\r' |
  sed -n 's/^ *Browsers *REG_SZ *//p')
wine reg add "$browser_key" /v Browsers /t REG_SZ /d "$recorder" /f >/dev/null 2>&1 </dev/null
put_back_browser() {
  if [ -n "$previous_browsers" ]; then
    wine reg add "$browser_key" /v Browsers /t REG_SZ /d "$previous_browsers" /f >/dev/null 2>&1 </dev/null
  else
    wine reg delete "$browser_key" /v Browsers /f >/dev/null 2>&1 </dev/null
  fi
}
# Waits until the recorder holds $1 lines; prints them.
wait_opened() {
  for _ in $(seq 150); do [ "$(wc -l <"$opened")" -ge "$1" ] && break; sleep 0.1; done
  cat "$opened"
}
# The first visible window titled "Orvessa翻译", waiting while program $1 runs.
find_window() {
  local window=""
  for _ in $(seq 300); do
    window=$(xdotool search --onlyvisible --name 'Orvessa翻译' 2>/dev/null | head -n 1)
    [ -n "$window" ] && break
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  echo "$window"
}
# Waits for program $1 to end (20 s at most); sets code to its status, or
# to "running". (Not in a subshell: only this shell can wait for its child.)
wait_end() {
  code=running
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || { wait "$1" 2>/dev/null; code=$?; return; }
    sleep 0.1
  done
}

port=$((20000 + $$ % 20000))  # a port of this run; the entry refuses it when taken
busy_port=$((port + 1))

# failure_box <name> <text> <status> [VARIABLE=value...]: the program, started
# with those variables, shows <text> in a message box titled "Orvessa翻译"
# with the error icon, waits while it is open, and once it is closed (Enter)
# ends with <status>, the text on standard error too. The box and the screen
# are photographed into $pictures/orvessa-windows-<name>-box.png and -screen.png.
failure_box() {
  local name=$1 text=$2 status=$3
  shift 3
  # Wine's "msgbox" channel traces the text of each box it shows, each UTF-16
  # code unit outside ASCII as \ and its hex digits.
  env "$@" WINEDEBUG=trace+msgbox timeout 120 wine "$exe" >"$scratch/$name.out" 2>"$scratch/$name.err" &
  local program=$!
  local box
  box=$(find_window "$program")
  check "$name: a message box titled Orvessa翻译" test -n "$box"
  if [ -n "$box" ]; then
    sleep 0.5  # the box draws itself after it is mapped
    import -window root "$scratch/$name-screen.png" 2>/dev/null &&
      cp "$scratch/$name-screen.png" "$pictures/orvessa-windows-$name-screen.png"
    import -window "$box" "$scratch/$name-box.png" 2>/dev/null &&
      cp "$scratch/$name-box.png" "$pictures/orvessa-windows-$name-box.png"
    local traced="" unit
    for unit in $(printf '%s' "$text" | iconv -f UTF-8 -t UTF-16LE | od -An -v -tx2); do
      if [ $((16#$unit)) -lt 128 ]; then traced+=$(printf "\\$(printf '%03o' $((16#$unit)))"); else traced+="\\$unit"; fi
    done
    check "$name: the box carries the text" grep -qF "trace:msgbox:MSGBOX_OnInit L\"$traced\"" "$scratch/$name.err"
    # The error icon is the red disc: a few hundred strongly red pixels.
    local red
    red=$(convert "$scratch/$name-box.png" -depth 8 txt:- 2>/dev/null |
      sed -n 's/^[^(]*(\([0-9.]*\),\([0-9.]*\),\([0-9.]*\).*/\1 \2 \3/p' |
      awk '$1 >= 160 && $2 <= 80 && $3 <= 80 { n++ } END { print n + 0 }')
    check "$name: the box shows the error icon" test "$red" -ge 50
    check "$name: the program waits while the box is open" kill -0 "$program"
    xdotool windowfocus --sync "$box" 2>/dev/null
    xdotool key --clearmodifiers Return 2>/dev/null
  fi
  wait_end "$program"
  check "$name: after the box, status $status" test "$code" = "$status"
  check "$name: the text on standard error too" grep -qF "$text" "$scratch/$name.err"
  [ "$code" = running ] && kill "$program" 2>/dev/null
}

# ---- 1. the port held by another program: the refusal in a message box
python3 -m http.server --bind 127.0.0.1 "$busy_port" >"$scratch/other-server.log" 2>&1 &
other=$!
for _ in $(seq 100); do
  curl -s --noproxy '*' -m 1 -o /dev/null "http://127.0.0.1:$busy_port/" && break
  sleep 0.1
done
failure_box refusal "$refusal" 1 LOCAL_TRANSLATOR_PORT="$busy_port"
kill "$other" 2>/dev/null
wait "$other" 2>/dev/null

# ---- 1b. a start-up failure: the token store's refusal of a damaged file
damaged="$scratch/damaged-state"
mkdir -p "$damaged"
printf 'not a token file' >"$damaged/obs-identity.json"
failure_box start-up "本机 OBS 配置损坏，请联系管理员。" 2 \
  LOCAL_TRANSLATOR_STATE_DIR="Z:$(echo "$damaged" | tr / '\\')"

# ---- 2. the window, and the control address in the browser
LOCAL_TRANSLATOR_PORT=$port \
  timeout 120 wine "$exe" >"$scratch/desktop.out" 2>"$scratch/desktop.err" &
program=$!
window=$(find_window "$program")
check "the window opens" test -n "$window"
if [ -z "$window" ]; then
  # What there is instead: the screen, the display's named windows and where
  # the program's threads wait.
  import -window root "$pictures/orvessa-windows-no-window-screen.png" 2>/dev/null
  echo "--- no window: the screen is in $pictures/orvessa-windows-no-window-screen.png; named windows:"
  for id in $(xdotool search --name '.' 2>/dev/null); do printf '  %s %s\n' "$id" "$(xdotool getwindowname "$id" 2>/dev/null)"; done
  for task in $(pgrep -f 'start_local\.exe' | sed 's|^|/proc/|; s|$|/task/*|'); do
    [ -r "$task/comm" ] && printf '  thread %s: %s\n' "$(cat "$task/comm")" "$(cat "$task/wchan" 2>/dev/null)"
  done
fi
status=$(curl -s --noproxy '*' -m 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")
check "the control page is served" test "$status" = 200
first_address=$(wait_opened 1 | head -n 1)
check "the control address opens in the browser" test "${first_address#"http://127.0.0.1:$port/#"}" != "$first_address"

# ---- 3. a second start: the same control address, status 0, no box
LOCAL_TRANSLATOR_PORT=$port timeout 120 wine "$exe" >"$scratch/second.out" 2>"$scratch/second.err" &
second=$!
wait_end "$second"
check "a second start ends with status 0" test "$code" = 0
check "and opens the first one's control address" test "$(wait_opened 2 | sed -n 2p)" = "$first_address"
check "without a message box" test "$(xdotool search --onlyvisible --name 'Orvessa翻译' 2>/dev/null | wc -l)" = 1
check "the first one still serves" test "$(curl -s --noproxy '*' -m 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" = 200

# ---- 3b. the emergency hotkey: Ctrl+Alt+S is the program's while it runs
probe="$build/tests/start_local/hotkey_probe.exe"
check "another program cannot register Ctrl+Alt+S meanwhile" \
  test "$(timeout 60 wine "$probe" 2>/dev/null | tr -d '\r')" = "refused 1409"  # ERROR_HOTKEY_ALREADY_REGISTERED
check "the desktop entry prints the control address" grep -q '^http://127.0.0.1:' "$scratch/desktop.out"
token=${first_address#*#}
state() {
  curl -s --noproxy '*' -m 10 -H "X-Local-Token: $token" "http://127.0.0.1:$port/api/status" |
    python3 -c 'import json, sys; s = json.load(sys.stdin); print(s["state"]); print(s["error"])'
}
if [ -n "$window" ]; then
  import -window "$window" "$scratch/window-parts.png" 2>/dev/null &&
    cp "$scratch/window-parts.png" "$pictures/orvessa-windows-window-parts.png"
  # The copy button at the right end of the address row: the whole address,
  # token included, reaches the clipboard (Wine hands it on to X's).
  xdotool mousemove --window "$window" 357 157 click 1 2>/dev/null
  copied=""
  for _ in $(seq 30); do
    copied=$(xclip -selection clipboard -o 2>/dev/null | tr -d '\r')
    [ "$copied" = "$first_address" ] && break
    sleep 0.1
  done
  check "the copy button puts the whole control address on the clipboard" test "$copied" = "$first_address"
  xdotool windowfocus --sync "$window" 2>/dev/null
  xdotool key --clearmodifiers ctrl+alt+s 2>/dev/null
  for _ in $(seq 50); do [ "$(state | head -n 1)" = "正在紧急停止……" ] && break; sleep 0.1; done
  check "Ctrl+Alt+S stops at once" test "$(state | head -n 1)" = "正在紧急停止……"
  check "with the emergency stop's own reason" \
    test "$(state | sed -n 2p)" = "已紧急停止：本机收音和 OBS 待播英文已清空；Facebook 缓存可能仍有尾音。"
  sleep 1  # the window reads the state twice a second
  import -window "$window" "$scratch/window-stopped.png" 2>/dev/null &&
    cp "$scratch/window-stopped.png" "$pictures/orvessa-windows-window-stopped.png"
fi

# ---- 4. closing the window
if [ -n "$window" ]; then
  import -window root "$scratch/desktop.png" 2>/dev/null && cp "$scratch/desktop.png" "${ORVESSA_WINDOWS_SCREENSHOT:-/tmp/orvessa-windows-desktop.png}"
  # No window manager here: give the window the keyboard and press Alt+F4,
  # which Windows (and Wine) turn into the close box's command.
  xdotool windowfocus --sync "$window" 2>/dev/null
  xdotool key --clearmodifiers alt+F4 2>/dev/null
fi
wait_end "$program"
check "closing the window quits the program" test "$code" != running
check "with status 0" test "$code" = 0
check "the hotkey is free again once it has quit" \
  test "$(timeout 60 wine "$probe" 2>/dev/null | tr -d '\r')" = "registered"
put_back_browser
[ "$failed" = 0 ] || {
  echo "--- program output"
  cat "$scratch/refusal.out" "$scratch/start-up.out" "$scratch/desktop.out" "$scratch/desktop.err" "$scratch/second.out"
  grep -v '^trace:' "$scratch/refusal.err" "$scratch/start-up.err"
  cat "$scratch/second.err"
}
kill "$program" "$second" 2>/dev/null
echo "desktop entry: $passed passed, $failed failed"
[ "$failed" = 0 ]
