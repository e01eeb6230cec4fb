#!/usr/bin/env bash
# The portable zip as a user unpacks it: its console entry
# (bin\quilmar_server.exe) starts from the unpacked folder, prints its two
# lines, answers GET /api/status with the token and refuses it without, and
# serves every page of src/quilmar/pages.txt at its path from the zip's
# share\orvessa\quilmar folder.
# Usage: portable_entry.sh <folder with orvessa-windows-x64.zip> <scratch folder>;
# run by scripts/test-windows.sh under Wine and on the hosted Windows runner
# in Git Bash (windows_host.sh).
set -uo pipefail
source "$(dirname "$0")/windows_host.sh"
zip="$(realpath "$1")/orvessa-windows-x64.zip"
scratch=$2
pages_list="$(dirname "$0")/../../src/quilmar/pages.txt"
[ -f "$zip" ] || { echo "FAIL: $zip is missing"; exit 1; }
passed=0
failed=0
check() {  # check <name> <command...>
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "  ok      $name"; else failed=$((failed + 1)); echo "  FAILED  $name"; fi
}

unpacked="$scratch/portable"
rm -rf "$unpacked"
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip")
root="$unpacked/orvessa-windows-x64"
check "the zip unpacks into orvessa-windows-x64" test -f "$root/bin/quilmar_server.exe"

token=portable-entry-token-0123456789abcdefghijk
out="$scratch/portable.out"
(cd "$drive_c" && LOCAL_TRANSLATOR_NO_OPEN=1 LOCAL_TRANSLATOR_PORT=0 LOCAL_TRANSLATOR_SESSION_TOKEN=$token \
  exec timeout 120 "${windows[@]}" "$root/bin/quilmar_server.exe" >"$out" 2>"$scratch/portable.err") &
server=$!
for _ in $(seq 300); do
  [ "$(wc -l <"$out")" -ge 2 ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
address=$(sed -n 2p "$out" | tr -d '\r')
port=$(echo "$address" | sed -n 's#^http://127\.0\.0\.1:\([0-9]*\)/\#.*#\1#p')
check "the first line" test "$(sed -n 1p "$out" | tr -d '\r')" = "本机服务已启动。若浏览器未自动打开，请复制以下地址；不要分享此地址："
check "the control address with the token" test -n "$port" -a "${address##*#}" = "$token"

get() {  # get <path> [token] -> the status; the body in $scratch/body
  curl -s --noproxy '*' -m 10 -o "$scratch/body" -w '%{http_code}' \
    ${2:+-H "X-Local-Token: $2"} "http://127.0.0.1:$port$1"
}
check "GET /api/status answers 200" test "$(get /api/status "$token")" = 200
check "with the status snapshot" grep -Eq '"running": ?false' "$scratch/body"
check "without the token it is refused" test "$(get /api/status)" = 403
count=0
while read -r page path; do
  count=$((count + 1))
  check "GET $path serves $page from the zip" test "$(get "$path")" = 200
  check "  the same bytes" cmp -s "$scratch/body" "$root/share/orvessa/quilmar/$page"
done < <(sed -e 's/#.*//' "$pages_list" | awk 'NF')
check "pages.txt names pages ($count)" test "$count" -gt 0
[ "$failed" = 0 ] || { echo "--- server output"; cat "$out" "$scratch/portable.err"; }

kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$unpacked"
echo "portable entry: $passed passed, $failed failed"
[ "$failed" = 0 ]
