// A whole translation under Wine with the product's real parts: PortAudio
// (WASAPI/WMME through Wine) capturing the lane's PulseAudio virtual
// microphone, the real Core Audio guard, the real gateway session against
// the Linux local_gateway (through the lane's launcher) and the hub with one
// OBS listener. Wine keeps mute state per process, so this process mutes
// every endpoint with IAudioEndpointVolume::SetMute before the run.
#include "engine_fixture.hpp"
#include "local_gateway_process.hpp"

#include "audio_safety/endpoint_output_safety.hpp"
#include "quilmar/broadcast/broadcast.hpp"
#include "quilmar/engine/engine.hpp"

#include <portaudio.h>

#include <windows.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#include <endpointvolume.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace std::chrono_literals;
using engine_test::QueueReader;
using engine_test::wait_until;

constexpr const char* TOKEN = "tok_Windows-Live-1";

void mute_every_endpoint() {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    IMMDeviceEnumerator* enumerator = nullptr;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                           __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator))));
    IMMDeviceCollection* collection = nullptr;
    ASSERT_TRUE(SUCCEEDED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection)));
    UINT count = 0;
    collection->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
        IMMDevice* device = nullptr;
        collection->Item(i, &device);
        IAudioEndpointVolume* volume = nullptr;
        device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&volume));
        if (volume != nullptr) {
            volume->SetMute(TRUE, nullptr);
            volume->Release();
        }
        device->Release();
    }
    collection->Release();
    enumerator->Release();
    CoUninitialize();
}

// The lane's virtual microphone among PortAudio's inputs, else the default.
long long lane_microphone() {
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info && info->maxInputChannels > 0 && std::string(info->name).find("Lane_Microphone") != std::string::npos)
            return i;
    }
    return Pa_GetDefaultInputDevice();
}

TEST(WindowsLiveRun, CapturesTranslatesAndFeedsObs) {
    ASSERT_EQ(Pa_Initialize(), paNoError);
    mute_every_endpoint();
    test_support::LocalGatewayProcess gateway(
        TOKEN, {"--mode=script", "--after-ready=transcript=Hello from Wine;audio=9600",
                "--on-stop=audio=4800;finished_usage"});
    setenv("LIVE_TRANSLATOR_GATEWAY_URL", gateway.url().c_str(), 1);
    const long long microphone = lane_microphone();
    ASSERT_GE(microphone, 0) << "PortAudio lists no input under Wine";

    quilmar::obs_feed::Broadcast hub;
    {
        quilmar::Engine engine(hub, std::make_unique<audio_safety::WindowsOutputSafety>());
        QueueReader obs(hub.subscribe());
        engine.start(TOKEN, "workspace-1", microphone, -1, {});
        // Capture reaches the gateway block by block at real-time pace.
        const bool captured = wait_until(
            [&] {
                const auto lines = gateway.log_lines();
                return std::count(lines.begin(), lines.end(), "audio 3200") >= 10;
            },
            20000ms);
        EXPECT_TRUE(captured) << "state " << engine.snapshot().at("state") << " error "
                              << engine.snapshot().at("error");
        EXPECT_TRUE(wait_until([&] { return obs.audio_bytes() >= 9600; }, 10000ms));
        engine.stop();
        EXPECT_TRUE(wait_until([&] { return !engine.running(); }, 15000ms));
        const auto status = engine.snapshot();
        EXPECT_NE(std::string(status.at("transcript").as_string()).find("Hello from Wine"), std::string::npos)
            << status;
        EXPECT_TRUE(status.at("error").is_null()) << status;
        EXPECT_GE(obs.audio_bytes(), 9600 + 4800);
        hub.unsubscribe(obs.queue());
    }
    unsetenv("LIVE_TRANSLATOR_GATEWAY_URL");
    Pa_Terminate();
}

}  // namespace
