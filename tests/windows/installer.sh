#!/usr/bin/env bash
# The per-user installer under Wine: a silent install puts the programs, the
# pages and the notices under %LOCALAPPDATA%\Programs\Orvessa, a Start-menu
# and a desktop shortcut, and the entry in the list of installed apps (HKCU);
# the installed console entry serves the installed pages and answers
# /api/status; installing again over it replaces the program's folders; a
# silent uninstall removes every program file, the shortcuts and the entry,
# and keeps the user's token file under %LOCALAPPDATA%\Corvantis. The pages
# installed and zipped are those of src/quilmar/pages.txt, each served. The
# installer deletes only what it wrote: a typed folder holding someone else's
# bin folder is refused and left as it was; in an empty typed folder the
# uninstaller leaves the files others put beside the program.
# Usage: installer.sh <windows build folder> <scratch folder>; run by
# scripts/test-windows.sh, which sets up Wine and the display, and on the
# hosted Windows runner in Git Bash (windows_host.sh), with a build folder
# that holds the packages and CMakeCache.txt.
set -uo pipefail
source "$(dirname "$0")/windows_host.sh"
build=$1
scratch=$2
setup="$build/orvessa-windows-x64-setup.exe"
[ -f "$setup" ] || { echo "FAIL: $setup is missing"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
# The page files and their paths: src/quilmar/pages.txt.
pages_list="$(dirname "$0")/../../src/quilmar/pages.txt"
pages=$(sed -e 's/#.*//' "$pages_list" | awk 'NF {print $1}')
[ -n "$pages" ] || { echo "FAIL: no pages in $pages_list"; exit 1; }
passed=0
failed=0
check() {  # check <name> <command...>
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "  ok      $name"; else failed=$((failed + 1)); echo "  FAILED  $name"; fi
}

user="$user_profile"
local_data="$user/AppData/Local"
install_dir="$local_data/Programs/Orvessa"
start_menu="$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Orvessa翻译.lnk"
desktop="$(realpath -m "$user/Desktop")/Orvessa翻译.lnk"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvessa'
entry() {  # the uninstall entry as UTF-8 text, empty when there is none
  rm -f "$scratch/entry.reg"
  "${windows[@]}" reg export "$key" "$(windows_path "$scratch/entry.reg")" /y >/dev/null 2>&1 || return 0
  iconv -f UTF-16 -t UTF-8 "$scratch/entry.reg" | tr -d '\r'
}
lnk_target() {  # the start_local.exe path a shortcut names
  tr -d '\0' <"$1" | grep -ao 'Programs\\Orvessa\\bin\\start_local\.exe' | head -n 1
}

rm -rf "$install_dir"
rm -f "$start_menu" "$desktop"

# ---- install ----
timeout 300 "${windows[@]}" "$setup" /S >"$scratch/setup.out" 2>&1
check "silent install ends with status 0" test $? = 0
for file in bin/start_local.exe bin/quilmar_server.exe licenses/THIRD-PARTY-NOTICES.txt uninstall.exe; do
  check "installed $file" test -f "$install_dir/$file"
done
# Every page of the list, installed and in the zip, the same as its source.
zipped=$(cmake -E tar tf "$build/orvessa-windows-x64.zip" 2>/dev/null)
missing=""
for page in $pages; do
  cmp -s "$install_dir/share/orvessa/quilmar/$page" "$(dirname "$pages_list")/$page" || missing+=" installed:$page"
  grep -qx "orvessa-windows-x64/share/orvessa/quilmar/$page" <<<"$zipped" || missing+=" zip:$page"
done
check "the pages of pages.txt, installed and in the zip (${missing:-all $(echo $pages | wc -w)})" test -z "$missing"
check "no other file among the installed pages" \
  test "$(ls -A "$install_dir/share/orvessa/quilmar" | sort)" = "$(echo "$pages" | sort)"
check "the install record names what was installed" \
  grep -qx 'share\\orvessa\\quilmar\\index.html' "$install_dir/orvessa-installed-files.txt"
# The notices: every library linked in is named, and every file the list
# names is there, installed and in the zip.
notices="$install_dir/licenses/THIRD-PARTY-NOTICES.txt"
for library in OpenSSL PortAudio wxWidgets Boost MinGW-w64 winpthreads "GCC runtime"; do
  check "the notices name $library" grep -q "$library" "$notices"
done
named=$(grep -o '[A-Za-z0-9.-]*\.txt' "$notices" 2>/dev/null | sort -u)
missing=""
for file in $named; do
  [ -s "$install_dir/licenses/$file" ] || missing+=" installed:$file"
  grep -qx "orvessa-windows-x64/licenses/$file" <<<"$zipped" || missing+=" zip:$file"
done
check "the notice files, installed and in the zip (${missing:-all $(echo $named | wc -w)})" \
  test -z "$missing" -a -n "$named"
check "the Start-menu shortcut to start_local.exe" test -n "$(lnk_target "$start_menu" 2>/dev/null)"
check "the desktop shortcut" test -f "$desktop"
entry >"$scratch/entry.txt"
for value in '"DisplayName"="Orvessa翻译"' "\"DisplayVersion\"=\"$version\"" '"Publisher"="Orvessa"' \
             '"DisplayIcon"=".*\\\\Programs\\\\Orvessa\\\\bin\\\\start_local.exe,0"' \
             '"UninstallString"="\\".*\\\\Programs\\\\Orvessa\\\\uninstall.exe\\""' \
             '"QuietUninstallString"=".*uninstall.exe\\" /S"'; do
  check "uninstall entry $value" grep -q "^$value\$" "$scratch/entry.txt"
done
[ "$failed" = 0 ] || { echo "--- uninstall entry"; cat "$scratch/entry.txt"; }

# ---- the installed console entry ----
# A line only the installed copy of the page has: the page served is the
# installed one, found from the exe's folder.
echo '<!-- the installed copy -->' >>"$install_dir/share/orvessa/quilmar/index.html"
out="$scratch/installed.out"
(cd "$drive_c" && LOCAL_TRANSLATOR_NO_OPEN=1 LOCAL_TRANSLATOR_PORT=0 \
  exec timeout 120 "${windows[@]}" "$install_dir/bin/quilmar_server.exe" >"$out" 2>"$scratch/installed.err") &
server=$!
for _ in $(seq 300); do
  [ "$(wc -l <"$out")" -ge 2 ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
address=$(sed -n 2p "$out" | tr -d '\r')
port=$(echo "$address" | sed -n 's#^http://127\.0\.0\.1:\([0-9]*\)/\#.*#\1#p')
token=${address##*#}
check "the installed console entry prints its address" test -n "$port"
status=$(curl -s --noproxy '*' -m 10 -o "$scratch/status.json" -w '%{http_code}' \
  -H "X-Local-Token: $token" "http://127.0.0.1:$port/api/status")
check "GET /api/status answers 200" test "$status" = 200
check "with the status snapshot" grep -Eq '"running": ?false' "$scratch/status.json"
status=$(curl -s --noproxy '*' -m 10 -o "$scratch/index.html" -w '%{http_code}' "http://127.0.0.1:$port/")
check "the control page comes from the installed pages" grep -q 'the installed copy' "$scratch/index.html"
# Every page of the list at its path, as installed.
unserved=""
while read -r page path; do
  curl -s --noproxy '*' -m 10 -o "$scratch/served-page" "http://127.0.0.1:$port$path" &&
    cmp -s "$scratch/served-page" "$install_dir/share/orvessa/quilmar/$page" || unserved+=" $path"
done < <(sed -e 's/#.*//' "$pages_list" | awk 'NF')
check "every page of the list served from the installed pages (${unserved:-all})" test -z "$unserved"
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
token_file="$local_data/Corvantis/obs-identity.json"
check "the token file exists" test -f "$token_file"
token_sum=$(sha256sum <"$token_file" 2>/dev/null)

# ---- install over the installed copy ----
# A file an older version installed, and so recorded.
echo stale >"$install_dir/bin/left-by-an-older-version.dll"
printf 'bin\\left-by-an-older-version.dll\r\n' >>"$install_dir/orvessa-installed-files.txt"
timeout 300 "${windows[@]}" "$setup" /S >"$scratch/setup2.out" 2>&1
check "installing again ends with status 0" test $? = 0
check "an older version's file is gone" test ! -e "$install_dir/bin/left-by-an-older-version.dll"
check "the page is the new one again" test -z "$(grep -l 'the installed copy' "$install_dir/share/orvessa/quilmar/index.html")"
check "one uninstall entry, same version" grep -q "^\"DisplayVersion\"=\"$version\"\$" <(entry)

# ---- uninstall ----
# The uninstaller copies itself to the temporary folder and runs from there,
# so its first process ends at once: wait for what it does.
timeout 120 "${windows[@]}" "$install_dir/uninstall.exe" /S >"$scratch/uninstall.out" 2>&1
for _ in $(seq 600); do
  [ ! -e "$install_dir" ] && [ ! -e "$start_menu" ] && break
  sleep 0.1
done
for _ in $(seq 20); do [ -z "$(entry)" ] && break; sleep 0.5; done
check "the install folder is gone" test ! -e "$install_dir"
check "the Start-menu shortcut is gone" test ! -e "$start_menu"
check "the desktop shortcut is gone" test ! -e "$desktop"
check "the uninstall entry is gone" test -z "$(entry)"
check "the token file stays, unchanged" test "$(sha256sum <"$token_file" 2>/dev/null)" = "$token_sum"

# ---- typed folders: only what the installer wrote is deleted ----
# Typed into the folder page or given with /D=, a folder is taken as it is:
# C:\orvessa-lane-typed holds someone else's bin folder, as D:\ may.
typed="$drive_c/orvessa-lane-typed"
rm -rf "$typed"
mkdir -p "$typed/bin" "$typed/share"
echo "someone else's program" >"$typed/bin/theirs.exe"
echo "someone else's data" >"$typed/share/theirs.txt"
theirs_sum=$(cd "$typed" && find . -type f | sort | xargs sha256sum)
timeout 300 "${windows[@]}" "$setup" /S '/D=C:\orvessa-lane-typed' >"$scratch/setup-typed.out" 2>&1
check "a folder with someone else's files is refused (status $?)" test $? != 0
check "its files are as they were" test "$(cd "$typed" && find . -type f | sort | xargs sha256sum)" = "$theirs_sum"
check "nothing was installed into it" test ! -e "$typed/uninstall.exe" -a ! -e "$typed/orvessa-installed-files.txt"
check "no uninstall entry" test -z "$(entry)"

# An empty typed folder is taken; files others put into it later (beside the
# program, in its bin folder, in a folder of their own under share) stay when
# it is uninstalled, and so does the folder.
empty="$drive_c/orvessa-lane-empty"
rm -rf "$empty"
mkdir -p "$empty"
timeout 300 "${windows[@]}" "$setup" /S '/D=C:\orvessa-lane-empty' >"$scratch/setup-empty.out" 2>&1
check "an empty typed folder is taken" test $? = 0 -a -f "$empty/bin/start_local.exe"
timeout 300 "${windows[@]}" "$setup" /S '/D=C:\orvessa-lane-empty' >"$scratch/setup-empty2.out" 2>&1
check "and taken again as an earlier install" test $? = 0 -a -f "$empty/bin/start_local.exe"
echo "someone else's program" >"$empty/bin/theirs.exe"
mkdir -p "$empty/share/theirs"
echo "someone else's data" >"$empty/share/theirs/data.txt"
echo "notes" >"$empty/notes.txt"
timeout 120 "${windows[@]}" "$empty/uninstall.exe" /S >"$scratch/uninstall-empty.out" 2>&1
for _ in $(seq 600); do
  [ ! -e "$empty/uninstall.exe" ] && [ ! -e "$empty/share/orvessa" ] && break
  sleep 0.1
done
for _ in $(seq 20); do [ -z "$(entry)" ] && break; sleep 0.5; done
left=$(cd "$empty" && find . | LC_ALL=C sort | tr '\n' ' ')
check "uninstalled, only the others' files are left ($left)" \
  test "$left" = ". ./bin ./bin/theirs.exe ./notes.txt ./share ./share/theirs ./share/theirs/data.txt "
check "the uninstall entry is gone again" test -z "$(entry)"
rm -rf "$typed" "$empty"

echo "installer: $passed passed, $failed failed"
[ "$failed" = 0 ]
