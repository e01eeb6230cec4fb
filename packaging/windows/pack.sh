#!/usr/bin/env bash
# Packs the Windows programs of a build folder for users:
#   pack.sh <windows build folder> <output folder>
# writes <output>/orvessa-windows-x64.zip (portable: unpack anywhere) and
# <output>/orvessa-windows-x64-setup.exe (the per-user installer), both from
# the installed layout (bin\, share\orvessa\quilmar\, licenses\). Run by the
# build's windows_packages target (scripts/build-windows.sh).
# ORVESSA_VERSION     the program's version (the CMake project version)
# ORVESSA_SIGN_PFX, ORVESSA_SIGN_PASSWORD_FILE
#                     when set, the programs, the uninstaller and the
#                     installer are signed with scripts/sign-windows.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$(realpath "$1")"
out="$(realpath -m "$2")"
version="${ORVESSA_VERSION:?ORVESSA_VERSION is the program version}"
sign=()
if [ -n "${ORVESSA_SIGN_PFX:-}" ]; then
  sign=(bash "$repo/scripts/sign-windows.sh")
fi

mkdir -p "$out"
stage_root="$out/package-stage"
stage="$stage_root/orvessa-windows-x64"
rm -rf "$stage_root"
cmake --install "$build" --prefix "$stage" --strip >/dev/null
[ ${#sign[@]} = 0 ] || "${sign[@]}" "$stage"/bin/*.exe

# The page folder holds the pages of src/quilmar/pages.txt, all and only
# those (the programs refuse to start without one of them).
listed=$(sed -e 's/#.*//' "$repo/src/quilmar/pages.txt" | awk 'NF {print $1}' | sort)
staged=$(cd "$stage/share/orvessa/quilmar" 2>/dev/null && ls -A | sort)
if [ -z "$listed" ] || [ "$listed" != "$staged" ]; then
  echo "pack.sh: the installed pages are not those of src/quilmar/pages.txt:" >&2
  diff <(echo "$listed") <(echo "$staged") >&2
  exit 1
fi

zip="$out/orvessa-windows-x64.zip"
rm -f "$zip"
(cd "$stage_root" && cmake -E tar cf "$zip" --format=zip orvessa-windows-x64)

setup="$out/orvessa-windows-x64-setup.exe"
rm -f "$setup"
# What the installer writes, file by file: it installs these, records them in
# the install folder (an upgrade removes what an older version recorded) and
# its uninstaller deletes exactly these, never a folder with what else it
# holds. installer-files.nsh has both lists as NSIS commands.
files=$(cd "$stage" && find . -type f | sed 's#^\./##' | LC_ALL=C sort)
folders=$(cd "$stage" && find . -mindepth 1 -type d | sed 's#^\./##' | LC_ALL=C sort -r)  # inner ones first
if grep -q '[^A-Za-z0-9._/+-]' <<<"$files$folders"; then
  echo "pack.sh: a staged file name outside [A-Za-z0-9._+-] (the install record is ASCII):" >&2
  grep '[^A-Za-z0-9._/+-]' <<<"$files$folders" >&2
  exit 1
fi
record="$stage_root/orvessa-installed-files.txt"
nsh="$stage_root/installer-files.nsh"
{
  echo "# Orvessa installed files 1"
  tr / '\\' <<<"$files"
  echo "uninstall.exe"
  sed 's#$#/#' <<<"$folders" | tr / '\\'
} >"$record"
{
  echo "; Made by pack.sh from the installed layout."
  echo '!macro INSTALL_FILES'
  last=""
  while IFS= read -r file; do
    dir=$(dirname "$file")
    if [ "$dir" != "$last" ]; then
      if [ "$dir" = . ]; then echo '  SetOutPath "$INSTDIR"'; else echo "  SetOutPath \"\$INSTDIR\\$(tr / '\\' <<<"$dir")\""; fi
      last=$dir
    fi
    echo "  File \"$stage/$file\""
  done <<<"$files"
  echo '  SetOutPath "$INSTDIR"'
  echo "  File \"$record\""
  echo '!macroend'
  echo '!macro UNINSTALL_FILES'
  while IFS= read -r file; do echo "  Delete \"\$INSTDIR\\$(tr / '\\' <<<"$file")\""; done <<<"$files"
  echo '  Delete "$INSTDIR\orvessa-installed-files.txt"'
  while IFS= read -r dir; do echo "  RMDir \"\$INSTDIR\\$(tr / '\\' <<<"$dir")\""; done <<<"$folders"
  echo '!macroend'
} >"$nsh"

defines=(-DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup" -DFILES="$nsh"
         -DICON="$build/packaging/windows/orvessa.ico")
# %1 is the uninstaller that NSIS has just written.
[ ${#sign[@]} = 0 ] || defines+=(-DSIGN="bash \"$repo/scripts/sign-windows.sh\" \"%1\"")
makensis -INPUTCHARSET UTF8 -V2 "${defines[@]}" "$here/installer.nsi" >&2
[ ${#sign[@]} = 0 ] || "${sign[@]}" "$setup"
rm -rf "$stage_root"
echo "$zip"
echo "$setup"
