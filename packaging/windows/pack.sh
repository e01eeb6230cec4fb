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

zip="$out/orvessa-windows-x64.zip"
rm -f "$zip"
(cd "$stage_root" && cmake -E tar cf "$zip" --format=zip orvessa-windows-x64)

setup="$out/orvessa-windows-x64-setup.exe"
rm -f "$setup"
defines=(-DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup"
         -DICON="$build/packaging/windows/orvessa.ico")
# %1 is the uninstaller that NSIS has just written.
[ ${#sign[@]} = 0 ] || defines+=(-DSIGN="bash \"$repo/scripts/sign-windows.sh\" \"%1\"")
makensis -INPUTCHARSET UTF8 -V2 "${defines[@]}" "$here/installer.nsi" >&2
[ ${#sign[@]} = 0 ] || "${sign[@]}" "$setup"
rm -rf "$stage_root"
echo "$zip"
echo "$setup"
