// The echo detector's waveform stage: listens for the English as a waveform
// under whatever else the microphone hears. What a path carries back is the
// English through a linear filter (the path's delay, its level, the room);
// the streamer's voice and music are independent of it. Their phase-transform
// cross-spectrum, accumulated over frames, adds up at the path's lag and
// averages out everywhere else, so an echo 20 to 30 dB under the voice still
// stands out after a few seconds of English. (The envelope stage cannot see
// a sound that far under another; this one does not follow a page that plays
// faster, so both run side by side.)
//
// Both sides at 16 kHz on the capture clock the detector lays the English on
// (the English resampled 24 -> 16 kHz by a fixed polyphase filter). Frames of
// 512 samples every 256, Hann window, bins 218 Hz to 4 kHz. Per microphone
// frame t and frame lag d = 0 .. 2.2 s, the whitened cross-spectrum with the
// English frame t - d is added to lag d's accumulator (exponential
// forgetting) when that English frame has speech. Every block the inverse
// transform of each accumulator gives the coherence at every lag
// d * 256 + tau; its magnitude over the spread expected without an echo is
// the z score. A block is a hit when the best z is high and stands above the
// best more than 3 ms away; consecutive hits whose lags agree within 2 ms
// confirm the echo. In a room the direct sound holds a few per cent of the
// path's energy; the z squared summed over 30 ms of lags from each start
// gathers the reflections too, and confirms the same way on its own
// threshold. Microphone frames of digital silence are left out: whitened,
// the rounding of the transform that carries both sides would pass for the
// English.
//
// Threads: `english_frame` and `stage` with the detector's ring lock held
// (the receiver and the worker), `mic_frame` and `analyse` on the worker.
// Everything is allocated at construction; the calls allocate nothing.
#pragma once

#include "quilmar/engine/fft.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace quilmar {

// The waveform stage's tuning; the defaults are the measured ones (docs/echo-guard.md).
struct CoherenceTuning {
    bool enabled = true;           // off: the envelope stage alone (the benchmark's comparison)
    double time_constant_s = 3.0;  // of the accumulators' forgetting, in frames with English speech
    double hit_z = 7.0;            // best z of a hit
    double hit_contrast = 1.5;     // how far it stands above the best z more than 3 ms away
    int confirm_hits = 3;          // consecutive hits whose lags agree within 2 ms
    // A room spreads the path over reflections; the direct sound's share of
    // it is what peaks. The z squared summed over 30 ms of lags from each
    // start (robust z over all starts) gathers the reflections too.
    double room_z = 12.0;          // that sum's z of a room hit
    int confirm_room_hits = 3;     // consecutive room hits whose starts agree within 5 ms
};

class EchoCoherence {
public:
    static constexpr int RATE = 16000;
    static constexpr int FRAME = 512;
    static constexpr int HOP = 256;
    static constexpr int LAGS = 139;         // frame lags 0 .. 138: 2.2 s
    static constexpr int BIN_LOW = 7;        // 218 Hz
    static constexpr int BIN_HIGH = 128;     // 4 kHz
    static constexpr int BINS = BIN_HIGH - BIN_LOW + 1;
    static constexpr int FRAME_SAMPLES = 160; // the detector's 10-ms frame at 16 kHz
    static constexpr int STAGE = 32;          // analysis frames staged at most per block

    // `history` 10-ms frames of English are kept (the detector's ring).
    EchoCoherence(int history, CoherenceTuning tuning);
    EchoCoherence(const EchoCoherence&) = delete;
    EchoCoherence& operator=(const EchoCoherence&) = delete;

    void reset();
    // One 10-ms frame of English (240 samples at 24 kHz, full scale 1), laid at
    // capture frame `frame`. Frames never laid read as silence.
    void english_frame(long long frame, const float* samples24);
    // One 10-ms frame of the microphone (160 samples at 16 kHz), the capture's `frame`-th.
    void mic_frame(long long frame, const float* samples16);
    // Copies the English of the analysis frames whose samples are all final:
    // English is laid no earlier than capture frame `final_frame`.
    void stage(long long final_frame);

    struct Result {
        bool evaluated = false;   // enough English accumulated at some lag
        double z = 0;             // best z
        double away = 0;          // best z more than 3 ms from it
        double lag_samples = 0;   // its lag on the capture clock, the resampler's delay removed
        int hits = 0;
        double room_z = 0;        // the best sum over 30 ms of lags, as a z over all starts
        double room_lag_samples = 0;  // its start
        int room_hits = 0;
        bool confirmed = false;
        bool by_room = false;     // confirmed by the sum over the room's lags
    };
    // Analyses what was staged and decides; the last result when nothing was.
    const Result& analyse();
    // The echo's level against the English at `lag_samples` (a result's):
    // the least-squares gain of the English in the microphone's last second,
    // in dB. Reads both rings: with the ring lock held.
    double level_db(double lag_samples) const;

private:
    float english_sample(long long at) const;
    void analyse_frame(long long k, const float* english);
    void evaluate();

    const CoherenceTuning tuning_;
    const int history_;
    const float forget_;
    Fft fft_{FRAME};
    Fft inverse_{256};  // the accumulators hold bins below 4 kHz: lags every 2 samples
    std::array<float, FRAME> hann_{};

    // English side (under the detector's ring lock).
    std::vector<float> english16_;       // history x 160
    std::vector<long long> tags_;        // the frame each slot holds
    std::array<float, 40 + 240> input24_{};  // resampler: 40 samples of history, then the frame
    std::vector<float> taps_;            // the 3:2 low-pass, at 48 kHz
    long long last_english_frame_ = -2;
    std::vector<float> staged_english_;  // STAGE * HOP + HOP
    long long staged_from_ = 0;          // first analysis frame staged
    int staged_ = 0;

    // Microphone side and the analysis (the worker's).
    static constexpr int MIC_RING = 16384;
    std::vector<float> mic16_;
    long long next_frame_ = 0;           // next analysis frame
    std::vector<float> spec_re_, spec_im_;  // LAGS x BINS: the English frames' whitened spectra
    std::vector<long long> spec_frame_;
    std::vector<unsigned char> spec_active_;
    std::vector<float> acc_re_, acc_im_;    // LAGS x BINS
    std::vector<double> w1_, w2_;           // per lag: sum of weights, of their squares
    std::vector<float> z_;                  // LAGS x 128: z squared at tau -128 .. 126, step 2
    std::vector<float> sample_;             // every 4th of them, for the median
    std::vector<double> prefix_;            // running sum of z squared along the lags
    std::vector<int> invalid_;              // running count of lags not scored
    std::vector<float> room_sample_;        // every 8th sum, for the median and its deviation
    int last_room_lag_ = -100000;
    long long mic_count_ = 0;
    std::array<float, FRAME> re_{}, im_{};
    std::vector<float> ire_, iim_;
    bool pending_ = false;
    int last_lag_ = -100000;
    Result result_;
};

}  // namespace quilmar
