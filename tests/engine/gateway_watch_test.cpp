// A run against gateways that hold it up: stop and emergency stop while the
// start waits for ready and the gateway floods it with other objects.
#include "engine_fixture.hpp"

#include <atomic>
#include <thread>

namespace engine_test {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr const char* TRANSLATING = "翻译中，请对着麦克风说中文";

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

}  // namespace
}  // namespace engine_test
