// The way from what a microphone takes to what the run sends. A microphone
// that opens at 16 kHz mono is read as it is; one that refuses (a Windows
// endpoint in shared mode runs at its own mix rate, an ALSA hardware device
// at the rates its chip has) is opened at a rate and channel count it takes,
// and CaptureConversion turns its audio into 16 kHz mono 16-bit: the
// channels that carry the voice mixed down (ChannelChoice), the rate changed
// by speexdsp's resampler, whose
// windowed-sinc filter removes what lies above 8 kHz before it could fold
// back into the band.
#pragma once

#include "quilmar/engine/channel_choice.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct SpeexResamplerState_;

namespace quilmar {

// A format an input stream is opened with.
struct CaptureFormat {
    int rate = 0;
    int channels = 0;
    bool operator==(const CaptureFormat&) const = default;
};

// The first format of these that `takes` accepts. A device with several
// channels is opened with all of them, at its own rate first (a Windows
// endpoint's mix format, so that no emulation of the audio system drops a
// channel), then at 16 kHz: which channel carries the voice is chosen here,
// not averaged away by a driver. Then, and for a mono device, 16 kHz mono
// (read as it is) and mono at the device's own rate. Nothing when the device
// takes none of them.
std::optional<CaptureFormat> choose_capture_format(int device_rate, int device_channels,
                                                   const std::function<bool(const CaptureFormat&)>& takes);

// Converts interleaved float frames of one format to 16 kHz mono 16-bit.
// Every buffer is made by the constructor, so `convert` allocates nothing
// and may run on the audio system's own thread.
class CaptureConversion {
public:
    // `max_frames`: the most frames one call to `convert` gets.
    CaptureConversion(CaptureFormat from, std::size_t max_frames);
    ~CaptureConversion();
    CaptureConversion(const CaptureConversion&) = delete;
    CaptureConversion& operator=(const CaptureConversion&) = delete;

    // The 16 kHz samples that `frames` frames yield; valid until the next
    // call. The filter holds back a few milliseconds, which the next call
    // brings.
    std::span<const std::int16_t> convert(const float* interleaved, std::size_t frames);

private:
    struct ResamplerFree {
        void operator()(SpeexResamplerState_* state) const noexcept;
    };

    CaptureFormat from_;
    std::size_t max_frames_;
    std::unique_ptr<SpeexResamplerState_, ResamplerFree> resampler_;
    ChannelChoice channels_;
    std::vector<float> mono_;
    std::vector<float> resampled_;
    std::vector<std::int16_t> samples_;
};

}  // namespace quilmar
