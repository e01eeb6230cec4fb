// The platform room: everything that differs between Linux, macOS and
// Windows, behind plain functions. Naming the current thread, opening the
// default browser, waiting for the user's interrupt, waiting on a socket with
// a deadline, the bytes a socket still holds for its peer, secure random
// bytes, UTC calendar time, the running program's directory, exclusive
// creation of a file, quieting standard error, UTF-8 paths and
// environment values (Windows keeps both in UTF-16: they go through the wide
// API there), the microphone permission and keeping a busy process from
// being throttled (both matter on macOS only). One implementation file per
// system family: posix.cpp (Linux and macOS), linux.cpp and apple.cpp (their
// few differences; apple_media.mm for what only Objective-C reaches),
// windows.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <system_error>

namespace platform {

// ---------------------------------------------------------------- threads

// Names the calling thread, as debuggers and process lists show it. Linux
// keeps 15 bytes: the full name is tried first, then its first 15 bytes;
// macOS keeps 63.
// Windows names it only where SetThreadDescription exists.
void name_this_thread(const std::string& name);
// The calling thread's name as the system keeps it; empty where it cannot be read.
std::string this_thread_name();

// ---------------------------------------------------------------- microphone

enum class MicrophoneAccess { granted, denied, unanswered };

// Whether the user lets this program record from the microphone. macOS asks
// the user the first time, in a dialog of its own, and waits up to `wait` for
// the answer (unanswered after that); a denial, or a restriction set by an
// administrator, holds until the user changes it in the system settings.
// Linux and Windows: always granted (Windows' privacy switch makes the
// stream deliver silence or fail to open, which the capture reports).
MicrophoneAccess microphone_access(std::chrono::seconds wait);

// ---------------------------------------------------------------- busy work

// While it lives, the system must not throttle this process or let the
// computer sleep when idle: macOS's App Nap slows the timers and the threads
// of a program whose windows are hidden, which would break a live
// translation. Elsewhere it does nothing.
class BusyActivity {
public:
    explicit BusyActivity(const char* reason);
    ~BusyActivity();
    BusyActivity(const BusyActivity&) = delete;
    BusyActivity& operator=(const BusyActivity&) = delete;

private:
    [[maybe_unused]] void* token_ = nullptr;  // macOS: the activity, held until the end
};

// ---------------------------------------------------------------- browser

// Opens `url` in the user's default browser, without a shell. The outcome is
// ignored: a browser that does not open is no failure. The launch is handed
// over before this returns, so the caller may end the process right after
// (Windows: ShellExecuteEx with SEE_MASK_NOASYNC; elsewhere the opener is a
// process of its own).
void open_browser(const std::string& url);
// The same, and `outcome` is told, on some thread, whether the browser took
// the address: on Windows whether the shell's launch succeeded, elsewhere
// whether the opener ran and ended with status 0. For saying so, never for
// deciding anything.
void open_browser(const std::string& url, std::function<void(bool opened)> outcome);

// ---------------------------------------------------------------- failure notice

// Shows `text` (UTF-8) in a modal message box with an error icon and the
// title `title`, and returns once the user has closed it. Only Windows needs
// it: the desktop entry is a program without a console there, so what it
// writes to standard error reaches nobody. Elsewhere it does nothing: there
// such failures are told on standard error only.
void show_failure(const std::string& title, const std::string& text);

// ---------------------------------------------------------------- clipboard

// Puts `text` (UTF-8) on the system clipboard as plain text; false when the
// clipboard refused it. Only Windows has it here, where the desktop window's
// toolkit is built without a clipboard; elsewhere it returns false and the
// toolkit's own clipboard serves.
bool copy_text(const std::string& text);

// ---------------------------------------------------------------- interrupt

// The user's interrupt: SIGINT and SIGTERM on Linux and macOS; Ctrl-C,
// Ctrl-Break and the closing of the console on Windows. Create it at the top
// of main, before any other thread starts: on POSIX every thread inherits the
// blocked signals, so that only the watcher receives them (and SIGPIPE is
// ignored from then on). An interrupt that comes before watch() waits for it.
class InterruptWatcher {
public:
    InterruptWatcher();
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

