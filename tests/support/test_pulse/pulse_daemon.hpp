// A private PulseAudio daemon for tests and benchmarks: started as a child
// of the test process in its own runtime directory, with null sinks that a
// test mutes, adds and removes through pactl, and with virtual microphones
// (pipe sources) fed in real time by a paced writer. The daemon can be
// killed, frozen and restarted to provoke failures. Clients reach it through
// `environment()` (XDG_RUNTIME_DIR, PULSE_SERVER, PULSE_COOKIE); the ALSA
// "pulse"/"default" devices find it through the same variables.
//
// Construct it on a thread that lives as long as the daemon should (the
// test's main thread): the daemon is killed when that thread ends, so that a
// crashed test leaves no daemon behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_pulse {

// What a virtual microphone sends once its PCM has been sent.
enum class AfterEnd { loop, silence };

class PulseDaemon {
public:
    // Starts a daemon with one null sink per name (unmuted). Throws
    // std::runtime_error when the daemon is not serving within 10 seconds.
    explicit PulseDaemon(std::vector<std::string> sink_names);
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // Variables a client process needs, and the same set in this process
    // (call before any thread of the test uses libpulse).
    std::vector<std::pair<std::string, std::string>> environment() const;
    void export_environment() const;
    const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
    std::filesystem::path socket_path() const;

    // Lifecycle. `start` brings a stopped daemon back with the current sinks
    // (all unmuted again) and pipe sources; `kill` ends it with SIGKILL;
    // `freeze`/`thaw` stop and continue it (SIGSTOP/SIGCONT).
    void start();
    void kill();
    void freeze();
    void thaw();
    bool running() const { return pid_ > 0; }

    // Runs pactl against the daemon; throws when it fails or takes more
    // than 10 seconds. Returns its standard output.
    std::string pactl(const std::vector<std::string>& arguments) const;

    // Records `source` with parec (16 kHz mono s16le) for `duration` and
    // returns what arrived.
    std::string record(const std::string& source, std::chrono::milliseconds duration) const;

    void set_sink_mute(const std::string& sink, bool muted) const;
    void set_all_sinks_mute(bool muted) const;
    void add_sink(const std::string& name);
    void remove_sink(const std::string& name);
    const std::vector<std::string>& sinks() const { return sinks_; }

    // A 16 kHz mono s16le source named `name`, fed 3200 bytes every 100 ms
    // from `pcm` (little-endian samples), looped or followed by silence.
    void add_pipe_source(const std::string& name, std::vector<std::uint8_t> pcm,
                         AfterEnd after_end = AfterEnd::loop);
    void remove_pipe_source(const std::string& name);
    void set_default_source(const std::string& name) const;

private:
    class PacedWriter;

    struct Finished {
        std::optional<int> status;  // wait status; nothing when it was ended at the limit
        std::string output;
        std::string errors;
    };
    // Runs a client program with the daemon's environment for at most
    // `limit`, ending it then.
    Finished run_client(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const;

    void wait_until_serving();
    void unload_module_with(const std::string& module, const std::string& argument);
    std::string pipe_source_arguments(const std::string& name) const;

    std::filesystem::path runtime_dir_;
    pid_t pid_ = -1;
    std::vector<std::string> sinks_;
    std::map<std::string, std::unique_ptr<PacedWriter>> pipe_sources_;
};

}  // namespace test_pulse
