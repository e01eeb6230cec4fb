# Sourced by the Windows test scripts that run both under Wine (the lane,
# scripts/test-windows.sh, which sets WINEPREFIX) and on Windows itself in
# Git Bash (the hosted Windows runner, .github/workflows/windows.yml):
#   windows       the command prefix that runs a Windows program: (wine) or ()
#   drive_c       drive C: as a path of this shell
#   user_profile  the user's profile folder (C:\Users\<name>) as a path of this shell
#   windows_path  <path of this shell> -> the same path as Windows writes it
if [ -n "${WINEPREFIX:-}" ]; then
  windows=(wine)
  drive_c="$WINEPREFIX/drive_c"
  user_profile="$drive_c/users/$(id -un)"
  windows_path() { echo "Z:$(realpath -m "$1" | tr / '\\')"; }
else
  windows=()
  drive_c=/c
  user_profile="$(cygpath -u "$USERPROFILE")"
  windows_path() { cygpath -w "$1"; }
  # Git Bash would turn arguments such as /S and /D=C:\x into paths.
  export MSYS_NO_PATHCONV=1 MSYS2_ARG_CONV_EXCL='*'
fi
