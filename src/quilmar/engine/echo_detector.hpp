// The echo detector: listens in the microphone for the English this run
// handed to the OBS feed. The output guard asks whether the outputs are
// muted; this asks what the microphone actually hears, so it also sees the
// paths no mute check can: an exclusive-mode output, OBS's own monitoring, a
// second computer's speaker, a mixer's direct monitoring, loud headphones.
//
// Both sides become the same features: per 10 ms, the log energy of 24
// bands from 200 Hz to 5 kHz (identical band filters at 24 kHz and 16 kHz),
// floored a few dB above each band's own noise floor, minus its mean over
// the previous 80 ms. That keeps the syllable rhythm and the spectral
// pattern of the voice and drops what a path changes: the level, the room's
// colouring (a constant per band), steady noise.
//
// The English is laid on the capture clock as a player would play it:
// back to back from where the previous chunk ended, or from now (a block
// early) when the player ran dry. Every captured block, the last second of the microphone is
// compared with the English over delays from -0.1 to 2.1 s and three playing
// speeds (1.0, 1.075, 1.15: the OBS page catches up on a backlog by playing
// faster) by normalised cross-correlation. A block counts as a hit when the
// best match is strong and stands out from the other delays; the echo is
// confirmed when the hits of 14 consecutive blocks agree on the delay (8
// when every one of them is far stronger than a match without an echo).
//
// Beside it runs the waveform stage (echo_coherence.hpp) on the same capture
// clock: it hears an echo 20 to 30 dB under a streamer who talks all the
// time, which envelopes cannot; this stage follows a page that plays faster,
// which that one cannot. Either confirming ends the run.
//
// Threads: `english` on the session's receiver, `captured` on the run's
// worker, `begin` on the worker before any of them, `reading` on any
// thread. Everything is allocated at construction; the calls allocate
// nothing, and the work of one block is well under a millisecond.
#pragma once

#include "quilmar/engine/echo_coherence.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quilmar {

// What ends a run when the English is heard back.
inline constexpr const char* ECHO_HEARD =
    "麦克风听到了英文译音：译音正传回麦克风，已停止翻译。请检查音箱、耳机和 OBS 的音频监听设置。";

struct EchoHeard : std::runtime_error {
    EchoHeard() : std::runtime_error(ECHO_HEARD) {}
};

// The detector's tuning. The defaults are the measured ones (docs/echo-guard.md).
struct EchoTuning {
    double hit_score = 0.45;    // best normalised correlation of a hit
    double hit_contrast = 0.15; // how far the best stands above the best away from it
    // Consecutive hits (blocks) that agree on the delay. A chance match
    // lives at most as long as the 1-s window (10 blocks) holds what
    // matched; an echo goes on. Without an echo at most 9 were measured in
    // a row.
    int confirm_hits = 14;
    // A strong hit: a match that runs without an echo came near only for a
    // block or two (2 in a row at most measured above the thresholds 0.80 /
    // 0.35; these are stricter); fewer of them confirm.
    double strong_score = 0.85;
    double strong_contrast = 0.40;
    int confirm_strong_hits = 8;
    int delay_tolerance = 6;    // frames (10 ms) between the delays of agreeing hits
    CoherenceTuning coherence{};  // the waveform stage
};

// What the detector measured last, for the control page and the record.
struct EchoReading {
    bool listening = false;      // a run's capture is being compared
    bool english_present = false; // the English of the last comparison had speech
    long long blocks = 0;        // captured blocks seen in this run
    long long comparisons = 0;   // blocks compared with English present
    double score = 0;            // best normalised correlation, last comparison
    double contrast = 0;         // best minus best away from it
    double delay_ms = 0;         // its delay
    double speed = 1;            // its playing speed
    int hits = 0;                // consecutive agreeing hits
    double peak_score = 0;       // the highest score of this run
    int longest_hits = 0;        // the longest run of agreeing hits in this run
    int longest_strong_hits = 0; // the same of strong hits
    bool echo = false;           // confirmed
    double echo_delay_ms = 0;
    double echo_level_db = 0;    // the echo's level against the English, as heard
    // The waveform stage (echo_coherence.hpp).
    double coherence_z = 0;          // best z, last analysis
    double coherence_delay_ms = 0;   // its delay from the English's hand-over
    int coherence_hits = 0;          // consecutive agreeing hits
    double peak_coherence_z = 0;     // the highest z of this run
    int longest_coherence_hits = 0;  // the longest run of its hits in this run
    double room_z = 0;               // its sum over a room's lags, last analysis
    double peak_room_z = 0;          // the highest of this run
    int longest_room_hits = 0;
    bool echo_by_waveform = false;   // the waveform stage confirmed the echo
};

