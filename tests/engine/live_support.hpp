// Real components for engine tests and the capture-loop benchmark: a speech
// recording made with espeak-ng and sox, and an OBS page's feed client that
// holds GET /api/pcm open and counts audio and halt frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace engine_live {

// Chinese speech as 16 kHz mono s16le, followed by `silence_ms` of silence.
// Empty when espeak-ng or sox is missing.
std::vector<std::uint8_t> speech_pcm(const std::string& sentence, int silence_ms);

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
