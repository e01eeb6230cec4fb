#!/usr/bin/env bash
# The console entry under Wine, driven from Linux: quilmar_server.exe prints
# its two lines, answers GET /api/status with the token and refuses a request
# without it, and /api/audio-safety answers from the real Core Audio guard
# (Wine's endpoints for the lane's PulseAudio sinks). The token file lands
# under LOCALAPPDATA\Corvantis: Wine sets LOCALAPPDATA from the prefix's user
# profile itself (a folder name with Chinese characters is covered by
# windows_local_identity_test, which sets the variable inside the process).
# Usage: console_entry.sh <windows build folder> <scratch folder>; run by
# scripts/test-windows.sh, which sets up Wine, PulseAudio and the display.
set -uo pipefail
build=$1
scratch=$2
exe="$build/src/quilmar/server/quilmar_server.exe"
[ -f "$exe" ] || { echo "FAIL: $exe is missing"; exit 1; }
passed=0
failed=0
check() {  # check <name> <command...>
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "  ok      $name"
  else
    failed=$((failed + 1))
    echo "  FAILED  $name"
  fi
}

profile="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local"
rm -f "$profile/Corvantis/obs-identity.json"
out="$scratch/console.out"
LOCAL_TRANSLATOR_NO_OPEN=1 LOCAL_TRANSLATOR_PORT=0 \
  timeout 120 wine "$exe" >"$out" 2>"$scratch/console.err" &
server=$!
for _ in $(seq 300); do
  [ "$(wc -l <"$out")" -ge 2 ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
address=$(sed -n 2p "$out" | tr -d '\r')
port=$(echo "$address" | sed -n 's#^http://127\.0\.0\.1:\([0-9]*\)/\#.*#\1#p')
token=${address##*#}

check "the first line" test "$(sed -n 1p "$out" | tr -d '\r')" = "本机服务已启动。若浏览器未自动打开，请复制以下地址；不要分享此地址："
check "the control address" test -n "$port" -a "${#token}" = 43
check "the token file under LOCALAPPDATA\\Corvantis" test -f "$profile/Corvantis/obs-identity.json"

get() {  # get <path> [token] -> "<status> <body>"
  curl -s --noproxy '*' -m 10 -o "$scratch/body" -w '%{http_code}' \
    ${2:+-H "X-Local-Token: $2"} "http://127.0.0.1:$port$1"
}
status=$(get /api/status "$token")
check "GET /api/status answers 200" test "$status" = 200
check "the status snapshot" grep -Eq '"running": ?false' "$scratch/body"
status=$(get /api/status)
check "a request without the token is refused" test "$status" = 403
status=$(get /api/audio-safety "$token")
check "GET /api/audio-safety answers 200" test "$status" = 200
# Nothing in this process muted an endpoint: the guard lists Wine's
# endpoints and finds them not muted.
check "the guard lists Wine's endpoints" grep -Eq '"devices": ?\["\{0\.0\.0\.00000000\}' "$scratch/body"
check "the guard's Windows text" grep -q '电脑输出未静音。请将所有播放设备静音后再开始翻译。' "$scratch/body"
# Beside it, the endpoints by the names Windows gives them, each unmuted.
status=$(get /api/output-names "$token")
check "GET /api/output-names answers 200" test "$status" = 200
check "the endpoints by their friendly names, unmuted" python3 -c 'import json, sys
outputs = json.load(open(sys.argv[1]))["outputs"]
names = {o["name"] for o in outputs if o["muted"] is False}
sys.exit(0 if {"Lane_Speakers", "Lane_Headphones"} <= names else 1)' "$scratch/body"
# The lane's microphone, named in Chinese, is listed once (WASAPI alone,
# its name through the wide API), and the default input is a listed one.
status=$(get /api/devices "$token")
check "GET /api/devices answers 200" test "$status" = 200
named() {  # named <name> -> how many inputs carry exactly that name
  python3 -c 'import json, sys
body = json.load(open(sys.argv[1], encoding="utf-8"))
print(sum(1 for d in body["inputs"] if d["name"] == sys.argv[2]))' "$scratch/body" "$1"
}
check "the Chinese-named microphone is listed once, its name intact" test "$(named 直播麦克风)" = 1
check "the default input is listed" python3 -c 'import json, sys
body = json.load(open(sys.argv[1], encoding="utf-8"))
sys.exit(0 if body["default_input"] in [d["id"] for d in body["inputs"]] else 1)' "$scratch/body"
[ "$failed" = 0 ] || { echo "--- server output"; cat "$out" "$scratch/console.err"; echo "--- last body"; cat "$scratch/body"; echo; }

kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
echo "console entry: $passed passed, $failed failed"
[ "$failed" = 0 ]
