// The engine's status and controls: the start route's validation order and
// messages, the refusals of `start`, the snapshot, `publish`, and stop and
// emergency stop while idle.
#include "engine_fixture.hpp"

#include "json_text/json_text.hpp"
#include "request_error/request_error.hpp"

#include <boost/json/array.hpp>

#include <gmock/gmock.h>

namespace engine_test {
namespace {

namespace json = boost::json;

constexpr const char* OK = "";
constexpr const char* TOKEN_REQUIRED = "请填写主播访问令牌。";
constexpr const char* DEVICES_REQUIRED = "请选择输入和输出设备。";
constexpr const char* GLOSSARY_INVALID = "术语格式错误。";
constexpr const char* OBS_ONLY = "直播模式只允许输出到 OBS，已阻止电脑直接外放译音。";
constexpr const char* ALREADY_RUNNING = "翻译已在运行";
constexpr const char* NO_LISTENER = "OBS 英文译音未连接，请先连接后再开始翻译。";
constexpr const char* NOT_MUTED = "电脑输出未静音。请将所有播放设备静音后再开始翻译。";

std::string glossary_of(int members) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += (i ? ", " : "") + ("\"term" + std::to_string(i) + "\": \"t\"");
    return text + "}";
}

struct RouteCase {
    const char* name;
    std::string body;
    const char* expected;  // "" when the start is accepted
};

void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

// The body around the members under test; `rest` completes a valid body.
std::string body(const std::string& members, const std::string& rest =
                                                 R"("input_device": 3, "output_device": -1)") {
    return "{" + members + (members.empty() || rest.empty() ? "" : ", ") + rest + "}";
}

const std::vector<RouteCase>& route_cases() {
    const std::string key = R"("api_key": "tok", "workspace_id": "w")";
    static const std::vector<RouteCase> cases{
        {"key_number", body(R"("api_key": 123, "workspace_id": "w")"), MALFORMED_REQUEST},
        {"key_null", body(R"("api_key": null, "workspace_id": "w")"), MALFORMED_REQUEST},
        {"workspace_array", body(R"("api_key": "tok", "workspace_id": [])"), MALFORMED_REQUEST},
        {"empty_key_workspace_number", body(R"("api_key": "", "workspace_id": 5)"), MALFORMED_REQUEST},
        {"key_spaces", body(R"("api_key": "   ", "workspace_id": "w")"), TOKEN_REQUIRED},
        {"key_missing", body(R"("workspace_id": "w")"), TOKEN_REQUIRED},
        {"workspace_missing", body(R"("api_key": "tok")"), TOKEN_REQUIRED},
        {"workspace_ideographic_space", body(R"("api_key": "tok", "workspace_id": "\u3000\u00a0")"),
         TOKEN_REQUIRED},
        {"token_before_devices", R"({"api_key": " "})", TOKEN_REQUIRED},
        {"input_fraction", body(key, R"("input_device": 1.0, "output_device": -1)"), DEVICES_REQUIRED},
        {"input_text", body(key, R"("input_device": "1", "output_device": -1)"), DEVICES_REQUIRED},
        {"input_true", body(key, R"("input_device": true, "output_device": -1)"), DEVICES_REQUIRED},
        {"input_exponent", body(key, R"("input_device": 1e0, "output_device": -1)"), DEVICES_REQUIRED},
        // Integers beyond 64 bits are integers all the same: an index no device has.
        {"input_beyond_64_bits", body(key, R"("input_device": 123456789012345678901234567890, "output_device": -1)"),
         OK},
        {"input_beyond_64_bits_negative", body(key, R"("input_device": -99999999999999999999, "output_device": -1)"),
         OK},
        {"output_beyond_64_bits", body(key, R"("input_device": 3, "output_device": -99999999999999999999)"),
         OBS_ONLY},
        {"input_missing", body(key, R"("output_device": -1)"), DEVICES_REQUIRED},
        {"output_missing", body(key, R"("input_device": 3)"), DEVICES_REQUIRED},
        {"output_null", body(key, R"("input_device": 3, "output_device": null)"), DEVICES_REQUIRED},
        {"devices_before_glossary", body(key, R"("phrases": null)"), DEVICES_REQUIRED},
        {"phrases_1000", body(key + R"(, "phrases": )" + glossary_of(1000)), OK},
        {"phrases_1001", body(key + R"(, "phrases": )" + glossary_of(1001)), GLOSSARY_INVALID},
        {"phrases_ideographic_value", body(key + R"(, "phrases": {"直播": "\u3000"})"), GLOSSARY_INVALID},
        {"phrases_blank_name", body(key + R"(, "phrases": {" ": "live"})"), GLOSSARY_INVALID},
        {"phrases_number_value", body(key + R"(, "phrases": {"直播": 1})"), GLOSSARY_INVALID},
        {"phrases_null", body(key + R"(, "phrases": null)"), GLOSSARY_INVALID},
        {"phrases_array", body(key + R"(, "phrases": [])"), GLOSSARY_INVALID},
        {"phrases_absent", body(key), OK},
        {"phrases_untrimmed", body(key + R"(, "phrases": {" 直播 ": "live "})"), OK},
        {"other_members_ignored", body(key + R"(, "extra": [1, 2])"), OK},
        {"output_zero", body(key, R"("input_device": 3, "output_device": 0)"), OBS_ONLY},
    };
    return cases;
}

class StartRoute : public EngineFixture, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(StartRoute, ValidatesInOrder) {
    const RouteCase& c = GetParam();
    const auto parsed = json_text::parse(c.body);
    ASSERT_TRUE(parsed && parsed->is_object()) << c.body;
    if (*c.expected) {
        try {
            quilmar::start_route(*engine, parsed->as_object());
            FAIL() << "accepted";
        } catch (const RequestError& refused) {
            EXPECT_STREQ(refused.what(), c.expected);
        }
        EXPECT_FALSE(engine->running());
        EXPECT_EQ(state(), "已停止");
        return;
    }
    EXPECT_EQ(quilmar::start_route(*engine, parsed->as_object()), (json::object{{"ok", true}}));
    expect_state("翻译中，请对着麦克风说中文");
    // The glossary reaches the gateway as received.
    const auto configure = json_text::parse(gateway.last()->texts().at(0));
    const auto& sent = configure->as_object().at("phrases").as_object();
    const auto& given = parsed->as_object().if_contains("phrases");
    EXPECT_EQ(sent, given ? given->as_object() : json::object());
}

INSTANTIATE_TEST_SUITE_P(Bodies, StartRoute, ::testing::ValuesIn(route_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineFixture, OutputDeviceIsRefusedBeforeTheGuardAndTheListener) {
    guard->answer(ScriptedGuard::unsafe(NOT_MUTED));
    disconnect_obs();
    const json::object request{{"api_key", "tok"}, {"workspace_id", "w"}, {"input_device", 3}, {"output_device", 0}};
    try {
        quilmar::start_route(*engine, request);
        FAIL() << "accepted";
    } catch (const RequestError& refused) {
        EXPECT_STREQ(refused.what(), OBS_ONLY);
    }
    EXPECT_EQ(guard->reads(), 0);
}

TEST_F(EngineFixture, RefusalsComeInOrderAndChangeNothing) {
    start();
    expect_state("翻译中，请对着麦克风说中文");
    const int connections = gateway.connections();

    // Running (the worker held in a read) without a listener and an output
    // unmuted: the guard's message, then "already running", never the listener's.
    capture->read_gate.close();
    ASSERT_TRUE(wait_until([&] { return capture->read_gate.waiting() == 1; }));
    disconnect_obs();
    guard->answer(ScriptedGuard::unsafe(NOT_MUTED));
    EXPECT_THROW(
        try { start(); } catch (const RequestError& refused) {
            EXPECT_STREQ(refused.what(), NOT_MUTED);
            throw;
        },
        RequestError);

    guard->answer(ScriptedGuard::safe());
    EXPECT_THROW(
        try { start(); } catch (const RequestError& refused) {
            EXPECT_STREQ(refused.what(), ALREADY_RUNNING);
            throw;
        },
        RequestError);
    EXPECT_EQ(gateway.connections(), connections);
    EXPECT_TRUE(engine->running());
    EXPECT_EQ(state(), "翻译中，请对着麦克风说中文");
    capture->read_gate.open();
    expect_idle();
    EXPECT_EQ(error(), "OBS 英文译音未连接，已停止收音；请检查 OBS。");
}

TEST_F(EngineFixture, StartWithoutListenerKeepsThePreviousRun) {
    start();
    expect_state("翻译中，请对着麦克风说中文");
    gateway.last()->push_json({{"type", "transcript"}, {"delta", "Hello there."}});
    ASSERT_TRUE(wait_until([&] { return snapshot().at("transcript") == "Hello there."; }));
    gateway.last()->push_json({{"type", "stopped"}, {"message", "翻译服务断开，请重新启动。"}});
    expect_idle();
    const auto before = snapshot();
    EXPECT_EQ(before.at("error"), "翻译服务断开，请重新启动。");

    disconnect_obs();
    try {
        start();
        FAIL() << "accepted";
    } catch (const RequestError& refused) {
        EXPECT_STREQ(refused.what(), NO_LISTENER);
    }
    const auto after = snapshot();
    for (const char* member : {"state", "error", "transcript", "usage", "diagnostic", "input_audio_bytes"})
        EXPECT_EQ(after.at(member), before.at(member)) << member;
}

TEST_F(EngineFixture, SnapshotBeforeAnyStart) {
    const auto now = snapshot();
    std::vector<std::string> members;
    for (const auto& member : now) members.emplace_back(member.key());
    EXPECT_THAT(members, ::testing::ElementsAre("state", "error", "transcript", "usage", "running", "obs_listeners",
                                                "obs_issue", "audio_bytes", "broadcast_bytes", "obs_playback",
                                                "diagnostic", "input_audio_bytes", "capture_elapsed"));
    EXPECT_EQ(now.at("state"), "已停止");
    EXPECT_EQ(now.at("error"), "");
    EXPECT_EQ(now.at("transcript"), "");
    EXPECT_TRUE(now.at("usage").is_null());
    EXPECT_EQ(now.at("running"), false);
    EXPECT_EQ(now.at("obs_listeners"), 1);
    EXPECT_EQ(now.at("obs_issue"), "");
    EXPECT_EQ(now.at("audio_bytes"), 0);
    EXPECT_EQ(now.at("broadcast_bytes"), 0);
    EXPECT_EQ(now.at("obs_playback"), hub.metric_status());
    EXPECT_TRUE(now.at("diagnostic").is_null());
    EXPECT_EQ(now.at("input_audio_bytes"), 0);
    EXPECT_TRUE(now.at("capture_elapsed").is_null());
    EXPECT_EQ(json_text::write(quilmar::status_route(*engine)), json_text::write(now));
}

TEST_F(EngineFixture, RunInfoNamesTheRunsWorkspaceAndMicrophoneNeverTheToken) {
    const auto before = engine->run_info();
    EXPECT_EQ(before.at("running"), false);
    EXPECT_EQ(before.at("workspace_id"), "");
    EXPECT_TRUE(before.at("input_device").is_null());

    start();
    expect_state("翻译中，请对着麦克风说中文");
    const auto during = engine->run_info();
    EXPECT_EQ(during.at("running"), true);
    EXPECT_EQ(during.at("workspace_id"), "workspace-1");
    EXPECT_EQ(during.at("input_device"), 3);
    EXPECT_EQ(json_text::write(during).find(TOKEN), std::string::npos);

    engine->stop();
    gateway.last()->push_json({{"type", "stopped"}});
    expect_idle();
    EXPECT_EQ(engine->run_info().at("running"), false);
    EXPECT_EQ(engine->run_info().at("workspace_id"), "workspace-1");
}

TEST_F(EngineFixture, TranscriptKeepsItsLastTenThousandCharacters) {
    // 3-byte characters, so a cut by bytes would differ from one by characters.
    std::string all;
    for (int piece = 0; piece < 7; ++piece) {
        std::string text;
        for (int i = 0; i < 1500; ++i) text += (i % 2 ? "译" : std::to_string(piece));
        engine->publish(std::nullopt, std::nullopt, text);
        all += text;
    }
    engine->publish(std::nullopt, std::nullopt, "");
    const std::string transcript(snapshot().at("transcript").as_string());
    // 7 * 1500 = 10500 characters were given.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < all.size();) {
        const auto lead = static_cast<unsigned char>(all[i]);
        const std::size_t width = lead < 0x80 ? 1 : 3;
        i += width;
        ++chars;
    }
    ASSERT_EQ(chars, 10500u);
    // The last 10000 characters: drop the first 500 (250 one-byte digits, 250 three-byte "译").
    EXPECT_EQ(transcript, all.substr(250 * 1 + 250 * 3));
}

TEST_F(EngineFixture, FirstErrorWinsAndStateIsReplaced) {
    engine->publish("a", "first");
    engine->publish(std::nullopt, "second");
    engine->publish("b");
    EXPECT_EQ(state(), "b");
    EXPECT_EQ(error(), "first");
}

TEST_F(EngineFixture, StopWhileIdle) {
    EXPECT_EQ(quilmar::stop_route(*engine), (json::object{{"ok", true}}));
    EXPECT_EQ(state(), "正在停止并等待尾句……");
    EXPECT_EQ(error(), "");
    EXPECT_FALSE(engine->running());
    EXPECT_FALSE(hub_halted());
}

TEST_F(EngineFixture, EmergencyStopWhileIdleHaltsTheHub) {
    engine->publish(std::nullopt, std::nullopt, "kept");
    EXPECT_EQ(quilmar::emergency_stop_route(*engine), (json::object{{"ok", true}}));
    EXPECT_EQ(state(), "正在紧急停止……");
    EXPECT_EQ(error(), quilmar::EMERGENCY_REASON);
    EXPECT_FALSE(engine->running());
    ASSERT_TRUE(wait_until([&] { return obs->halts() == 1; }));
    EXPECT_TRUE(hub_halted());

    // A second emergency stop keeps the first reason; the next start clears it
    // and lets audio through again.
    engine->emergency_stop("other");
    EXPECT_EQ(error(), quilmar::EMERGENCY_REASON);
    start();
    expect_state("翻译中，请对着麦克风说中文");
    const auto now = snapshot();
    EXPECT_EQ(now.at("error"), "");
    EXPECT_EQ(now.at("transcript"), "");
    EXPECT_FALSE(hub_halted());
}

TEST_F(EngineFixture, AcceptedStartResetsTheLastRun) {
    start();
    expect_state("翻译中，请对着麦克风说中文");
    auto first = gateway.last();
    first->push_binary(std::string(4800, '\1'));
    first->push_json({{"type", "transcript"}, {"delta", "One."}});
    expect_blocks(2);
    first->push_end();
    expect_idle();
    auto ended = snapshot();
    EXPECT_EQ(ended.at("error"), "云端翻译已断开，请检查后重新开始。");
    EXPECT_FALSE(ended.at("diagnostic").is_null());
    EXPECT_GT(ended.at("audio_bytes").to_number<long long>(), 0);
    ASSERT_TRUE(ended.at("capture_elapsed").is_double());
    // capture_elapsed keeps counting after the run.
    const double elapsed = ended.at("capture_elapsed").as_double();
    std::this_thread::sleep_for(30ms);
    EXPECT_GT(snapshot().at("capture_elapsed").as_double(), elapsed);

    capture->start_gate.close();
    start();
    expect_state("正在启动麦克风……");
    const auto fresh = snapshot();
    EXPECT_EQ(fresh.at("error"), "");
    EXPECT_EQ(fresh.at("transcript"), "");
    EXPECT_TRUE(fresh.at("usage").is_null());
    EXPECT_TRUE(fresh.at("diagnostic").is_null());
    EXPECT_EQ(fresh.at("audio_bytes"), 0);
    EXPECT_EQ(fresh.at("broadcast_bytes"), 0);
    EXPECT_EQ(fresh.at("input_audio_bytes"), 0);
    EXPECT_TRUE(fresh.at("capture_elapsed").is_null());
    capture->start_gate.open();
}

}  // namespace
}  // namespace engine_test
