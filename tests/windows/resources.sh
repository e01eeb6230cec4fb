#!/usr/bin/env bash
# The resources of both Windows programs, read back from the built exes with
# icoutils' wrestool and printed as a table: the icon (every size the shell
# asks for), the application manifest (per-monitor DPI awareness v2, Common
# Controls 6, Windows 10/11, no elevation) and the version information.
# Usage: resources.sh <windows build folder> <scratch folder>
set -uo pipefail
build=$1
scratch=$2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
failed=0
row() {  # row <exe> <what> <expected> <found>
  local verdict=ok
  [ "$3" = "$4" ] || { verdict=FAILED; failed=$((failed + 1)); }
  printf '  %-7s %-19s %-22s %-40s %s\n' "$verdict" "$1" "$2" "$3" "$4"
}
# A value of the version information: VS_VERSIONINFO is UTF-16 with
# NUL-terminated keys and values; read as UTF-8 text with one line per NUL
# run, each value is the first text line after the line ending in its key.
version_value() {  # version_value <version resource as text> <key>
  awk -v key="$2" 'found && NF { print; exit } index($0, key) && substr($0, length($0) - length(key) + 1) == key { found = 1 }' "$1"
}
manifest_has() {  # manifest_has <manifest> <extended regex> -> yes/no
  grep -Eq "$2" "$1" && echo yes || echo no
}

printf '  %-7s %-19s %-22s %-40s %s\n' "" "program" "resource" "expected" "found"
for exe in start_local quilmar_server; do
  case $exe in
    start_local) file="$build/src/start_local/start_local.exe"; description="Orvessa翻译" ;;
    quilmar_server) file="$build/src/quilmar/server/quilmar_server.exe"; description="Orvessa翻译 控制台服务" ;;
  esac
  [ -f "$file" ] || { echo "FAIL: $file is missing"; exit 1; }

  wrestool -x --type=group_icon --name=APPICON -o "$scratch/$exe.ico" "$file" 2>/dev/null
  sizes=$(icotool -l "$scratch/$exe.ico" 2>/dev/null | sed -n 's/.*--width=\([0-9]*\).*/\1/p' | sort -n | tr '\n' ' ')
  row "$exe.exe" "icon sizes" "16 20 24 32 40 48 64 256 " "$sizes"

  manifest="$scratch/$exe.manifest"
  wrestool -x --raw --type=24 --name=1 "$file" >"$manifest" 2>/dev/null
  row "$exe.exe" "manifest" "yes" "$([ -s "$manifest" ] && echo yes || echo no)"
  row "$exe.exe" "DPI awareness" "yes" "$(manifest_has "$manifest" '<dpiAwareness[^>]*>PerMonitorV2')"
  row "$exe.exe" "Common Controls 6" "yes" \
    "$(manifest_has "$manifest" 'name="Microsoft.Windows.Common-Controls" version="6\.0\.0\.0"')"
  row "$exe.exe" "Windows 10/11" "yes" "$(manifest_has "$manifest" 'supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"')"
  row "$exe.exe" "runs as the user" "yes" "$(manifest_has "$manifest" 'requestedExecutionLevel level="asInvoker"')"

  text="$scratch/$exe.version.txt"
  wrestool -x --raw --type=16 "$file" 2>/dev/null | iconv -f UTF-16LE -t UTF-8 -c | tr -s '\0' '\n' >"$text"
  row "$exe.exe" "ProductName" "Orvessa翻译" "$(version_value "$text" ProductName)"
  row "$exe.exe" "ProductVersion" "$version" "$(version_value "$text" ProductVersion)"
  row "$exe.exe" "FileVersion" "$version" "$(version_value "$text" FileVersion)"
  row "$exe.exe" "FileDescription" "$description" "$(version_value "$text" FileDescription)"
  row "$exe.exe" "CompanyName" "Orvessa" "$(version_value "$text" CompanyName)"
  row "$exe.exe" "OriginalFilename" "$exe.exe" "$(version_value "$text" OriginalFilename)"
done
echo "resources: $failed failed"
[ "$failed" = 0 ]