    // Calls `on_interrupt` once, on a thread of its own, when the user
    // interrupts. Call it at most once.
    void watch(std::function<void()> on_interrupt);
    bool interrupted() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------- sockets

// A socket as the system names it (Asio's native_handle()).
#if defined(_WIN32)
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

// Lets a listening socket, before it is bound, take a port that closed
// connections still hold (TIME_WAIT), without letting any other socket share
// it: SO_REUSEADDR on Linux and macOS; on Windows, where SO_REUSEADDR would
// let another program bind the same port, SO_EXCLUSIVEADDRUSE instead.
std::error_code reuse_address(SocketHandle listening);

// Asks the system to hand a listening socket's connections to accept only
// once their first bytes have arrived (Linux: TCP_DEFER_ACCEPT), which spares
// the serving thread a wait for the request; a connection that sends nothing
// is still handed over, after a few seconds. Elsewhere nothing to do.
void accept_when_data_arrives(SocketHandle listening);

enum class SocketWait { ready, timed_out, failed };

// Waits until the socket can be read (`for_writing` false) or written, or
// `timeout` has passed. "Ready" includes an error or end that the next read
// or write reports.
SocketWait wait_socket(SocketHandle socket, bool for_writing, std::chrono::milliseconds timeout);

// The bytes a connected TCP socket has taken from the program that the peer
// has not acknowledged yet: those sent and unacknowledged and those not sent
// at all. A peer that stops reading closes its receive window, so this grows
// by whatever the program goes on writing. Linux: SIOCOUTQ; macOS:
// SO_NWRITE. Nothing where the system does not tell, or on failure: Winsock
// has no such query (SIO_TCP_INFO counts only the bytes in flight, which
// stay near zero while the peer's window is closed, and the ideal send
// backlog query tells what should be queued, not what is). There a send
// buffer sized to the ideal send backlog fills within seconds and the next
// write stays pending, which the caller's own write bound sees.
std::optional<std::size_t> unacknowledged_send_bytes(SocketHandle socket);

// ---------------------------------------------------------------- randomness

// Fills `data` from the system's cryptographically secure random source.
// Throws std::system_error when the source fails.
void secure_random(unsigned char* data, std::size_t size);

// ---------------------------------------------------------------- console

// Lets standard output and error carry UTF-8 text to the console for as
// long as it lives: Windows consoles use a legacy code page until told
// otherwise, and the console's other programs expect it back afterwards.
// Elsewhere nothing to do.
class Utf8Console {
public:
    Utf8Console();  // output and input code pages to UTF-8
    ~Utf8Console() { restore(); }
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;
    // Puts back the code pages found at construction, once (an entry calls
    // it before std::_Exit, which runs no destructors).
    void restore();

private:
    unsigned output_ = 0;  // 0: nothing to put back
    unsigned input_ = 0;
};

// The category of the system's own error numbers (GetLastError and WSA codes
// on Windows, errno elsewhere), with texts in UTF-8: the standard library's
// Windows texts come in the ANSI code page (936 on a Chinese Windows).
const std::error_category& system_error_category();

// ---------------------------------------------------------------- time

// `when` as a UTC calendar time.
std::tm utc_time(std::time_t when);

// ---------------------------------------------------------------- files

// The directory of the running executable; empty when the system does not tell.
std::filesystem::path executable_dir();

// A path from UTF-8 text, and back. On Windows the path is kept in UTF-16,
// so a user name with Chinese characters survives; elsewhere the bytes are kept.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The value of an environment variable as UTF-8 when it is set (possibly
// empty); nothing when it is not set.
std::optional<std::string> env_utf8(const char* name);

// Who may read a new file: the owner only (0600), or everyone (0644, the
// usual output file). Windows has no such bits: there an owner-only file is
// created with an access list that lets only the current user in
// (platform/windows_security.hpp), and any other file takes the access its
// folder hands down.
enum class FileAccess { owner_only, everyone };

struct NewFile {
    bool created = false;    // this call created the file (its content may be incomplete on error)
    std::error_code error;   // std::errc::file_exists when anything had that name
};

// Creates `path` exclusively for writing only, writes `content` and closes
// it. Exclusive: the creation fails when anything, a dangling symbolic link
// included, already has that name; nothing is ever overwritten.
NewFile write_new_file(const std::filesystem::path& path, std::string_view content, FileAccess access);

}  // namespace platform
