// Translation runs end to end on real components: the quilmar_server program
// (the sound server's microphone through libpulse, the PulseAudio output guard), a
// private PulseAudio daemon with a muted null sink and a virtual microphone
// that speaks Chinese, the local_gateway program, and an OBS page holding the
// feed open over HTTP.
#include "live_support.hpp"

#include "child_process.hpp"
#include "http_client.hpp"
#include "local_gateway_process.hpp"
#include "test_pulse/pulse_daemon.hpp"

#include "json_text/json_text.hpp"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* GATEWAY_TOKEN = "live_Token-7";
constexpr const char* TRANSLATING = "翻译中，请对着麦克风说中文";
constexpr const char* NOT_MUTED = "电脑输出未静音。请将所有播放设备静音后再开始翻译。";
constexpr const char* DEVICES_CHANGED = "电脑声音输出设备发生变化，已紧急停止；请重新检查后手动启动。";

using engine_live::wait_until;

std::string local_token() {
    std::string token = "EngineLiveTest_";
    token.resize(43, 'x');
    return token;
}

// One quilmar_server console entry with its own gateway endpoint.
class Server {
public:
    Server(const test_pulse::PulseDaemon& pulse, const std::string& gateway_url) {
        auto entry = engine_live::start_console_entry(ORVESSA_QUILMAR_SERVER_PATH, pulse.environment(), gateway_url,
                                                      token, state_.path(), 20s);
        process_ = std::move(entry.process);
        port = entry.port;
    }

    json::object get(const std::string& target) const {
        const auto reply = test_support::send_raw(port, test_support::get_request(port, target, token));
        auto value = json_text::parse(reply.body);
        if (reply.status != 200 || !value || !value->is_object()) throw std::runtime_error("GET " + target + ": " + reply.raw);
        return value->as_object();
    }
    test_support::RawResponse post(const std::string& target, const json::object& body) const {
        return test_support::send_raw(port, test_support::post_request(port, target, token, json_text::write(body)));
    }
    json::object status() const { return get("/api/status"); }
    std::string state() const { return std::string(status().at("state").as_string()); }

    // The capture device PortAudio reaches PulseAudio through.
    long long pulse_input() const {
        return engine_live::pulse_input(get("/api/devices"));
    }

    test_support::RawResponse start(const std::string& gateway_token = GATEWAY_TOKEN) const {
        return post("/api/start", {{"api_key", gateway_token},
                                   {"workspace_id", "live-workspace"},
                                   {"input_device", pulse_input()},
                                   {"output_device", -1},
                                   {"phrases", {{"直播", "live stream"}}}});
    }

    bool wait_state(const std::string& text, std::chrono::milliseconds limit = 15s) const {
        return wait_until([&] { return state() == text; }, limit);
    }
    bool wait_idle(std::chrono::milliseconds limit = 20s) const {
        return wait_until([&] { return status().at("running") == false; }, limit);
    }

    const std::string token = local_token();
    unsigned short port = 0;

private:
    test_support::TempDir state_;
    std::unique_ptr<test_support::ChildProcess> process_;
};

class LiveRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        speech_ = engine_live::speech_pcm("大家好，欢迎来到今天的直播。我们马上开始。", 1500);
        if (speech_.empty()) return;
        pulse_ = std::make_unique<test_pulse::PulseDaemon>(std::vector<std::string>{"speakers"});
        pulse_->add_pipe_source("microphone", speech_, test_pulse::AfterEnd::loop);
        pulse_->set_default_source("microphone");
        pulse_->set_all_sinks_mute(true);
    }
    static void TearDownTestSuite() { pulse_.reset(); }

    void SetUp() override {
        if (speech_.empty()) GTEST_SKIP() << "espeak-ng and sox are needed for the speech recording";
    }
    void TearDown() override {
        if (!pulse_) return;
        for (const auto& sink : std::vector<std::string>(pulse_->sinks()))
            if (sink != "speakers") pulse_->remove_sink(sink);
        pulse_->set_all_sinks_mute(true);
    }

    static std::vector<std::uint8_t> speech_;
    static std::unique_ptr<test_pulse::PulseDaemon> pulse_;
};

std::vector<std::uint8_t> LiveRun::speech_;
std::unique_ptr<test_pulse::PulseDaemon> LiveRun::pulse_;

bool logged(const test_support::LocalGatewayProcess& gateway, const std::string& line) {
    for (const auto& entry : gateway.log_lines())
        if (entry == line) return true;
    return false;
}

