// A real OBS Studio for tests: Debian's obs-studio under an X server of its
// own (Xvfb), with a fresh settings folder (XDG_CONFIG_HOME) whose global.ini
// skips the first-run wizard, turns the preview off and turns the WebSocket
// server on at a free port with a password. Started with --multi (another OBS
// on the machine does not stop it at a modal window) and with http_proxy and
// https_proxy pointing at a dead port, so its service-list fetch reaches
// nothing. Sound goes to the PulseAudio daemon whose environment is given.
// Stopped with StopRecord and StopStream over its WebSocket, then SIGTERM.
#pragma once

#include "child_process.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_obs {

struct ObsOptions {
    std::string password = "orvessa-test-password";
    bool auth_required = true;
    // Client environment of the PulseAudio daemon OBS plays to and records from.
    std::vector<std::pair<std::string, std::string>> pulse_environment;
};

class ObsStudio {
public:
    // Prepares the display and the settings folder; OBS itself starts with start().
    explicit ObsStudio(ObsOptions options = {});
    ~ObsStudio();
    ObsStudio(const ObsStudio&) = delete;
    ObsStudio& operator=(const ObsStudio&) = delete;

    // Whether this machine has OBS and Xvfb.
    static bool available();

    // Starts OBS and waits until its WebSocket server accepts connections;
    // throws std::runtime_error after 30 seconds.
    void start();
    // StopRecord and StopStream over the WebSocket, then SIGTERM; SIGKILL
    // when it has not ended within 10 seconds.
    void stop();
    bool running();

    unsigned port() const { return port_; }
    const std::string& password() const { return options_.password; }
    // What the program under test takes as XDG_CONFIG_HOME to find OBS's settings.
    std::string config_home() const { return home_->path() + "/config"; }
    std::string display() const { return display_; }
    std::string log() const;

private:
    ObsOptions options_;
    std::unique_ptr<test_support::TempDir> home_;
    std::unique_ptr<test_support::ChildProcess> xvfb_;
    std::unique_ptr<test_support::ChildProcess> obs_;
    std::string display_;
    unsigned port_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on just now.
unsigned free_port();

}  // namespace test_obs
