// The steps of the desktop entry that do not need the window toolkit.
#pragma once

#include "quilmar/server/local_server.hpp"
#include "quilmar/server/process.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace start_local {

// The server on 127.0.0.1:port, or nothing when the operating system refuses it.
std::unique_ptr<quilmar::server::LocalServer> open_server(quilmar::Process& process, unsigned short port);

// Runs the network self-test with the configuration at `config_path`; the
// result file is written while `result_gate` is held.
bool run_self_test(const std::string& config_path, std::mutex& result_gate);

// The quit action: stops a running translation at once, stops the accept
// loop and waits for it, then closes the listening socket.
void quit_action(quilmar::Process& process, quilmar::server::LocalServer& server);

// The quit action as every way to quit reaches it (the window, the
// application's own exit, the end of the user's session): its steps run once,
// whichever way comes first, from whichever thread.
class QuitOnce {
public:
    explicit QuitOnce(std::function<void()> steps) : steps_(std::move(steps)) {}
    void run() {
        std::call_once(done_, steps_);
    }

private:
    std::function<void()> steps_;
    std::once_flag done_;
};

}  // namespace start_local
