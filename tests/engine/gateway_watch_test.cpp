// A run against gateways that hold it up: stop and emergency stop while the
// start waits for ready and the gateway floods it with other objects, a
// gateway gone quiet (it reads nothing and answers nothing) and gateways
// that are slow but alive.
#include "engine_fixture.hpp"

#include "gateway_client/remote_session.hpp"

#include <atomic>
#include <thread>

namespace engine_test {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr const char* TRANSLATING = "翻译中，请对着麦克风说中文";

using WatchTest = EngineFixture;

// Pushes an object of another type than "ready" every few milliseconds into
// each connection the gateway opens, until destroyed.
class ReadyFlood {
public:
    explicit ReadyFlood(FakeGateway& gateway)
        : thread_([this, &gateway] {
              while (!done_) {
                  if (auto connection = gateway.last()) connection->push_json({{"type", "hello"}});
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~ReadyFlood() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct ReadyStop {
    const char* name;
    bool emergency;
};

void PrintTo(const ReadyStop& c, std::ostream* out) { *out << c.name; }

class StopDuringReadyWait : public EngineFixture, public ::testing::WithParamInterface<ReadyStop> {};

TEST_P(StopDuringReadyWait, EndsAtOnceAndTheNextStartWorks) {
    gateway.behaviour->answer_ready = false;
    {
        ReadyFlood flood(gateway);
        start();
        expect_state("正在连接云端翻译……");
        ASSERT_TRUE(wait_until([&] { return gateway.last() && !gateway.last()->texts().empty(); }));
        std::this_thread::sleep_for(300ms);  // well inside the wait, objects arriving all along
        const auto stopped = Clock::now();
        if (GetParam().emergency)
            engine->emergency_stop();
        else
            engine->stop();
        expect_idle(1500ms);
        EXPECT_LT(Clock::now() - stopped, 1500ms);
    }
    EXPECT_FALSE(engine->running());
    EXPECT_EQ(state(), "已停止");
    EXPECT_EQ(error(), GetParam().emergency ? quilmar::EMERGENCY_REASON : "");
    EXPECT_TRUE(gateway.last()->closed());
    EXPECT_EQ(gateway.last()->binary_messages(), 0u);
    EXPECT_EQ(capture->starts, 0);
    EXPECT_EQ(capture->closes, 1);

    gateway.behaviour->answer_ready = true;
    start();
    expect_state(TRANSLATING);
    EXPECT_EQ(error(), "");
    engine->stop();
    expect_idle();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(gateway.connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Stops, StopDuringReadyWait,
                         ::testing::Values(ReadyStop{"stop", false}, ReadyStop{"emergencyStop", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatchTest, GatewayGoneQuietEndsTheRunOnTheFailurePath) {
    start();
    expect_state(TRANSLATING);
    const auto quiet_since = Clock::now();
    gateway.behaviour->stop_reading = true;  // 3 s of speech pile up within 0.3 s here
    expect_idle(std::chrono::duration_cast<std::chrono::milliseconds>(gateway_client::QUIET_LIMIT) + 3000ms);
    EXPECT_GE(Clock::now() - quiet_since, gateway_client::QUIET_LIMIT);
    EXPECT_EQ(error(), gateway_client::GATEWAY_SILENT);
    EXPECT_EQ(state(), "已停止");
    EXPECT_TRUE(hub_halted());
    EXPECT_TRUE(gateway.last()->closed());
    EXPECT_EQ(number("input_audio_bytes"), static_cast<long long>(gateway.last()->binary_bytes()));
}

struct Alive {
    const char* name;
    std::chrono::milliseconds answer_every;  // 0: no answers
    std::chrono::milliseconds reads_again_after;  // 0: never
};

void PrintTo(const Alive& c, std::ostream* out) { *out << c.name; }

class SlowButAliveGateway : public EngineFixture, public ::testing::WithParamInterface<Alive> {};

TEST_P(SlowButAliveGateway, IsNeverCut) {
    const Alive& c = GetParam();
    start();
    expect_state(TRANSLATING);
    gateway.behaviour->stop_reading = true;
    const auto began = Clock::now();
    auto next_answer = began + c.answer_every;
    while (Clock::now() - began < gateway_client::QUIET_LIMIT + 4s) {
        if (c.answer_every > 0ms && Clock::now() >= next_answer) {
            gateway.last()->push_json({{"type", "transcript"}, {"delta", "Still here. "}});
            next_answer += c.answer_every;
        }
        if (c.reads_again_after > 0ms && Clock::now() - began >= c.reads_again_after)
            gateway.behaviour->stop_reading = false;
        ASSERT_TRUE(engine->running()) << error();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(state(), TRANSLATING);
    EXPECT_EQ(error(), "");
    gateway.behaviour->stop_reading = false;
    engine->stop();
    expect_idle();
    EXPECT_EQ(error(), "");
    EXPECT_FALSE(hub_halted());
}

INSTANTIATE_TEST_SUITE_P(Gateways, SlowButAliveGateway,
                         ::testing::Values(Alive{"answersEveryFourSecondsWithoutReading", 4000ms, 0ms},
                                           Alive{"silentButReadsAgainAfterEightSeconds", 0ms, 8000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