class EchoDetector {
public:
    static constexpr int BANDS = 24;
    static constexpr int HOP_MS = 10;
    static constexpr int WINDOW = 100;       // frames compared: 1 s
    static constexpr int MAX_DELAY = 220;    // frames: 2.2 s
    static constexpr int SPEEDS = 3;
    static constexpr int HISTORY = 2048;     // English frames kept: 20.48 s (the feed holds 16 s)
    static constexpr int MIC_HISTORY = 512;

    explicit EchoDetector(EchoTuning tuning = {});
    EchoDetector(const EchoDetector&) = delete;
    EchoDetector& operator=(const EchoDetector&) = delete;

    // A new run: forgets everything; English and blocks of other runs are
    // ignored from now on.
    void begin(std::uint64_t run);
    // The run's English as handed to the feed: 24 kHz mono s16le bytes.
    void english(std::uint64_t run, std::string_view pcm);
    // One captured block (16 kHz mono s16le, any whole number of 10-ms
    // frames). True once the echo is confirmed, and from then on.
    bool captured(const char* pcm, std::size_t bytes);
    // The end of the run's capture.
    void end();

    EchoReading reading() const;
    // The reading as JSON, members in a fixed order.
    static boost::json::object to_json(const EchoReading& reading);
    // What the diagnostic record holds when the echo ended the run.
    boost::json::object record() const;

    // One stream's feature extraction (public for the benchmark and tests).
    class Features {
    public:
        explicit Features(int rate);
        void reset();
        // The samples of the frame handed to `out` last (full scale 1).
        const float* samples() const { return samples_.data(); }
        // Feeds samples; each completed 10-ms frame is handed to `out` as
        // (clamped log energies, features), BANDS values each.
        template <typename Out>
        void feed(const std::int16_t* samples, std::size_t count, Out&& out);
        template <typename Out>
        void feed_bytes(const char* bytes, std::size_t count, Out&& out);

    private:
        void frame_done(float* level, float* feature);
        struct Biquad {
            float b0, b2, a1, a2;  // band-pass, b1 = 0
            float z1 = 0, z2 = 0;
        };
        int hop_;
        std::array<Biquad, BANDS> filters_{};
        std::array<float, BANDS> energy_{};
        std::array<float, BANDS> noise_{};
        std::array<std::array<float, 8>, BANDS> past_{};  // the last 8 clamped levels
        std::array<float, 240> samples_{};
        int in_frame_ = 0;
        long long frames_ = 0;
        bool odd_byte_ = false;
        unsigned char held_byte_ = 0;
    };

private:
    void push_english_frame(const float* level, const float* feature);
    void push_mic_frame(const float* level, const float* feature);
    void compare();
    void listen_waveform();

    const EchoTuning tuning_;

    // English side: the receiver's; the ring under `ring_lock_`.
    Features english_features_{24000};
    mutable std::mutex ring_lock_;
    std::vector<float> ring_feature_;  // HISTORY x BANDS
    std::vector<float> ring_level_;
    std::vector<unsigned char> ring_active_;
    long long write_frame_ = 0;   // the next English frame's place on the capture clock
    long long mic_frames_ = 0;    // the capture clock, in frames
    std::uint64_t run_ = 0;

    // Microphone side and scratch: the worker's alone.
    Features mic_features_{16000};
    std::vector<float> mic_feature_;  // MIC_HISTORY x BANDS
    std::vector<float> mic_level_;
    long long mic_written_ = 0;
    std::vector<float> ref_feature_;  // copied span of the ring, band-major
    std::vector<float> ref_level_;
    std::vector<unsigned char> ref_active_;
    std::vector<float> warped_;       // one speed's English, band-major
    std::vector<float> window_;       // the microphone window, band-major, mean removed
    std::vector<double> sums_;        // running sums of `warped_` and of its squares, per band
    std::vector<float> scores_;
    int last_delay_ = -1000;
    int hits_ = 0;
    int strong_hits_ = 0;
    bool echo_ = false;
    EchoCoherence coherence_;

    mutable std::mutex reading_lock_;
    EchoReading reading_;
};

}  // namespace quilmar
