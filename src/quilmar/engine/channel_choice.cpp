#include "quilmar/engine/channel_choice.hpp"

#include <algorithm>
#include <cmath>

namespace quilmar {
namespace {

double power_ratio(double db) {
    return std::pow(10.0, db / 10.0);
}

}  // namespace

ChannelChoice::ChannelChoice(int channels, int rate)
    : channels_(static_cast<std::size_t>(std::max(channels, 1))),
      rate_(std::max(rate, 1)),
      power_(channels_, 0.0),
      buffer_power_(channels_, 0.0),
      // Until the first buffer is weighed, every channel: the plain mean.
      chosen_(channels_, true),
      gain_(channels_, 1.0f / static_cast<float>(channels_)),
      target_(gain_) {}

void ChannelChoice::choose() {
    const double loudest = *std::max_element(power_.begin(), power_.end());
    if (loudest < power_ratio(QUIET_DBFS)) return;  // a pause: keep what was chosen
    const double join = loudest * power_ratio(-JOIN_DB);
    const double leave = loudest * power_ratio(-LEAVE_DB);
    std::size_t count = 0;
    for (std::size_t c = 0; c < channels_; ++c) {
        if (power_[c] >= loudest) {
            chosen_[c] = true;  // the loudest is always in
        } else if (chosen_[c]) {
            chosen_[c] = power_[c] >= leave;
        } else {
            chosen_[c] = power_[c] >= join;
        }
        if (chosen_[c]) ++count;
    }
    for (std::size_t c = 0; c < channels_; ++c) target_[c] = chosen_[c] ? 1.0f / static_cast<float>(count) : 0.0f;
}

void ChannelChoice::mix(const float* interleaved, std::size_t frames, float* mono) {
    if (frames == 0) return;
    if (interleaved == nullptr) {
        std::fill_n(mono, frames, 0.0f);
        return;
    }
    std::fill(buffer_power_.begin(), buffer_power_.end(), 0.0);
    for (std::size_t i = 0; i < frames; ++i) {
        const float* frame = interleaved + i * channels_;
        for (std::size_t c = 0; c < channels_; ++c) buffer_power_[c] += static_cast<double>(frame[c]) * frame[c];
    }
    const double keep = std::exp(-static_cast<double>(frames) / (rate_ * WINDOW_SECONDS));
    for (std::size_t c = 0; c < channels_; ++c) {
        const double mean_square = buffer_power_[c] / static_cast<double>(frames);
        power_[c] = weighed_ ? keep * power_[c] + (1.0 - keep) * mean_square : mean_square;
    }
    const bool first = !weighed_;
    weighed_ = true;
    choose();
    // The first buffer takes its choice at once; later changes fade over
    // the buffer, so that a switch makes no click.
    if (first) gain_ = target_;
    const float step = 1.0f / static_cast<float>(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const float* frame = interleaved + i * channels_;
        const float along = static_cast<float>(i + 1) * step;
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels_; ++c) sum += frame[c] * (gain_[c] + (target_[c] - gain_[c]) * along);
        mono[i] = sum;
    }
    gain_ = target_;
}

}  // namespace quilmar
