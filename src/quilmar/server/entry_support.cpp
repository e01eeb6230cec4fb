#include "quilmar/server/entry_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace quilmar {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

bool env_flag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "1";
}

unsigned short read_port(const char* fallback) {
    const char* raw = std::getenv("LOCAL_TRANSLATOR_PORT");
    std::string_view text = raw ? raw : fallback;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) throw std::invalid_argument("LOCAL_TRANSLATOR_PORT is not a decimal integer");
    const auto significant = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    if (significant.size() > 5 || (negative && !significant.empty()) ||
        (!significant.empty() && std::stoul(std::string(significant)) > 65535)) {
        throw std::invalid_argument("LOCAL_TRANSLATOR_PORT is not a TCP port number (0 to 65535)");
    }
    return significant.empty() ? 0 : static_cast<unsigned short>(std::stoul(std::string(significant)));
}

std::string control_address(unsigned short port, const std::string& token) {
    return "http://127.0.0.1:" + std::to_string(port) + "/#" + token;
}

void open_browser(const std::string& url) {
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    std::vector<char*> argv{const_cast<char*>(opener), const_cast<char*>(url.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener's own chatter stays off our terminal.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    if (posix_spawnp(&pid, opener, &actions, &attributes, argv.data(), environ) == 0) {
        // Reap it in the background so that no zombie stays behind.
        std::thread([pid] {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }).detach();
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

struct InterruptWatcher::State {
    sigset_t signals{};
    std::atomic<bool> interrupted{false};
};

InterruptWatcher::InterruptWatcher() : state_(std::make_shared<State>()) {
    sigemptyset(&state_->signals);
    sigaddset(&state_->signals, SIGINT);
    sigaddset(&state_->signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &state_->signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

InterruptWatcher::~InterruptWatcher() = default;

void InterruptWatcher::watch(std::function<void()> on_interrupt) {
    std::thread([state = state_, callback = std::move(on_interrupt)] {
        int received = 0;
        if (sigwait(&state->signals, &received) == 0) {
            state->interrupted = true;
            callback();
        }
    }).detach();
}

bool InterruptWatcher::interrupted() const {
    return state_->interrupted;
}

}  // namespace quilmar