TEST_F(LiveRun, SpeechIsTranslatedToTheObsPageAndAGracefulStopWaitsForTheLastSentence) {
    test_support::LocalGatewayProcess gateway(GATEWAY_TOKEN);
    Server server(*pulse_, gateway.url());
    engine_live::FeedClient page(server.port, server.token);
    ASSERT_TRUE(page.connected());

    const auto reply = server.start();
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, R"({"ok": true})");
    ASSERT_TRUE(server.wait_state(TRANSLATING)) << server.state() << testing::PrintToString(gateway.log_lines());

    // Capture PCM goes up block by block.
    long long last = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto bytes = server.status().at("input_audio_bytes").to_number<long long>();
            EXPECT_EQ(bytes % 3200, 0);
            EXPECT_GE(bytes, last);
            last = bytes;
            return bytes >= 10 * 3200;
        },
        10s));

    // The soundcheck answers each stretch of speech with English audio and text.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto now = server.status();
            return now.at("audio_bytes").to_number<long long>() > 0 && !now.at("transcript").as_string().empty();
        },
        20s))
        << json_text::write(server.status());
    ASSERT_TRUE(wait_until([&] { return page.audio_bytes() > 0; }, 5s));
    const auto during = server.status();
    EXPECT_EQ(during.at("broadcast_bytes"), during.at("audio_bytes"));
    EXPECT_EQ(during.at("obs_listeners"), 1);
    EXPECT_NE(std::string(during.at("transcript").as_string()).find("Soundcheck"), std::string::npos);

    ASSERT_EQ(server.post("/api/stop", {}).status, 200);
    ASSERT_TRUE(server.wait_idle());
    const auto end = server.status();
    EXPECT_EQ(end.at("state"), "已停止");
    EXPECT_EQ(end.at("error"), "") << json_text::write(end);
    ASSERT_TRUE(end.at("usage").is_object()) << json_text::write(end);
    EXPECT_TRUE(end.at("usage").as_object().contains("input_seconds"));
    EXPECT_EQ(end.at("broadcast_bytes"), end.at("audio_bytes"));
    EXPECT_EQ(page.audio_bytes(), end.at("audio_bytes").to_number<long long>());
    EXPECT_EQ(page.halts(), 1);  // the start's only
    EXPECT_TRUE(logged(gateway, "stop"));
}

struct OutputChange {
    const char* name;
    std::function<void(test_pulse::PulseDaemon&)> before;  // while idle
    std::function<void(test_pulse::PulseDaemon&)> during;  // while translating
    const char* error;
};

void PrintTo(const OutputChange& c, std::ostream* out) { *out << c.name; }

class OutputChanges : public LiveRun, public ::testing::WithParamInterface<OutputChange> {};

