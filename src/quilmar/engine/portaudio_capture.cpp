#include "quilmar/engine/capture.hpp"
#include "quilmar/engine/capture_conversion.hpp"

#include "platform/platform.hpp"

#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace quilmar {
namespace {

[[noreturn]] void fail(const char* step, PaError error) {
    throw AudioError(std::string("麦克风") + step + "失败：" + Pa_GetErrorText(error));
}

// A second of audio waits for the run at most; more counts as lost input.
constexpr std::size_t RING_FRAMES = 10 * BLOCK_FRAMES;

// 100 ms of a stream opened at `rate`.
unsigned long block_frames_at(int rate) {
    return static_cast<unsigned long>(rate) / 10;
}

// The run's own format is read as 16-bit samples as it is; any other comes
// as float frames for the conversion.
bool read_as_is(const CaptureFormat& format) {
    return format == CaptureFormat{CAPTURE_RATE, 1};
}
PaSampleFormat sample_format_of(const CaptureFormat& format) {
    return read_as_is(format) ? paInt16 : paFloat32;
}

// PortAudio's blocking read has no timeout on any host API, so the stream
// runs PortAudio's callback, which fills a ring that `read` drains with a
// deadline. A device opened in another format than 16 kHz mono delivers
// float frames, converted on their way into the ring. The stream is opened
// by the constructor and closed by the destructor; the callback never
// outlives it.
class PortAudioStream final : public CaptureStream {
public:
    PortAudioStream(const PaStreamParameters& input, CaptureFormat format) : ring_(RING_FRAMES) {
        if (!read_as_is(format)) conversion_.emplace(format, block_frames_at(format.rate));
        PaStream* stream = nullptr;
        PaError result = Pa_OpenStream(&stream, &input, nullptr, format.rate, block_frames_at(format.rate), paNoFlag,
                                       &PortAudioStream::arrived, this);
        if (result != paNoError) fail("打开", result);
        stream_ = stream;
        result = Pa_SetStreamFinishedCallback(stream_, &PortAudioStream::finished);
        if (result != paNoError) {
            Pa_CloseStream(stream_);
            fail("打开", result);
        }
    }
    ~PortAudioStream() override {
        // Closing also stops a stream that is still running; the callback has
        // ended when it returns.
        Pa_CloseStream(stream_);
    }
    PortAudioStream(const PortAudioStream&) = delete;
    PortAudioStream& operator=(const PortAudioStream&) = delete;

    void start() override {
        const PaError result = Pa_StartStream(stream_);
        if (result != paNoError) fail("启动", result);
        started_ = true;
    }

    ReadResult read(char* block, std::chrono::steady_clock::time_point deadline) override {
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

    void stop() override {
        if (!started_) return;
        started_ = false;
        bool lost = false;
        {
            std::lock_guard guard(mutex_);
            lost = lost_ || ended_;
        }
        // A device that stalled or went away is not waited for.
        const PaError result = lost ? Pa_AbortStream(stream_) : Pa_StopStream(stream_);
        if (result != paNoError && result != paStreamIsStopped) fail("停止", result);
    }

private:
    static int arrived(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags flags, void* self) {
        auto& stream = *static_cast<PortAudioStream*>(self);
        const bool overflow = (flags & paInputOverflow) != 0;
        if (stream.conversion_) {
            const auto samples = stream.conversion_->convert(static_cast<const float*>(input), frames);
            stream.take(samples.data(), samples.size(), overflow);
        } else {
            stream.take(static_cast<const std::int16_t*>(input), frames, overflow);
        }
        return paContinue;
    }
    static void finished(void* self) {
        auto& stream = *static_cast<PortAudioStream*>(self);
        {
            std::lock_guard guard(stream.mutex_);
            stream.ended_ = true;
        }
        stream.arrived_.notify_all();
    }

    void take(const std::int16_t* samples, std::size_t frames, bool overflow) {
        {
            std::lock_guard guard(mutex_);
            if (overflow) overflowed_ = true;
            const std::size_t room = RING_FRAMES - queued_;
            const std::size_t kept = std::min(frames, room);
            if (kept < frames) overflowed_ = true;
            for (std::size_t i = 0; i < kept; ++i) {
                ring_[(first_ + queued_ + i) % RING_FRAMES] = samples != nullptr ? samples[i] : 0;
            }
            queued_ += kept;
        }
        arrived_.notify_one();
    }

    PaStream* stream_ = nullptr;
    bool started_ = false;  // the worker's alone
    std::optional<CaptureConversion> conversion_;  // the callback's alone

    std::mutex mutex_;  // guards what the callback shares with the worker
    std::condition_variable arrived_;
    std::vector<std::int16_t> ring_;
    std::size_t first_ = 0;
    std::size_t queued_ = 0;
    bool overflowed_ = false;
    bool ended_ = false;  // the stream stopped delivering (device error, or stopped)
    bool lost_ = false;   // a read found the device stalled or gone
};

class PortAudioDevice final : public CaptureDevice {
public:
    void ensure_access() override {
        if (platform::microphone_access(MICROPHONE_ANSWER_WAIT) != platform::MicrophoneAccess::granted)
            throw AudioError(MICROPHONE_DENIED);
    }

    std::unique_ptr<CaptureStream> open(long long device_index) override {
        const PaDeviceIndex count = Pa_GetDeviceCount();
        if (count < 0) fail("打开", count);
        if (device_index < 0 || device_index >= count) fail("打开", paInvalidDevice);
        const PaDeviceInfo* info = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device_index));
        if (info == nullptr) fail("打开", paInvalidDevice);

        PaStreamParameters input{};
        input.device = static_cast<PaDeviceIndex>(device_index);
        input.suggestedLatency = info->defaultHighInputLatency;
        // 16 kHz mono as it is where the device takes it; else a format it
        // takes, in float for the conversion.
        const auto takes = [&input](const CaptureFormat& format) {
            PaStreamParameters tried = input;
            tried.channelCount = format.channels;
            tried.sampleFormat = sample_format_of(format);
            return Pa_IsFormatSupported(&tried, nullptr, format.rate) == paFormatIsSupported;
        };
        const auto format = choose_capture_format(static_cast<int>(std::lround(info->defaultSampleRate)),
                                                  info->maxInputChannels, takes);
        if (!format) fail("打开", paInvalidSampleRate);
        input.channelCount = format->channels;
        input.sampleFormat = sample_format_of(*format);
        return std::make_unique<PortAudioStream>(input, *format);
    }
};

}  // namespace

std::shared_ptr<CaptureDevice> portaudio_capture() {
    return std::make_shared<PortAudioDevice>();
}

}  // namespace quilmar
