// The platform room on Linux and macOS: what both systems do the same way.
#include "platform/platform.hpp"

#include "platform/family.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

// ---------------------------------------------------------------- browser

void open_browser(const std::string& url) {
    open_browser(url, nullptr);
}

void open_browser(const std::string& url, std::function<void(bool opened)> outcome) {
    const char* opener = family::browser_opener();
    std::vector<char*> argv{const_cast<char*>(opener), const_cast<char*>(url.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener's own chatter stays off our terminal.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The opener gets the signals back that this process blocks or ignores.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    if (posix_spawnp(&pid, opener, &actions, &attributes, argv.data(), environ) == 0) {
        // Reap it in the background so that no zombie stays behind.
        std::thread([pid, outcome = std::move(outcome)] {
            int status = 0;
            const bool reaped = ::waitpid(pid, &status, 0) == pid;
            if (outcome) outcome(reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }).detach();
    } else if (outcome) {
        outcome(false);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

// ---------------------------------------------------------------- failure notice

void show_failure(const std::string&, const std::string&) {}

bool copy_text(const std::string&) {
    return false;
}

// ---------------------------------------------------------------- interrupt

struct InterruptWatcher::State {
    sigset_t signals{};
    std::atomic<bool> interrupted{false};
};

InterruptWatcher::InterruptWatcher() : state_(std::make_shared<State>()) {
    sigemptyset(&state_->signals);
    sigaddset(&state_->signals, SIGINT);
    sigaddset(&state_->signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &state_->signals, nullptr);
    // A peer that went away shows as a write error, not as a signal.
    ::signal(SIGPIPE, SIG_IGN);
}

InterruptWatcher::~InterruptWatcher() = default;

void InterruptWatcher::watch(std::function<void()> on_interrupt) {
    std::thread([state = state_, callback = std::move(on_interrupt)] {
        name_this_thread("interrupt-watch");
        int received = 0;
        while (sigwait(&state->signals, &received) != 0) {
        }
        state->interrupted = true;
        callback();
    }).detach();
}

bool InterruptWatcher::interrupted() const {
    return state_->interrupted;
}

// ---------------------------------------------------------------- sockets

SocketWait wait_socket(SocketHandle socket, bool for_writing, std::chrono::milliseconds timeout) {
    using steady = std::chrono::steady_clock;
    const auto deadline = steady::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) return SocketWait::timed_out;
        pollfd watch{socket, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(&watch, 1, left > 60'000 ? 60'000 : static_cast<int>(left));
        if (ready > 0) return SocketWait::ready;
        if (ready < 0 && errno != EINTR) return SocketWait::failed;
    }
}

std::error_code reuse_address(SocketHandle listening) {
    const int on = 1;
    if (::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return std::error_code(errno, std::generic_category());
    return {};
}

// ---------------------------------------------------------------- console

Utf8Console::Utf8Console() = default;
void Utf8Console::restore() {}

const std::error_category& system_error_category() {
    return std::system_category();
}

// ---------------------------------------------------------------- time

std::tm utc_time(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    return utc;
}

// ---------------------------------------------------------------- files

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return path.string();
}

std::optional<std::string> env_utf8(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

NewFile write_new_file(const std::filesystem::path& path, std::string_view content, FileAccess access) {
    NewFile result;
    const mode_t mode = access == FileAccess::owner_only ? 0600 : 0644;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        result.error = std::error_code(errno, std::generic_category());
        return result;
    }
    result.created = true;
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t put = ::write(fd, content.data() + written, content.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            result.error = std::error_code(put < 0 ? errno : EIO, std::generic_category());
            ::close(fd);
            return result;
        }
        written += static_cast<std::size_t>(put);
    }
    if (::close(fd) != 0) result.error = std::error_code(errno, std::generic_category());
    return result;
}

}  // namespace platform
