// A simulated room for the echo guard's runs: the OBS page plays what the
// hub hands it, its sound travels a path (a delay, a gain, optionally a
// small room's reverberation and a page that plays faster while catching
// up) back into the microphone, where the streamer's own sound is added
// with a little self-noise. Everything runs on the microphone's clock: the
// page plays 100 ms of what it holds at every block read, so the run can be
// driven faster than real time.
//
// The sounds are made at test time: English by espeak-ng (as the local
// gateway speaks it), the streamer's Mandarin by espeak-ng slowed with sox
// (espeak-ng's Mandarin reuses pieces of its English voice sample for
// sample; slowed, it no longer does), the streamer's own English words in
// another espeak-ng voice and pitch, music synthesised here.
#pragma once

#include "quilmar/broadcast/broadcast.hpp"
#include "quilmar/engine/capture.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace engine_test {

using Samples = std::vector<std::int16_t>;

// The test's sounds, made once per process. Empty when espeak-ng or sox is missing.
struct Sounds {
    Samples english24;       // several English sentences, 24 kHz
    Samples chinese16;       // the streamer's Mandarin with its pauses, 16 kHz
    Samples chinese_continuous16;  // the same Mandarin without pauses longer than 40 ms, 16 kHz
    Samples soundcheck16;    // Mandarin sentences, each followed by 3 s of listening
    Samples own_english16;   // the streamer's own English words, 16 kHz
    Samples music16;         // background music, 16 kHz
    static const Sounds& get();
};

std::string to_bytes(const Samples& samples, std::size_t from, std::size_t count);
double rms_db(const Samples& samples);  // active-speech RMS in dBFS (frames above -50 dBFS)

// What the microphone hears besides the echo.
enum class Streamer {
    silent,
    chinese,
    chinese_and_english_words,
    chinese_and_music,
    music,
    soundcheck,
    chinese_continuous,  // talking all the time, as loud as the English
    chinese_continuous_and_english_words,
};

struct RoomPath {
    bool feedback = true;
    double delay_ms = 300;
    double gain_db = -20;
    bool reverb = false;
    double page_speed = 1.0;  // the page plays this much faster than real time
    double streamer_db = 0;   // the streamer's sound, louder or quieter than made
};

class EchoRoom final : public quilmar::CaptureDevice {
public:
    EchoRoom(quilmar::obs_feed::Listener page, RoomPath path, Streamer streamer, std::chrono::milliseconds period);

    std::unique_ptr<quilmar::CaptureStream> open(long long device_index) override;

    // Called on the microphone's thread before each block is made, with the
    // block's number: the test hands the gateway's English over there and
    // waits until the run has it, so where it lands is the same every time.
    std::function<void(int block)> before_block;

    int blocks() const { return blocks_; }
    // Microphone samples (16 kHz) from the capture's start to the first
    // sample of English that came back; -1 while none has.
    long long first_echo_sample() const { return first_echo_; }
    std::atomic<bool> stopped{false};

private:
    class Stream;
    void fill(std::int16_t* block);
    void play_page();

    quilmar::obs_feed::Listener page_;
    const RoomPath path_;
    const Streamer streamer_;
    const std::chrono::milliseconds period_;
    std::vector<float> impulse_;
    std::deque<float> queued24_;   // what the page holds, 24 kHz
    std::vector<float> played24_;  // what the page has played
    std::vector<float> played16_;  // the same at 16 kHz
    double page_position_ = 0;
    std::uint32_t noise_state_ = 12345;
    std::size_t streamer_offset_ = 0;
    std::atomic<int> blocks_{0};
    std::atomic<long long> first_echo_{-1};
};

}  // namespace engine_test
