#include "quilmar/engine/capture.hpp"
#include "quilmar/engine/capture_conversion.hpp"
#include "quilmar/engine/capture_feed.hpp"
#include "quilmar/engine/capture_refusal.hpp"

#include "platform/platform.hpp"

#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace quilmar {
namespace {

[[noreturn]] void fail(const char* step, PaError error) {
    // Refused by the system or held by another program: its own text.
    if (error == paInvalidDevice || error == paUnanticipatedHostError || error == paDeviceUnavailable ||
        error == paInvalidSampleRate) {
        if (const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo(); host != nullptr) {
            if (auto refused = refused_microphone_text(host->hostApiType, host->errorCode)) throw AudioError(*refused);
        }
    }
    throw AudioError(std::string("麦克风") + step + "失败：" + Pa_GetErrorText(error));
}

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
// runs PortAudio's callback, which fills the feed that `read` drains with a
// deadline. The stream is opened by the constructor and closed by the
// destructor; the callback never outlives it.
class PortAudioStream final : public CaptureStream {
public:
    PortAudioStream(const PaStreamParameters& input, CaptureFormat format, OverflowFlag flag) : feed_(format, flag) {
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
        return feed_.read(block, deadline);
    }

    void stop() override {
        if (!started_) return;
        started_ = false;
        // A device that stalled or went away is not waited for.
        const PaError result = feed_.lost() ? Pa_AbortStream(stream_) : Pa_StopStream(stream_);
        if (result != paNoError && result != paStreamIsStopped) fail("停止", result);
    }

private:
    static int arrived(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                       PaStreamCallbackFlags flags, void* self) {
        auto& stream = *static_cast<PortAudioStream*>(self);
        stream.feed_.arrived(input, std::min<std::size_t>(frames, stream.feed_.max_frames()),
                             (flags & paInputOverflow) != 0, time != nullptr ? time->inputBufferAdcTime : 0.0);
        return paContinue;
    }
    static void finished(void* self) { static_cast<PortAudioStream*>(self)->feed_.ended(); }

    PaStream* stream_ = nullptr;
    bool started_ = false;  // the worker's alone
    CaptureFeed feed_;
};

// Core Audio reports the input device's processor overloads as input
// overflow, also when no sample was lost.
OverflowFlag overflow_flag_of(const PaDeviceInfo& info) {
    const PaHostApiInfo* host = Pa_GetHostApiInfo(info.hostApi);
    return host != nullptr && host->type == paCoreAudio ? OverflowFlag::also_overload : OverflowFlag::lost_input;
}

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
        // No format taken: a refusal shows in the host's last error.
        if (!format) fail("打开", paInvalidSampleRate);
        input.channelCount = format->channels;
        input.sampleFormat = sample_format_of(*format);
        return std::make_unique<PortAudioStream>(input, *format, overflow_flag_of(*info));
    }
};

}  // namespace

std::shared_ptr<CaptureDevice> portaudio_capture() {
    return std::make_shared<PortAudioDevice>();
}

}  // namespace quilmar
