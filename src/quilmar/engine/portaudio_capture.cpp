#include "quilmar/engine/capture.hpp"

#include "platform/platform.hpp"

#include <portaudio.h>

#include <limits>

namespace quilmar {
namespace {

[[noreturn]] void fail(const char* step, PaError error) {
    throw AudioError(std::string("麦克风") + step + "失败：" + Pa_GetErrorText(error));
}

class PortAudioStream final : public CaptureStream {
public:
    explicit PortAudioStream(PaStream* stream) : stream_(stream) {}
    ~PortAudioStream() override {
        // Closing also stops a stream that is still running.
        Pa_CloseStream(stream_);
    }

    void start() override {
        const PaError result = Pa_StartStream(stream_);
        if (result != paNoError) fail("启动", result);
        started_ = true;
    }

    bool read(char* block) override {
        const PaError result = Pa_ReadStream(stream_, block, BLOCK_FRAMES);
        if (result == paInputOverflowed) return true;
        if (result != paNoError) fail("读取", result);
        return false;
    }

    void stop() override {
        if (!started_) return;
        started_ = false;
        const PaError result = Pa_StopStream(stream_);
        if (result != paNoError && result != paStreamIsStopped) fail("停止", result);
    }

private:
    PaStream* stream_;
    bool started_ = false;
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
        input.channelCount = 1;
        input.sampleFormat = paInt16;
        input.suggestedLatency = info->defaultHighInputLatency;
        PaStream* stream = nullptr;
        const PaError result =
            Pa_OpenStream(&stream, &input, nullptr, CAPTURE_RATE, BLOCK_FRAMES, paNoFlag, nullptr, nullptr);
        if (result != paNoError) fail("打开", result);
        return std::make_unique<PortAudioStream>(stream);
    }
};

}  // namespace

std::shared_ptr<CaptureDevice> portaudio_capture() {
    return std::make_shared<PortAudioDevice>();
}

}  // namespace quilmar
