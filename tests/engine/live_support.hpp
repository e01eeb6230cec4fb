// Real components for engine tests, the soak run and the capture-loop
// benchmark: a speech recording made with espeak-ng and sox, the
// quilmar_server console entry started against a private PulseAudio daemon,
// the capture device it reaches PulseAudio through, and an OBS page's feed
// client that holds GET /api/pcm open and counts audio and halt frames.
#pragma once

#include "child_process.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace engine_live {

// Polls `done` every 50 ms; false when it is still false after `limit`
// (stretched in the slow builds: test_support::scaled).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Chinese speech as 16 kHz mono s16le, followed by `silence_ms` of silence.
// Empty when espeak-ng or sox is missing.
std::vector<std::uint8_t> speech_pcm(const std::string& sentence, int silence_ms);

// A quilmar_server console entry that has printed its control address.
struct ConsoleEntry {
    std::unique_ptr<test_support::ChildProcess> process;
    unsigned short port = 0;
};

// Starts the console entry `program` with the sound server environment
// `pulse_env`, the gateway endpoint `gateway_url`, the local token `token`
// (std::nullopt: the program makes its own and keeps it in `state_dir`) and
// the state directory `state_dir`, without a fixed port or a browser; throws
// when no control address comes within `limit`.
ConsoleEntry start_console_entry(const std::string& program,
                                 const std::vector<std::pair<std::string, std::string>>& pulse_env,
                                 const std::string& gateway_url, const std::optional<std::string>& token,
                                 const std::string& state_dir, std::chrono::milliseconds limit);

// The capture device of the PulseAudio server's default source, from a
// GET /api/devices body: the input named "pulse", else "default" (PortAudio's
// devices that follow the default), else the listed default input, else -1.
long long pulse_input(const boost::json::object& devices);

// One OBS page: reads feed frames from GET /api/pcm on a thread of its own.
class FeedClient {
public:
    FeedClient(unsigned short port, const std::string& token);
    ~FeedClient();
    FeedClient(const FeedClient&) = delete;
    FeedClient& operator=(const FeedClient&) = delete;

    bool connected() const { return status_ == 200; }
    long long audio_bytes() const { return audio_bytes_; }
    int halts() const { return halts_; }
    bool ended() const { return ended_; }
    // The page goes away: the socket is closed.
    void leave();

private:
    void read_loop();

    int fd_ = -1;
    std::atomic<int> status_{0};
    std::atomic<long long> audio_bytes_{0};
    std::atomic<int> halts_{0};
    std::atomic<bool> ended_{false};
    std::atomic<bool> leaving_{false};
    std::thread thread_;
};

}  // namespace engine_live
