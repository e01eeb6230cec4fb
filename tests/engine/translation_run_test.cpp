// One translation run over scripted parts: the normal road and a graceful
// stop, a stop in each early stage, every row of the failure table, the
// emergency paths, late callbacks and the microphone watchdog.
#include "engine_fixture.hpp"

#include "gateway_client/endpoint_policy.hpp"
#include "gateway_client/remote_session.hpp"
#include "request_error/request_error.hpp"

#include <boost/json/string.hpp>

namespace engine_test {
namespace {

namespace json = boost::json;

constexpr const char* TRANSLATING = "翻译中，请对着麦克风说中文";
constexpr const char* NOT_MUTED = "电脑输出未静音。请将所有播放设备静音后再开始翻译。";
constexpr const char* DEVICES_CHANGED = "电脑声音输出设备发生变化，已紧急停止；请重新检查后手动启动。";
constexpr const char* OVERFLOW_TEXT = "麦克风采集数据丢失，请检查设备及电脑负载。";
constexpr const char* OBS_GONE_AT_CAPTURE = "OBS 英文译音未连接，已停止收音；请检查 OBS。";
constexpr const char* OBS_GONE_AT_PLAYBACK = "OBS 英文译音未连接，已暂停翻译；请检查 OBS。";
constexpr const char* CONNECTION_LOST = "翻译连接已断开，请检查网络和模型服务后重新开始。";
constexpr const char* UNFINISHED = "翻译未能正常结束，最后一段可能未完整输出。";

using RunTest = EngineFixture;

bool sent_stop(const std::shared_ptr<FakeConnection>& connection) {
    for (const auto& text : connection->texts())
        if (text.find("\"stop\"") != std::string::npos) return true;
    return false;
}

TEST_F(RunTest, NormalRoadAndGracefulStop) {
    capture->open_gate.close();
    gateway.connect_gate.close();
    capture->start_gate.close();
    start(TOKEN, {{"直播", "live stream"}});
    EXPECT_TRUE(engine->running());
    expect_state("正在打开麦克风……");
    capture->open_gate.open();
    expect_state("正在连接云端翻译……");
    EXPECT_EQ(capture->last_index, 3);
    gateway.connect_gate.open();
    expect_state("正在启动麦克风……");
    EXPECT_TRUE(snapshot().at("capture_elapsed").is_null());
    capture->start_gate.open();
    expect_state(TRANSLATING);

    auto connection = gateway.last();
    EXPECT_EQ(connection->texts().at(0), R"({"type": "configure", "phrases": {"直播": "live stream"}})");
    expect_blocks(5);
    const auto sent = static_cast<long long>(connection->binary_bytes());
    EXPECT_EQ(sent % 3200, 0);
    EXPECT_GE(number("input_audio_bytes"), 4 * 3200);
    EXPECT_TRUE(snapshot().at("capture_elapsed").is_number());

    connection->push_binary(std::string(12000, '\2'));
    connection->push_json({{"type", "transcript"}, {"delta", "Good evening. "}});
    connection->push_json({{"type", "transcript"}, {"delta", "Welcome."}});
    ASSERT_TRUE(wait_until([&] { return snapshot().at("transcript") == "Good evening. Welcome."; }));
    EXPECT_EQ(number("audio_bytes"), 12000);
    EXPECT_EQ(number("broadcast_bytes"), 12000);
    ASSERT_TRUE(wait_until([&] { return obs->audio_bytes() == 12000; }));

    // The final sentence after the stop still flows and counts.
    gateway.behaviour->answer_stop = false;
    capture->read_gate.close();
    engine->stop();
    EXPECT_EQ(state(), "正在停止并等待尾句……");
    capture->read_gate.open();
    ASSERT_TRUE(wait_until([&] { return sent_stop(connection); }));
    const std::size_t blocks = connection->binary_messages();
    connection->push_binary(std::string(4800, '\3'));
    connection->push_json({{"type", "finished"}, {"usage", {{"input_seconds", 2.5}}}});
    expect_idle();
    const auto now = snapshot();
    EXPECT_EQ(now.at("error"), "");
    EXPECT_EQ(now.at("usage"), (json::object{{"input_seconds", 2.5}}));
    EXPECT_EQ(now.at("audio_bytes"), 16800);
    EXPECT_EQ(now.at("broadcast_bytes"), 16800);
    EXPECT_EQ(now.at("input_audio_bytes"), static_cast<long long>(connection->binary_bytes()));
    EXPECT_EQ(connection->binary_messages(), blocks);  // the block read at the stop was not sent
    EXPECT_EQ(capture->closes, 1);
    EXPECT_EQ(obs->halts(), 1);  // only the start's
    EXPECT_FALSE(hub_halted());
}

struct EarlyStop {
    const char* name;
    Gate ScriptedCapture::*capture_gate;  // or nullptr: the gateway's connect
    const char* state;
    bool session;
};

void PrintTo(const EarlyStop& c, std::ostream* out) { *out << c.name; }

class StopInEarlyStage : public EngineFixture, public ::testing::WithParamInterface<EarlyStop> {};

TEST_P(StopInEarlyStage, EndsWithoutErrorAndWithoutBlocks) {
    const EarlyStop& stage = GetParam();
    Gate& gate = stage.capture_gate ? (*capture).*stage.capture_gate : gateway.connect_gate;
    gate.close();
    start();
    ASSERT_TRUE(wait_until([&] { return gate.waiting() == 1; }));
    expect_state(stage.state);
    engine->stop();
    gate.open();
    expect_idle();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(capture->starts, stage.capture_gate == &ScriptedCapture::start_gate ? 1 : 0);
    EXPECT_EQ(capture->reads, 0);
    EXPECT_EQ(capture->closes, capture->opens.load());
    if (stage.session) {
        auto connection = gateway.last();
        ASSERT_TRUE(connection);
        EXPECT_TRUE(connection->closed());
        EXPECT_EQ(connection->binary_messages(), 0u);
        EXPECT_FALSE(sent_stop(connection));  // aborted, not finished
    } else {
        EXPECT_EQ(gateway.connections(), 0);
    }
    EXPECT_FALSE(hub_halted());
}

INSTANTIATE_TEST_SUITE_P(
    Stages, StopInEarlyStage,
    ::testing::Values(EarlyStop{"opening_capture", &ScriptedCapture::open_gate, "正在打开麦克风……", false},
                      EarlyStop{"starting_session", nullptr, "正在连接云端翻译……", true},
                      EarlyStop{"starting_capture", &ScriptedCapture::start_gate, "正在启动麦克风……", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures on the failure path: the text, the hub halted, the session aborted.
TEST_F(RunTest, CaptureOpenFailureIsRedactedAndHaltsTheHub) {
    make_engine({.open_error = std::string("设备 ") + TOKEN + " 不可用 (" + TOKEN + ")"});
    start();
    expect_idle();
    EXPECT_EQ(error(), "设备 [已隐藏] 不可用 ([已隐藏])");
    EXPECT_EQ(gateway.connections(), 0);
    EXPECT_TRUE(hub_halted());
}

TEST_F(RunTest, MicrophonePermissionRefusedFailsBeforeTheMicrophoneOpens) {
    make_engine({.access_error = quilmar::MICROPHONE_DENIED});
    start();
    expect_idle();
    EXPECT_EQ(error(), quilmar::MICROPHONE_DENIED);
    EXPECT_EQ(capture->last_index, -1);  // open was never called
    EXPECT_EQ(gateway.connections(), 0);
    EXPECT_TRUE(hub_halted());
}

TEST_F(RunTest, CaptureStartFailureAbortsTheSession) {
    make_engine({.start_error = "无法启动"});
    start();
    expect_idle();
    EXPECT_EQ(error(), "无法启动");
    EXPECT_TRUE(gateway.last()->closed());
    EXPECT_EQ(capture->closes, 1);
    EXPECT_TRUE(hub_halted());
}

TEST_F(RunTest, SessionRefusesTheTokenSyntax) {
    start("not a token!");
    expect_idle();
    EXPECT_EQ(error(), gateway_client::TOKEN_MISSING);
    EXPECT_EQ(gateway.connections(), 0);
    EXPECT_EQ(capture->closes, 1);
    EXPECT_TRUE(hub_halted());
}

TEST_F(RunTest, SessionRefusesTheEndpoint) {
    setenv("LIVE_TRANSLATOR_GATEWAY_URL", "ws://gateway.example.net/v1/translate", 1);
    start();
    expect_idle();
    EXPECT_EQ(error(), gateway_client::UNTRUSTED_ENDPOINT);
    EXPECT_EQ(gateway.connections(), 0);
    EXPECT_TRUE(hub_halted());
}

TEST_F(RunTest, RefusedHandshakeFailsAfterTheMicrophoneWasOpened) {
    gateway.behaviour->handshake_status = 401;
    start();
    expect_idle();
    EXPECT_EQ(error(), gateway_client::START_FAILED);
    EXPECT_EQ(capture->opens, 1);
    EXPECT_EQ(capture->closes, 1);
    EXPECT_EQ(capture->starts, 0);
    EXPECT_TRUE(gateway.last()->closed());
    EXPECT_TRUE(hub_halted());
}

TEST_F(RunTest, GuardFailureBeforeCaptureTakesTheFailurePath) {
    // Read 1 is start's, read 2 the check before the capture starts.
    guard->set([](int read) { return read == 1 ? ScriptedGuard::safe() : ScriptedGuard::unsafe(NOT_MUTED); });
    start();
    expect_idle();
    EXPECT_EQ(error(), NOT_MUTED);
    EXPECT_EQ(capture->starts, 0);
    EXPECT_TRUE(gateway.last()->closed());
    EXPECT_EQ(gateway.last()->binary_messages(), 0u);
    EXPECT_TRUE(hub_halted());
}

struct BlockGuardCase {
    const char* name;
    audio_safety::OutputCheck check;
    const char* error;
};

void PrintTo(const BlockGuardCase& c, std::ostream* out) { *out << c.name; }

class GuardDuringCapture : public EngineFixture, public ::testing::WithParamInterface<BlockGuardCase> {};

TEST_P(GuardDuringCapture, IsAnEmergencyStop) {
    start();
    expect_state(TRANSLATING);
    auto connection = gateway.last();
    expect_blocks(3);
    connection->push_binary(std::string(9600, '\4'));
    ASSERT_TRUE(wait_until([&] { return obs->audio_bytes() == 9600; }));
    const int reads = guard->reads();
    const auto failing = GetParam().check;
    guard->set([reads, failing](int read) { return read <= reads ? ScriptedGuard::safe() : failing; });
    expect_idle();
    const std::size_t blocks = connection->binary_messages();
    EXPECT_EQ(error(), GetParam().error);
    EXPECT_EQ(static_cast<std::size_t>(number("input_audio_bytes")), blocks * 3200);
    EXPECT_TRUE(connection->closed());
    EXPECT_FALSE(sent_stop(connection));
    EXPECT_TRUE(hub_halted());
    ASSERT_TRUE(wait_until([&] { return obs->halts() == 2; }));
    EXPECT_EQ(obs->bytes_since_halt(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, GuardDuringCapture,
    ::testing::Values(BlockGuardCase{"unmuted", ScriptedGuard::unsafe(NOT_MUTED), NOT_MUTED},
                      BlockGuardCase{"sink_added",
                                     ScriptedGuard::safe({std::string("sink-a"), std::string("sink-b")}),
                                     DEVICES_CHANGED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, OverflowFailsTheRunAndItsBlockIsNotSent) {
    make_engine({.overflow_at_read = 3});
    start();
    expect_idle();
    EXPECT_EQ(error(), OVERFLOW_TEXT);
    EXPECT_EQ(gateway.last()->binary_messages(), 2u);
    EXPECT_EQ(number("input_audio_bytes"), 6400);
    EXPECT_TRUE(gateway.last()->closed());
    EXPECT_TRUE(hub_halted());
}

TEST_F(RunTest, FailedSendShowsTheSessionText) {
    start();
    expect_state(TRANSLATING);
    expect_blocks(2);
    gateway.behaviour->fail_sends = true;
    expect_idle();
    EXPECT_EQ(error(), gateway_client::CONNECTION_BROKEN);
    EXPECT_TRUE(hub_halted());
}

TEST_F(RunTest, CaptureStopFailureStillClosesTheStream) {
    make_engine({.stop_error = "停止失败"});
    start();
    expect_state(TRANSLATING);
    engine->stop();
    expect_idle();
    EXPECT_EQ(error(), "停止失败");
    EXPECT_EQ(capture->closes, 1);
    EXPECT_TRUE(hub_halted());
}

// Ends that the gateway causes: no halt, the session ended by itself.
struct GatewayEnd {
    const char* name;
    std::string message;  // "" : the connection is cut
    const char* error;
    bool diagnostic;
};

void PrintTo(const GatewayEnd& c, std::ostream* out) { *out << c.name; }

class GatewayEnds : public EngineFixture, public ::testing::WithParamInterface<GatewayEnd> {};

TEST_P(GatewayEnds, ShowTheSessionText) {
    start();
    expect_state(TRANSLATING);
    expect_blocks(2);
    const GatewayEnd& end = GetParam();
    if (end.message.empty()) {
        gateway.last()->push_end();
    } else {
        gateway.last()->push_text(end.message);
    }
    expect_idle();
    const auto now = snapshot();
    EXPECT_EQ(now.at("error"), end.error);
    EXPECT_EQ(now.at("diagnostic").is_object(), end.diagnostic);
    EXPECT_FALSE(hub_halted());
    EXPECT_EQ(obs->halts(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, GatewayEnds,
    ::testing::Values(
        GatewayEnd{"connection_cut", "", "云端翻译已断开，请检查后重新开始。", true},
        GatewayEnd{"known_stop", R"({"type": "stopped", "message": "音频发送过快，已停止翻译。"})",
                   "音频发送过快，已停止翻译。", true},
        GatewayEnd{"unknown_error", R"({"type": "error", "message": "tok_Secret-42 is over quota"})",
                   gateway_client::GATEWAY_STOPPED, true},
        GatewayEnd{"finished_unasked", R"({"type": "finished"})", CONNECTION_LOST, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The gateway finishes unasked and the receiver takes its time closing the
// connection: the blocks sent meanwhile fail, and the run still ends as the
// gateway ended it.
TEST_F(RunTest, SendsIntoTheCloseAfterAnUnaskedFinishAreNoFailure) {
    Gate& close_gate = gateway.behaviour->close_gate;
    struct Opener {
        Gate& gate;
        ~Opener() { gate.open(); }  // however the test ends, the run can end
    } opener{close_gate};
    start();
    expect_state(TRANSLATING);
    expect_blocks(2);
    close_gate.close();
    gateway.last()->push_text(R"({"type": "finished"})");
    ASSERT_TRUE(wait_until([&] { return close_gate.waiting() == 1; }));  // the receiver, closing
    gateway.behaviour->fail_sends = true;
    ASSERT_TRUE(wait_until([&] { return gateway.behaviour->failed_sends > 0; }));
    EXPECT_EQ(error(), "");
    close_gate.open();
    expect_idle();
    EXPECT_EQ(error(), CONNECTION_LOST);
    EXPECT_FALSE(hub_halted());
}

TEST_F(RunTest, NoListenerAtABlockStopsGracefully) {
    start();
    expect_state(TRANSLATING);
    expect_blocks(2);
    disconnect_obs();
    expect_idle();
    EXPECT_EQ(error(), OBS_GONE_AT_CAPTURE);
    EXPECT_TRUE(sent_stop(gateway.last()));  // finished, not aborted
    EXPECT_FALSE(hub_halted());
}

struct PlaybackCase {
    const char* name;
    const char* issue;  // reported by the OBS side before the chunk
    const char* error;
};

void PrintTo(const PlaybackCase& c, std::ostream* out) { *out << c.name; }

class ChunkWithoutListener : public EngineFixture, public ::testing::WithParamInterface<PlaybackCase> {};

TEST_P(ChunkWithoutListener, CountsButDoesNotBroadcast) {
    start();
    expect_state(TRANSLATING);
    expect_blocks(1);
    capture->read_gate.close();  // the capture loop must not notice first
    ASSERT_TRUE(wait_until([&] { return capture->read_gate.waiting() == 1; }));
    disconnect_obs();
    if (*GetParam().issue) hub.report(GetParam().issue);
    gateway.last()->push_binary(std::string(4800, '\5'));
    ASSERT_TRUE(wait_until([&] { return number("audio_bytes") == 4800; }));
    EXPECT_EQ(number("broadcast_bytes"), 0);
    EXPECT_EQ(error(), GetParam().error);
    capture->read_gate.open();
    expect_idle();
    EXPECT_EQ(error(), GetParam().error);
    EXPECT_TRUE(sent_stop(gateway.last()));
}

INSTANTIATE_TEST_SUITE_P(
    Issues, ChunkWithoutListener,
    ::testing::Values(PlaybackCase{"no_issue", "", OBS_GONE_AT_PLAYBACK},
                      PlaybackCase{"obs_issue", quilmar::obs_feed::ISSUE_BACKLOG, quilmar::obs_feed::ISSUE_BACKLOG}),
    [](const auto& info) { return std::string(info.param.name); });

struct UsageCase {
    const char* name;
    std::string finished;
    json::value usage;
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class UsageReports : public EngineFixture, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageReports, AreShownAsObjects) {
    gateway.behaviour->answer_stop = false;
    start();
    expect_state(TRANSLATING);
    engine->stop();
    ASSERT_TRUE(wait_until([&] { return sent_stop(gateway.last()); }));
    gateway.last()->push_text(GetParam().finished);
    expect_idle();
    EXPECT_EQ(snapshot().at("usage"), GetParam().usage);
    EXPECT_EQ(error(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Reports, UsageReports,
    ::testing::Values(UsageCase{"text", R"({"type": "finished", "usage": "n/a"})", json::object{{"available", false}}},
                      UsageCase{"number", R"({"type": "finished", "usage": 12})", json::object{{"available", false}}},
                      UsageCase{"empty_object", R"({"type": "finished", "usage": {}})", json::object{}},
                      UsageCase{"null", R"({"type": "finished", "usage": null})", json::object{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, UnconfirmedEndWithoutSessionErrorIsReported) {
    gateway.behaviour->fail_stop = true;
    start();
    expect_state(TRANSLATING);
    engine->stop();
    expect_idle();
    EXPECT_EQ(error(), UNFINISHED);
    EXPECT_FALSE(hub_halted());
}

TEST_F(RunTest, FinalSentenceWaitRunsOutWithoutAnError) {
    gateway.behaviour->answer_stop = false;
    start();
    expect_state(TRANSLATING);
    const auto stopped = std::chrono::steady_clock::now();
    engine->stop();
    expect_idle(15000ms);
    const auto waited = std::chrono::steady_clock::now() - stopped;
    EXPECT_GE(waited, 9900ms);
    EXPECT_EQ(error(), "");  // the session's own timeout text is not shown
    EXPECT_TRUE(gateway.last()->closed());
}

TEST_F(RunTest, EmergencyStopDropsAudioThatStillArrives) {
    start();
    expect_state(TRANSLATING);
    auto connection = gateway.last();
    connection->push_binary(std::string(9600, '\6'));
    ASSERT_TRUE(wait_until([&] { return number("audio_bytes") == 9600; }));
    // The worker sits in a read while the stop comes and audio still arrives.
    capture->read_gate.close();
    ASSERT_TRUE(wait_until([&] { return capture->read_gate.waiting() == 1; }));
    engine->emergency_stop();
    EXPECT_EQ(state(), "正在紧急停止……");
    connection->push_binary(std::string(9600, '\7'));
    connection->push_json({{"type", "transcript"}, {"delta", "late"}});
    ASSERT_TRUE(wait_until([&] { return snapshot().at("transcript") == "late"; }));
    EXPECT_EQ(number("audio_bytes"), 9600);
    ASSERT_TRUE(wait_until([&] { return obs->halts() == 2; }));
    EXPECT_EQ(obs->bytes_since_halt(), 0);

    capture->read_gate.open();
    expect_idle();
    EXPECT_EQ(error(), quilmar::EMERGENCY_REASON);
    EXPECT_TRUE(connection->closed());
    EXPECT_FALSE(sent_stop(connection));
    EXPECT_EQ(number("audio_bytes"), 9600);
}

TEST_F(RunTest, LateCallbacksOfAnEndedRunDoNotTouchTheNextRun) {
    start();
    expect_state(TRANSLATING);
    auto old = gateway.last();
    old->hold_after_close(true);
    engine->emergency_stop();
    expect_idle();

    start();
    expect_state(TRANSLATING);
    ASSERT_NE(gateway.last(), old);
    const long long before = obs->audio_bytes();
    old->push_binary(std::string(9600, '\1'));
    old->push_json({{"type", "transcript"}, {"delta", "stale"}});
    old->push_json({{"type", "stopped"}, {"message", "翻译服务断开，请重新启动。"}});
    old->hold_after_close(false);
    std::this_thread::sleep_for(200ms);
    const auto now = snapshot();
    EXPECT_EQ(now.at("state"), TRANSLATING);
    EXPECT_EQ(now.at("error"), "");
    EXPECT_EQ(now.at("transcript"), "");
    EXPECT_EQ(now.at("audio_bytes"), 0);
    EXPECT_TRUE(now.at("diagnostic").is_null());
    EXPECT_EQ(obs->audio_bytes(), before);
    EXPECT_TRUE(engine->running());
}

// The old run's receiver is held inside the hub's send, past the run's own
// tests, while that run ends and the next one starts.
TEST_F(RunTest, AudioOfAnEndedRunNeverReachesTheNextRunsPages) {
    start();
    expect_state(TRANSLATING);
    auto old = gateway.last();
    hub_clock.arm();
    old->push_binary(std::string(9600, '\1'));
    ASSERT_TRUE(wait_until([&] { return hub_clock.held() == 1; }));
    engine->emergency_stop();
    expect_idle();
    // The page takes the stop's halt marker before the next start's halt
    // empties its queue (a slow reader would see the two as one).
    ASSERT_TRUE(wait_until([&] { return obs->halts() == 2; }));  // start, emergency stop

    start();
    expect_state(TRANSLATING);
    ASSERT_TRUE(wait_until([&] { return obs->halts() == 3; }));  // and the next start
    const long long before = obs->audio_bytes();
    hub_clock.release();
    EXPECT_FALSE(wait_until([&] { return obs->audio_bytes() > before; }, 300ms));
    EXPECT_EQ(obs->bytes_since_halt(), 0);
    const auto now = snapshot();
    EXPECT_EQ(now.at("state"), TRANSLATING);
    EXPECT_EQ(now.at("error"), "");
    EXPECT_EQ(now.at("audio_bytes"), 0);
    EXPECT_FALSE(hub_halted());
}

// A chunk is inside the hub's send when the microphone fails: the failure
// path halts the hub, the send comes back undelivered, and the microphone's
// text must still be the one shown.
TEST_F(RunTest, FailingMicrophoneShowsItsOwnTextWhileAChunkIsBeingSent) {
    start();
    expect_state(TRANSLATING);
    capture->stop_gate.close();  // the clean-up waits at the capture's stop
    hub_clock.arm();
    gateway.last()->push_binary(std::string(9600, '\1'));
    ASSERT_TRUE(wait_until([&] { return hub_clock.held() == 1; }));
    capture->fail_reads = true;
    ASSERT_TRUE(wait_until([&] { return capture->stop_gate.waiting() == 1; }));  // failure path done
    ASSERT_TRUE(wait_until([&] { return obs->halts() == 2; }));                  // the hub is halted
    hub_clock.release();
    ASSERT_TRUE(wait_until([&] { return number("audio_bytes") == 9600; }));  // the callback has returned
    capture->stop_gate.open();
    expect_idle();
    EXPECT_EQ(error(), ScriptedCapture::READ_FAILURE);
    EXPECT_EQ(obs->bytes_since_halt(), 0);
}

struct LostMicrophone {
    const char* name;
    std::atomic<bool> ScriptedCapture::*flag;
};

void PrintTo(const LostMicrophone& c, std::ostream* out) { *out << c.name; }

class MicrophoneLostMidRun : public EngineFixture, public ::testing::WithParamInterface<LostMicrophone> {};

// A microphone that stalls (no read ever brings a block) or reports that it
// went away ends the run through the failure path; the next start works.
TEST_P(MicrophoneLostMidRun, EndsTheRunAndTheNextStartWorks) {
    start();
    expect_state(TRANSLATING);
    expect_blocks(3);
    auto connection = gateway.last();
    const std::size_t blocks = connection->binary_messages();
    (*capture).*GetParam().flag = true;
    expect_idle(8000ms);
    EXPECT_EQ(error(), OVERFLOW_TEXT);
    EXPECT_LE(capture->read_allowance, 2000);
    EXPECT_GE(capture->read_allowance, 1000);
    EXPECT_TRUE(hub_halted());
    ASSERT_TRUE(wait_until([&] { return obs->halts() == 2; }));
    EXPECT_TRUE(connection->closed());
    EXPECT_FALSE(sent_stop(connection));  // aborted
    EXPECT_LE(connection->binary_messages(), blocks + 1);
    EXPECT_EQ(capture->closes, 1);

    (*capture).*GetParam().flag = false;
    start();
    expect_state(TRANSLATING);
    EXPECT_EQ(error(), "");
    expect_blocks(static_cast<int>(gateway.last()->binary_messages()) + 2);
    EXPECT_NE(gateway.last(), connection);
}

INSTANTIATE_TEST_SUITE_P(Capture, MicrophoneLostMidRun,
                         ::testing::Values(LostMicrophone{"stalls", &ScriptedCapture::stall_reads},
                                           LostMicrophone{"gone", &ScriptedCapture::gone}),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing ever comes and the host presses stop meanwhile: the stop wins, no
// failure is shown.
TEST_F(RunTest, StopDuringAStalledReadEndsGracefully) {
    start();
    expect_state(TRANSLATING);
    capture->stall_reads = true;
    ASSERT_TRUE(wait_until([&] { return capture->stalled_reads >= 1; }));
    engine->stop();
    expect_idle(8000ms);
    EXPECT_EQ(error(), "");
    EXPECT_TRUE(sent_stop(gateway.last()));
    EXPECT_FALSE(hub_halted());
}

TEST_F(RunTest, MicrophoneWatchdogFiresWhileTheOpenHangs) {
    capture->open_gate.close();
    start();
    ASSERT_TRUE(wait_until([&] { return capture->open_gate.waiting() == 1; }));
    std::this_thread::sleep_for(7500ms);
    EXPECT_EQ(state(), "正在打开麦克风……");
    expect_state("麦克风未响应，请退出软件后重试", 2000ms);
    EXPECT_EQ(error(), quilmar::MIC_TIMEOUT);
    EXPECT_TRUE(engine->running());
    EXPECT_TRUE(hub_halted());
    ASSERT_TRUE(wait_until([&] { return obs->halts() == 2; }));
    // Still hanging: every start is refused.
    try {
        start();
        FAIL() << "accepted";
    } catch (const RequestError& refused) {
        EXPECT_STREQ(refused.what(), "翻译已在运行");
    }
    capture->open_gate.open();
    expect_idle();
    EXPECT_EQ(error(), quilmar::MIC_TIMEOUT);
    EXPECT_EQ(gateway.connections(), 0);
    EXPECT_EQ(capture->closes, 1);
}

}  // namespace
}  // namespace engine_test
