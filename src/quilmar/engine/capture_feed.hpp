// What lies between the audio system's thread and the run's reads: a ring of
// 16 kHz mono samples, filled by the audio system's callback (through the
// conversion where the device was opened in another format) and drained in
// blocks with a deadline, and the judgement whether input was lost.
//
// A host API's overflow flag does not always mean lost input: PortAudio's
// Core Audio host sets it for every processor overload the input device
// reports (a game and OBS's encoder on a MacBook will do that) although no
// sample was dropped. There the flag counts only when the buffer's capture
// time shows a gap: the buffer did not start where the previous one ended.
//
// What a source held before the stream started can come in one burst at its
// start (a sound server's source that was not read while nobody recorded):
// in the first second after the first buffer, a full ring keeps the newest
// second and drops the rest without counting it as lost. Later, a full ring
// means the run did not keep up: lost input.
#pragma once

#include "quilmar/engine/capture.hpp"
#include "quilmar/engine/capture_conversion.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace quilmar {

// How a host API's overflow flag reads.
enum class OverflowFlag {
    lost_input,     // input was lost (every host API but Core Audio)
    also_overload,  // also set for a processor overload that lost nothing (Core Audio)
};

class CaptureFeed {
public:
    CaptureFeed(CaptureFormat format, OverflowFlag flag);
    CaptureFeed(const CaptureFeed&) = delete;
    CaptureFeed& operator=(const CaptureFeed&) = delete;

    // The most frames one buffer of the audio system may bring.
    std::size_t max_frames() const { return max_frames_; }

    // The audio system's thread, one buffer: `frames` frames of 16-bit
    // samples when the format is 16 kHz mono, of float frames otherwise;
    // whether the host's overflow flag was set; and the capture time of its
    // first frame in seconds (0 where the host does not tell).
    void arrived(const void* input, std::size_t frames, bool overflow_flag, double capture_time);
    // The stream stopped delivering.
    void ended();

    // What the run's read gets (see CaptureStream::read).
    ReadResult read(char* block, std::chrono::steady_clock::time_point deadline);
    // A read found the device stalled or gone, or the stream ended: its stop
    // should not wait for it.
    bool lost() const;

    // A gap larger than this between the end of one buffer and the start of
    // the next is lost input.
    static constexpr double GAP_TOLERANCE_SECONDS = 0.005;
    // How long after the first buffer a burst may fill the ring.
    static constexpr std::chrono::seconds START_BURST{1};

private:
    bool input_lost(std::size_t frames, bool overflow_flag, double capture_time);
    void take(const std::int16_t* samples, std::size_t count, bool lost);

    const CaptureFormat format_;
    const OverflowFlag flag_;
    const std::size_t max_frames_;
    std::optional<CaptureConversion> conversion_;  // the audio thread's alone
    double next_time_ = 0;                          // the audio thread's alone: where the next buffer should start
    std::optional<std::chrono::steady_clock::time_point> first_arrival_;  // the audio thread's alone
    bool starting_ = true;                                                // the audio thread's alone

    mutable std::mutex mutex_;  // guards what the audio thread shares with the run
    std::condition_variable arrived_;
    std::vector<std::int16_t> ring_;
    std::size_t first_ = 0;
    std::size_t queued_ = 0;
    bool overflowed_ = false;
    bool ended_ = false;
    bool lost_ = false;
};

}  // namespace quilmar
