// What both entries share: the environment flags, the port setting, the
// control address, the browser launch and the user's interrupt.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quilmar {

// The value of an environment variable when it is set and not empty.
std::optional<std::string> env_value(const char* name);
// True only when the variable is exactly "1".
bool env_flag(const char* name);

// LOCAL_TRANSLATOR_PORT read as a decimal integer (surrounding white space
// ignored), `fallback` when absent. Throws std::invalid_argument for a value
// that is empty, not a decimal integer, or not a TCP port number.
unsigned short read_port(const char* fallback);

// "http://127.0.0.1:" + port + "/#" + token
std::string control_address(unsigned short port, const std::string& token);

// Opens a URL in the default browser; the outcome is ignored.
void open_browser(const std::string& url);

// Turns SIGINT and SIGTERM into a call of `on_interrupt` on a thread of its
// own. Must be created before any other thread starts so that every thread
// inherits the blocked signal mask.
class InterruptWatcher {
public:
    InterruptWatcher();
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

    // Starts watching; the callback runs at most once.
    void watch(std::function<void()> on_interrupt);
    bool interrupted() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quilmar
