#!/usr/bin/env bash
# Builds the Windows programs (x86_64, MinGW-w64, static) into build-windows/
# and the users' packages beside them:
#   scripts/build-windows.sh
#   -> build-windows/orvessa-windows-x64-setup.exe  (the per-user installer)
#      build-windows/orvessa-windows-x64.zip        (portable)
# The third-party libraries come from scripts/windows-deps.sh (its cache, or
# built once). ORVESSA_WINDOWS_BUILD names another build folder. With
# ORVESSA_SIGN_PFX and ORVESSA_SIGN_PASSWORD_FILE set, the programs, the
# uninstaller and the installer are signed (scripts/sign-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ORVESSA_WINDOWS_BUILD:-build-windows}"
prefix="$(scripts/windows-deps.sh | tail -n 1)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DORVESSA_WINDOWS_DEPS_PREFIX="$prefix" -DORVESSA_BUILD_BENCH=ON >&2
cmake --build "$build" -j "${ORVESSA_WINDOWS_JOBS:-2}" >&2
cmake --build "$build" --target windows_packages >&2
echo "$build/orvessa-windows-x64-setup.exe"
echo "$build/orvessa-windows-x64.zip"
