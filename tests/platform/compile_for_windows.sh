#!/bin/sh
# Builds the platform room for Windows with the MinGW-w64 cross compiler and
# links it into a small program that calls every function (so that the
# libraries it needs are known), then compiles the units that use it for
# syntax. Exits 77 (skipped) when the cross compiler is not installed.
# Usage: compile_for_windows.sh <source root>
set -eu
root=$1
compiler=x86_64-w64-mingw32-g++-posix  # std::thread needs the POSIX thread model
if ! command -v "$compiler" >/dev/null 2>&1; then
    echo "MinGW-w64 C++ compiler (POSIX threads) not installed" >&2
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags="-std=c++20 -Wall -Wextra -Werror -I $root/src"
cat >"$work/every_function.cpp" <<'PROGRAM'
#include "platform/platform.hpp"
int main() {
    platform::name_this_thread("platform-check");
    const bool named = !platform::this_thread_name().empty();
    platform::InterruptWatcher interrupts;
    const auto when = platform::utc_time(0);
    const auto dir = platform::executable_dir();
    const auto path = platform::path_from_utf8("\xe7\x94\xa8\xe6\x88\xb7");
    const auto text = platform::path_to_utf8(path);
    const auto value = platform::env_utf8("PATH");
    const auto wait = platform::wait_socket(0, false, std::chrono::milliseconds(0));
    platform::Utf8Console console;
    console.restore();
    const auto reuse = platform::reuse_address(0);
    unsigned char bytes[4];
    platform::secure_random(bytes, sizeof bytes);
    const auto file = platform::write_new_file(dir / "never", "", platform::FileAccess::owner_only);
    if (false) platform::open_browser("http://127.0.0.1/");
    if (false) platform::show_failure("\xe6\xa0\x87\xe9\xa2\x98", "\xe6\x96\x87\xe5\xad\x97");
    const platform::BusyActivity busy("platform check");
    const bool may_record = platform::microphone_access(std::chrono::seconds(1)) == platform::MicrophoneAccess::granted;
    return may_record && named && interrupts.interrupted() && when.tm_year == 70 && text.empty() && value &&
           wait == platform::SocketWait::ready && file.created && !reuse;
}
PROGRAM
"$compiler" $flags "$work/every_function.cpp" "$root/src/platform/windows.cpp" -static \
    -lws2_32 -lshell32 -lole32 -luser32 -ladvapi32 -lbcrypt -o "$work/every_function.exe"

# The host's Boost headers, without the rest of the host's include tree.
if [ -d /usr/include/boost ]; then
    mkdir "$work/boost_only"
    ln -s /usr/include/boost "$work/boost_only/boost"
    asio="-DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED"
    for unit in local_identity/local_identity quilmar/server/entry_support quilmar/server/reply \
                quilmar/server/local_server quilmar/server/main quilmar/broadcast/obs_routes \
                gateway_client/remote_session quilmar/engine/translation_run \
                network_self_test/network_self_test start_local/running_instance; do
        "$compiler" $flags $asio -isystem "$work/boost_only" -fsyntax-only "$root/src/$unit.cpp"
    done
fi
