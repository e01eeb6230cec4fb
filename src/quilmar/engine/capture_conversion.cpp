#include "quilmar/engine/capture_conversion.hpp"

#include "quilmar/engine/capture.hpp"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace quilmar {

std::optional<CaptureFormat> choose_capture_format(int device_rate, int device_channels,
                                                   const std::function<bool(const CaptureFormat&)>& takes) {
    std::vector<CaptureFormat> tried;
    if (device_channels > 1) {
        if (device_rate > 0) tried.push_back({device_rate, device_channels});
        if (device_rate != CAPTURE_RATE) tried.push_back({CAPTURE_RATE, device_channels});
    }
    tried.push_back({CAPTURE_RATE, 1});
    if (device_rate > 0 && device_rate != CAPTURE_RATE) tried.push_back({device_rate, 1});
    for (const CaptureFormat& format : tried) {
        if (takes(format)) return format;
    }
    return std::nullopt;
}

namespace {

// The resampler's best quality: its filter is long enough that a tone above
// the new band is gone, not folded back, and speech costs it little.
constexpr int RESAMPLER_QUALITY = SPEEX_RESAMPLER_QUALITY_MAX;

// Output room for `frames` input frames, with a margin for the filter's
// fractional position.
std::size_t output_room(std::size_t frames, int rate) {
    return frames * CAPTURE_RATE / static_cast<std::size_t>(rate) + 64;
}

std::int16_t to_sample(float value) {
    const float scaled = std::nearbyint(value * 32768.0f);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

void CaptureConversion::ResamplerFree::operator()(SpeexResamplerState_* state) const noexcept {
    speex_resampler_destroy(state);
}

CaptureConversion::CaptureConversion(CaptureFormat from, std::size_t max_frames)
    : from_(from),
      max_frames_(max_frames),
      mono_(max_frames),
      resampled_(output_room(max_frames, from.rate)),
      samples_(resampled_.size()),
      channels_(from.channels, from.rate) {
    if (from.rate <= 0 || from.channels <= 0) throw AudioError("麦克风格式转换失败：无效的格式");
    if (from.rate != CAPTURE_RATE) {
        int error = RESAMPLER_ERR_SUCCESS;
        resampler_.reset(speex_resampler_init(1, static_cast<spx_uint32_t>(from.rate), CAPTURE_RATE,
                                              RESAMPLER_QUALITY, &error));
        if (!resampler_) throw AudioError(std::string("麦克风格式转换失败：") + speex_resampler_strerror(error));
        // The filter's start-up delay would come out as silence first.
        speex_resampler_skip_zeros(resampler_.get());
    }
}

CaptureConversion::~CaptureConversion() = default;

std::span<const std::int16_t> CaptureConversion::convert(const float* interleaved, std::size_t frames) {
    frames = std::min(frames, max_frames_);
    channels_.mix(interleaved, frames, mono_.data());

    std::size_t produced = 0;
    if (!resampler_) {
        std::copy_n(mono_.begin(), frames, resampled_.begin());
        produced = frames;
    } else {
        std::size_t consumed = 0;
        // One pass takes everything as the output has room for it; the loop
        // only guards against a filter that stops early.
        while (consumed < frames && produced < resampled_.size()) {
            auto in_length = static_cast<spx_uint32_t>(frames - consumed);
            auto out_length = static_cast<spx_uint32_t>(resampled_.size() - produced);
            speex_resampler_process_float(resampler_.get(), 0, mono_.data() + consumed, &in_length,
                                          resampled_.data() + produced, &out_length);
            if (in_length == 0 && out_length == 0) break;
            consumed += in_length;
            produced += out_length;
        }
    }
    std::transform(resampled_.begin(), resampled_.begin() + static_cast<std::ptrdiff_t>(produced), samples_.begin(),
                   to_sample);
    return {samples_.data(), produced};
}

}  // namespace quilmar
