#!/bin/sh
# Compiles the guard library for Windows with the MinGW-w64 cross compiler:
# the Core Audio endpoint listing as an object, and the other units (which
# need Boost headers) for syntax. Exits 77 (skipped) when the cross compiler
# is not installed.
# Usage: compile_for_windows.sh <source root>
set -eu
root=$1
if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
    compiler=x86_64-w64-mingw32-g++-posix  # std::mutex needs the POSIX thread model
elif command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
    compiler=x86_64-w64-mingw32-g++
else
    echo "MinGW-w64 C++ compiler not installed" >&2
    exit 77
fi
flags="-std=c++20 -Wall -Wextra -Werror -I $root/src"
"$compiler" $flags -c "$root/src/audio_safety/windows_endpoints.cpp" -o /dev/null

# The host's Boost headers, without the rest of the host's include tree.
if [ -d /usr/include/boost ] && [ "$compiler" = x86_64-w64-mingw32-g++-posix ]; then
    boost_only=$(mktemp -d)
    trap 'rm -rf "$boost_only"' EXIT
    ln -s /usr/include/boost "$boost_only/boost"
    for unit in output_safety endpoint_output_safety create_safety mac_output_safety core_audio_library; do
        "$compiler" $flags -isystem "$boost_only" -fsyntax-only "$root/src/audio_safety/$unit.cpp"
    done
fi
