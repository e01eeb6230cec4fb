// A whole translation under Wine with the product's parts: PortAudio
// (through Wine's audio) capturing the lane's PulseAudio virtual microphone,
// the Windows guard over Wine's real Core Audio endpoints, the gateway
// session against the Linux local_gateway (through the lane's launcher) and
// the hub with one OBS listener.
#include "engine_fixture.hpp"
#include "local_gateway_process.hpp"

#include "audio_safety/endpoint_output_safety.hpp"
#include "audio_safety/windows_endpoints.hpp"
#include "quilmar/broadcast/broadcast.hpp"
#include "quilmar/engine/engine.hpp"
#include "quilmar/engine/microphone_meter.hpp"

#include <portaudio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

using namespace std::chrono_literals;
using engine_test::QueueReader;
using engine_test::wait_until;

constexpr const char* TOKEN = "tok_Windows-Live-1";

// Wine's real endpoint listing, read as muted: Wine 8 keeps a SetMute only
// in the one endpoint volume object it was made on, so the product's guard
// never reads "muted" there (see windows_output_safety_test).
class MutedUnderWine final : public audio_safety::EndpointLister {
public:
    std::vector<audio_safety::Endpoint> list() override {
        auto endpoints = real_.list();
        for (auto& endpoint : endpoints) endpoint.muted = true;
        return endpoints;
    }

private:
    audio_safety::ComRenderEndpoints real_;
};

// The lane's virtual microphone, named in Chinese, among PortAudio's
// inputs; -1 when no input carries its name intact.
constexpr const char* LANE_MICROPHONE = "直播麦克风";
long long lane_microphone() {
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info && info->maxInputChannels > 0 && std::string(info->name).find(LANE_MICROPHONE) != std::string::npos)
            return i;
    }
    return -1;
}

TEST(WindowsLiveRun, CapturesTranslatesAndFeedsObs) {
    ASSERT_EQ(Pa_Initialize(), paNoError);
    test_support::LocalGatewayProcess gateway(
        TOKEN, {"--mode=script", "--after-ready=transcript=Hello from Wine;audio=9600",
                "--on-stop=audio=4800;finished_usage"});
    setenv("LIVE_TRANSLATOR_GATEWAY_URL", gateway.url().c_str(), 1);
    const long long microphone = lane_microphone();
    ASSERT_GE(microphone, 0) << "no input named " << LANE_MICROPHONE << " under Wine";
    // The endpoint's own format, which the capture opens (no mono emulation).
    const PaDeviceInfo* info = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(microphone));
    std::printf("[ endpoint ] %s (%s): %d input channels at %.0f Hz\n", LANE_MICROPHONE,
                Pa_GetHostApiInfo(info->hostApi)->name, info->maxInputChannels, info->defaultSampleRate);

    quilmar::obs_feed::Broadcast hub;
    {
        quilmar::Engine engine(hub,
                               std::make_unique<audio_safety::WindowsOutputSafety>(std::make_unique<MutedUnderWine>()));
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
        EXPECT_EQ(status.at("error"), "") << status;
        EXPECT_GE(obs.audio_bytes(), 9600 + 4800);
        hub.unsubscribe(obs.queue());
    }
    unsetenv("LIVE_TRANSLATOR_GATEWAY_URL");
    Pa_Terminate();
}

// The lane's 2-input interface (8 kHz stereo, a tone at -15 dBFS on input 2
// only): the capture opens the endpoint at its own format, so no mono
// emulation drops the right channel, and the voice's channel is chosen: the
// run's blocks carry the tone at its level, where the mean of the channels
// would be 6 dB down.
constexpr const char* LANE_INTERFACE = "双声道接口";

TEST(WindowsLiveRun, AStereoEndpointWithTheVoiceOnItsSecondInputReachesTheRunAtItsLevel) {
    ASSERT_EQ(Pa_Initialize(), paNoError);
    long long interface = -1;
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        const PaHostApiInfo* host = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
        if (info && host && host->type == paWASAPI && info->maxInputChannels > 0 &&
            std::string(info->name).find(LANE_INTERFACE) != std::string::npos) {
            interface = i;
            std::printf("[ endpoint ] %s (%s): %d input channels at %.0f Hz\n", LANE_INTERFACE, host->name,
                        info->maxInputChannels, info->defaultSampleRate);
        }
    }
    if (interface < 0) {
        Pa_Terminate();
        GTEST_SKIP() << "no input named " << LANE_INTERFACE << " (the lane under Wine has one)";
    }
    test_support::LocalGatewayProcess gateway(TOKEN);
    setenv("LIVE_TRANSLATOR_GATEWAY_URL", gateway.url().c_str(), 1);
    quilmar::obs_feed::Broadcast hub;
    auto level = std::make_shared<quilmar::LevelMeter>();
    {
        quilmar::Engine engine(hub,
                               std::make_unique<audio_safety::WindowsOutputSafety>(std::make_unique<MutedUnderWine>()),
                               quilmar::metered_capture(quilmar::portaudio_capture(), level));
        QueueReader obs(hub.subscribe());
        engine.start(TOKEN, "workspace-1", interface, -1, {});
        // Two seconds in: the filter and the choice have settled.
        EXPECT_TRUE(wait_until([&] { return engine.snapshot().at("input_audio_bytes").to_number<long long>() >= 20 * 3200; },
                               20000ms))
            << "state " << engine.snapshot().at("state") << " error " << engine.snapshot().at("error");
        const double measured = level->reading().level_db;
        const double tone = 20 * std::log10(0.25 / std::sqrt(2.0));
        std::printf("[ level ] stereo endpoint under Wine, voice on input 2: %.3f dBFS (tone %.3f, mean %.3f)\n",
                    measured, tone, tone - 6.02);
        EXPECT_NEAR(measured, tone, 1.0);
        engine.stop();
        EXPECT_TRUE(wait_until([&] { return !engine.running(); }, 15000ms));
        EXPECT_EQ(engine.snapshot().at("error"), "");
        hub.unsubscribe(obs.queue());
    }
    unsetenv("LIVE_TRANSLATOR_GATEWAY_URL");
    Pa_Terminate();
}

}  // namespace