TEST_P(OutputChanges, StopAtOnceAndHaltTheObsPage) {
    test_support::LocalGatewayProcess gateway(GATEWAY_TOKEN);
    Server server(*pulse_, gateway.url());
    engine_live::FeedClient page(server.port, server.token);
    GetParam().before(*pulse_);
    ASSERT_EQ(server.start().status, 200);
    ASSERT_TRUE(server.wait_state(TRANSLATING)) << server.state();
    ASSERT_TRUE(wait_until([&] { return server.status().at("input_audio_bytes").to_number<long long>() > 0; }, 5s));
    ASSERT_TRUE(wait_until([&] { return page.halts() == 1; }, 2s));

    GetParam().during(*pulse_);
    ASSERT_TRUE(server.wait_idle(5s));
    EXPECT_EQ(server.status().at("error"), GetParam().error);
    ASSERT_TRUE(wait_until([&] { return page.halts() == 2; }, 2s));
    EXPECT_FALSE(logged(gateway, "stop"));  // aborted, no final sentence
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, OutputChanges,
    ::testing::Values(
        OutputChange{"unmuted", [](test_pulse::PulseDaemon&) {},
                     [](test_pulse::PulseDaemon& pulse) { pulse.set_sink_mute("speakers", false); }, NOT_MUTED},
        // The restore module brings the added sink back muted, as the
        // system would for a known device: only the device set changes.
        OutputChange{"added",
                     [](test_pulse::PulseDaemon& pulse) {
                         try {
                             pulse.pactl({"load-module", "module-device-restore"});
                         } catch (const std::exception&) {
                             // already loaded by an earlier case
                         }
                         pulse.add_sink("headphones");
                         pulse.set_sink_mute("headphones", true);
                         pulse.remove_sink("headphones");
                     },
                     [](test_pulse::PulseDaemon& pulse) { pulse.add_sink("headphones"); }, DEVICES_CHANGED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveRun, ObsPageLeavingStopsGracefully) {
    test_support::LocalGatewayProcess gateway(GATEWAY_TOKEN);
    Server server(*pulse_, gateway.url());
    engine_live::FeedClient page(server.port, server.token);
    ASSERT_EQ(server.start().status, 200);
    ASSERT_TRUE(server.wait_state(TRANSLATING)) << server.state();
    page.leave();
    ASSERT_TRUE(server.wait_idle(25s));
    const std::string error(server.status().at("error").as_string());
    EXPECT_TRUE(error == "OBS 英文译音未连接，已停止收音；请检查 OBS。" ||
                error == "OBS 英文译音未连接，已暂停翻译；请检查 OBS。")
        << error;
    EXPECT_TRUE(logged(gateway, "stop"));  // the final sentence was awaited
}

TEST_F(LiveRun, RefusedTokenClosesTheMicrophoneForTheNextStart) {
    test_support::LocalGatewayProcess gateway(GATEWAY_TOKEN);
    Server server(*pulse_, gateway.url());
    engine_live::FeedClient page(server.port, server.token);
    ASSERT_EQ(server.start("someone_else").status, 200);
    ASSERT_TRUE(server.wait_idle());
    const auto refused = server.status();
    EXPECT_EQ(refused.at("error"), "云端连接失败，请检查网络、账号或服务状态。");
    EXPECT_EQ(refused.at("input_audio_bytes"), 0);
    EXPECT_EQ(page.halts(), 2);  // the start's and the failure path's

    ASSERT_EQ(server.start().status, 200);
    ASSERT_TRUE(server.wait_state(TRANSLATING)) << json_text::write(server.status());
    ASSERT_EQ(server.post("/api/emergency-stop", {}).status, 200);
    ASSERT_TRUE(server.wait_idle());
    EXPECT_EQ(server.status().at("error"),
              "已紧急停止：本机收音和 OBS 待播英文已清空；Facebook 缓存可能仍有尾音。");
}

// The gateway stops reading and answering a second into the speech: the run
// ends on the failure path with the text that says so, about 10 s after the
// gateway's receive buffer filled, and the OBS page drops what it holds.
TEST_F(LiveRun, AGatewayGoneQuietEndsTheRunWithItsText) {
    test_support::LocalGatewayProcess gateway(GATEWAY_TOKEN, {"--stall-after-ms=1000"});
    Server server(*pulse_, gateway.url());
    engine_live::FeedClient page(server.port, server.token);
    ASSERT_EQ(server.start().status, 200);
    ASSERT_TRUE(server.wait_state(TRANSLATING)) << server.state();
    const auto translating = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.wait_idle(30s)) << server.state();
    const auto end = server.status();
    EXPECT_EQ(end.at("error"), "云端翻译服务没有响应，已停止翻译；请检查网络后重新开始。") << json_text::write(end);
    EXPECT_GE(std::chrono::steady_clock::now() - translating, 10s);
    EXPECT_TRUE(logged(gateway, "stall"));
    EXPECT_FALSE(logged(gateway, "stop"));  // aborted: no final sentence is awaited
    ASSERT_TRUE(wait_until([&] { return page.halts() == 2; }, 2s));  // the start's and the failure path's
}

struct LostSource {
    const char* name;
    std::function<void(test_pulse::PulseDaemon&)> lose;
};

void PrintTo(const LostSource& c, std::ostream* out) { *out << c.name; }

class MicrophoneLost : public LiveRun, public ::testing::WithParamInterface<LostSource> {};

// The microphone in use fails in the middle of a run: the run ends with the
// capture-loss text, the OBS page is halted, and a start afterwards with
// another microphone translates.
TEST_P(MicrophoneLost, EndsTheRunAndTheNextStartWithANewSourceTranslates) {
    test_support::LocalGatewayProcess gateway(GATEWAY_TOKEN);
    Server server(*pulse_, gateway.url());
    engine_live::FeedClient page(server.port, server.token);
    pulse_->add_pipe_source("headset", speech_, test_pulse::AfterEnd::loop);
    pulse_->set_default_source("headset");
    ASSERT_EQ(server.start().status, 200);
    ASSERT_TRUE(server.wait_state(TRANSLATING)) << server.state();
    ASSERT_TRUE(wait_until([&] { return server.status().at("input_audio_bytes").to_number<long long>() >= 5 * 3200; }, 10s));

    GetParam().lose(*pulse_);
    ASSERT_TRUE(server.wait_idle(15s)) << json_text::write(server.status());
    const auto lost = server.status();
    EXPECT_EQ(lost.at("error"), "麦克风采集数据丢失，请检查设备及电脑负载。") << json_text::write(lost);
    EXPECT_EQ(lost.at("state"), "已停止");
    ASSERT_TRUE(wait_until([&] { return page.halts() == 2; }, 5s));  // the start's and the failure path's
    EXPECT_FALSE(logged(gateway, "stop"));                             // aborted
    try {
        pulse_->remove_pipe_source("headset");
    } catch (const std::exception&) {
        // removed by the case itself
    }

    pulse_->add_pipe_source("headset2", speech_, test_pulse::AfterEnd::loop);
    pulse_->set_default_source("headset2");
    ASSERT_EQ(server.start().status, 200);
    ASSERT_TRUE(server.wait_state(TRANSLATING)) << json_text::write(server.status());
    ASSERT_TRUE(wait_until(
        [&] {
            const auto now = server.status();
            return now.at("audio_bytes").to_number<long long>() > 0 && !now.at("transcript").as_string().empty();
        },
        20s))
        << json_text::write(server.status());
    EXPECT_EQ(server.status().at("error"), "");
    ASSERT_EQ(server.post("/api/stop", {}).status, 200);
    ASSERT_TRUE(server.wait_idle());
    pulse_->remove_pipe_source("headset2");
    pulse_->set_default_source("microphone");
    pulse_->pactl({"suspend-source", "microphone", "0"});
    pulse_->pactl({"suspend-sink", "speakers", "0"});
}

INSTANTIATE_TEST_SUITE_P(
    Sources, MicrophoneLost,
    ::testing::Values(
        // The device stops delivering (a driver or a Bluetooth link that stalls).
        LostSource{"stalls", [](test_pulse::PulseDaemon& pulse) { pulse.pactl({"suspend-source", "headset", "1"}); }},
        // The source goes away as soon as the stream has moved off it: what
        // PulseAudio does for an unplugged device, until the moved stream
        // stalls as well.
        LostSource{"removed_then_stalls",
                   [](test_pulse::PulseDaemon& pulse) {
                       pulse.pactl({"suspend-source", "microphone", "1"});
                       pulse.pactl({"suspend-sink", "speakers", "1"});  // and so its monitor
                       pulse.remove_pipe_source("headset");
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

struct GatewayEnd {
    const char* name;
    std::string after_ready;
    const char* error;
    const char* diagnostic_event;
    bool halt_possible;  // the worker's send may notice the cut first
};

void PrintTo(const GatewayEnd& c, std::ostream* out) { *out << c.name; }

class GatewayEnds : public LiveRun, public ::testing::WithParamInterface<GatewayEnd> {};

TEST_P(GatewayEnds, EndTheRunWithTheSessionText) {
    test_support::LocalGatewayProcess gateway(GATEWAY_TOKEN, {"--mode=script", "--after-ready=" + GetParam().after_ready});
    Server server(*pulse_, gateway.url());
    engine_live::FeedClient page(server.port, server.token);
    ASSERT_EQ(server.start().status, 200);
    ASSERT_TRUE(server.wait_idle());
    const auto end = server.status();
    EXPECT_EQ(end.at("error"), GetParam().error);
    ASSERT_TRUE(end.at("diagnostic").is_object()) << json_text::write(end);
    EXPECT_EQ(end.at("diagnostic").as_object().at("event"), GetParam().diagnostic_event);
    EXPECT_GT(end.at("input_audio_bytes").to_number<long long>(), 0);
    if (!GetParam().halt_possible) EXPECT_EQ(page.halts(), 1);  // not halted
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, GatewayEnds,
    ::testing::Values(GatewayEnd{"dropped", "sleep=800;drop", "云端翻译已断开，请检查后重新开始。", "receive_error", true},
                      GatewayEnd{"stopped", "sleep=800;stopped=音频发送过快，已停止翻译。",
                                 "音频发送过快，已停止翻译。", "server_error", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
