#include "quilmar/engine/capture_feed.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quilmar {
namespace {

// A second of audio waits for the run at most; more counts as lost input.
constexpr std::size_t RING_FRAMES = 10 * BLOCK_FRAMES;

bool as_is(const CaptureFormat& format) {
    return format == CaptureFormat{CAPTURE_RATE, 1};
}

}  // namespace

CaptureFeed::CaptureFeed(CaptureFormat format, OverflowFlag flag)
    : format_(format),
      flag_(flag),
      // 100 ms of the device's own rate is what the stream asks for per buffer.
      max_frames_(static_cast<std::size_t>(std::max(format.rate, 1)) / 10),
      ring_(RING_FRAMES) {
    if (!as_is(format)) conversion_.emplace(format, max_frames_);
}

bool CaptureFeed::input_lost(std::size_t frames, bool overflow_flag, double capture_time) {
    const double expected = next_time_;
    next_time_ = capture_time > 0 ? capture_time + static_cast<double>(frames) / format_.rate : 0;
    if (!overflow_flag) return false;
    if (flag_ == OverflowFlag::lost_input) return true;
    // An overload report: lost only where the capture times show a gap, or
    // where they are not known.
    if (capture_time <= 0 || expected <= 0) return true;
    return std::abs(capture_time - expected) > GAP_TOLERANCE_SECONDS;
}

void CaptureFeed::arrived(const void* input, std::size_t frames, bool overflow_flag, double capture_time) {
    const bool lost = input_lost(frames, overflow_flag, capture_time);
    const auto now = std::chrono::steady_clock::now();
    if (!first_arrival_) first_arrival_ = now;
    starting_ = now - *first_arrival_ < START_BURST;
    if (conversion_) {
        const auto samples = conversion_->convert(static_cast<const float*>(input), frames);
        take(samples.data(), samples.size(), lost);
    } else {
        take(static_cast<const std::int16_t*>(input), frames, lost);
    }
}

void CaptureFeed::ended() {
    {
        std::lock_guard guard(mutex_);
        ended_ = true;
    }
    arrived_.notify_all();
}

void CaptureFeed::take(const std::int16_t* samples, std::size_t count, bool lost) {
    {
        std::lock_guard guard(mutex_);
        if (lost) overflowed_ = true;
        if (starting_ && count > RING_FRAMES - queued_) {
            // A start-up burst: the oldest go, the newest second stays.
            const std::size_t dropped = std::min(queued_, count - (RING_FRAMES - queued_));
            first_ = (first_ + dropped) % RING_FRAMES;
            queued_ -= dropped;
            if (count > RING_FRAMES) {
                samples = samples != nullptr ? samples + (count - RING_FRAMES) : nullptr;
                count = RING_FRAMES;
            }
        }
        const std::size_t room = RING_FRAMES - queued_;
        const std::size_t kept = std::min(count, room);
        if (kept < count) overflowed_ = true;
        for (std::size_t i = 0; i < kept; ++i) {
            ring_[(first_ + queued_ + i) % RING_FRAMES] = samples != nullptr ? samples[i] : 0;
        }
        queued_ += kept;
    }
    arrived_.notify_one();
}

ReadResult CaptureFeed::read(char* block, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const bool ready = arrived_.wait_until(lock, deadline, [&] { return queued_ >= BLOCK_FRAMES || ended_; });
    if (queued_ < BLOCK_FRAMES) {
        lost_ = true;
        return ready ? ReadResult::gone : ReadResult::silent;
    }
    auto* out = reinterpret_cast<std::uint8_t*>(block);
    for (std::size_t i = 0; i < BLOCK_FRAMES; ++i) {
        const std::int16_t sample = ring_[(first_ + i) % RING_FRAMES];
        std::memcpy(out + 2 * i, &sample, 2);
    }
    first_ = (first_ + BLOCK_FRAMES) % RING_FRAMES;
    queued_ -= BLOCK_FRAMES;
    const bool overflowed = overflowed_;
    overflowed_ = false;
    return overflowed ? ReadResult::overflow : ReadResult::block;
}

bool CaptureFeed::lost() const {
    std::lock_guard guard(mutex_);
    return lost_ || ended_;
}

}  // namespace quilmar
