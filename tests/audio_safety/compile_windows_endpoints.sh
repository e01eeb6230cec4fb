#!/bin/sh
# Compiles the Windows endpoint listing with the MinGW-w64 cross compiler, as
# a check that it builds against Windows Core Audio. Exits 77 (skipped) when
# the cross compiler is not installed.
# Usage: compile_windows_endpoints.sh <source root>
set -eu
compiler=x86_64-w64-mingw32-g++
if ! command -v "$compiler" >/dev/null 2>&1; then
    echo "$compiler not installed" >&2
    exit 77
fi
exec "$compiler" -std=c++20 -Wall -Wextra -Werror -I "$1/src" \
    -c "$1/src/audio_safety/windows_endpoints.cpp" -o /dev/null
