// The microphone's time limits as a run meets them: the first block may come
// late (a Bluetooth headset switching profile), later ones keep their
// deadline, and a stream whose stop or close hangs is abandoned: the run
// ends and the next start opens a fresh stream.
#include "engine_fixture.hpp"

#include "quilmar/engine/bounded_capture.hpp"

namespace engine_test {
namespace {

constexpr const char* TRANSLATING = "翻译中，请对着麦克风说中文";
constexpr const char* OVERFLOW_TEXT = "麦克风采集数据丢失，请检查设备及电脑负载。";

struct FirstBlock {
    const char* name;
    std::chrono::milliseconds delay;
    bool translates;
};

void PrintTo(const FirstBlock& c, std::ostream* out) { *out << c.name; }

class FirstBlockDeadline : public EngineFixture, public ::testing::WithParamInterface<FirstBlock> {};

TEST_P(FirstBlockDeadline, IsLongerThanTheLaterBlocks) {
    const FirstBlock& c = GetParam();
    make_engine({.first_block_delay = c.delay});
    const auto started = std::chrono::steady_clock::now();
    start();
    expect_state(TRANSLATING);
    if (c.translates) {
        expect_blocks(5);
        EXPECT_EQ(error(), "");
        // Later blocks: the deadline of two seconds.
        EXPECT_LE(capture->read_allowance, 2000);
        EXPECT_GE(capture->read_allowance, 1000);
        engine->stop();
        expect_idle();
        EXPECT_EQ(error(), "");
    } else {
        expect_idle(10000ms);
        EXPECT_EQ(error(), OVERFLOW_TEXT);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
        EXPECT_TRUE(hub_halted());
    }
    EXPECT_LE(capture->first_read_allowance, 5000);
    EXPECT_GE(capture->first_read_allowance, 4500);
}

INSTANTIATE_TEST_SUITE_P(Capture, FirstBlockDeadline,
                         ::testing::Values(FirstBlock{"after_three_seconds", 3000ms, true},
                                           FirstBlock{"never", 60000ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Hang {
    const char* name;
    Gate ScriptedCapture::*gate;
};

void PrintTo(const Hang& c, std::ostream* out) { *out << c.name; }

class HungStream : public EngineFixture, public ::testing::WithParamInterface<Hang> {};

TEST_P(HungStream, IsAbandonedAndTheNextStartOpensAFreshOne) {
    make_engine({}, [](std::shared_ptr<quilmar::CaptureDevice> device) {
        return quilmar::bounded_capture(std::move(device), 300ms);
    });
    start();
    expect_state(TRANSLATING);
    expect_blocks(3);
    const auto first = gateway.last();
    ((*capture).*GetParam().gate).close();
    engine->stop();
    expect_idle(3000ms);
    EXPECT_EQ(error(), "");
    EXPECT_EQ(snapshot().at("state"), "已停止");
    ASSERT_TRUE(wait_until([&] { return ((*capture).*GetParam().gate).waiting() == 1; }));
    EXPECT_EQ(capture->closes, 0);

    // The hung stream still hangs; a new start opens another.
    ((*capture).*GetParam().gate).open();
    ASSERT_TRUE(wait_until([&] { return capture->closes == 1; })) << "the abandoned stream closes once it returns";
    ((*capture).*GetParam().gate).close();
    start();
    expect_state(TRANSLATING);
    EXPECT_EQ(capture->opens, 2);
    expect_blocks(static_cast<int>(gateway.last()->binary_messages()) + 2);
    EXPECT_NE(gateway.last(), first);
    engine->stop();
    expect_idle(3000ms);
    ((*capture).*GetParam().gate).open();
    EXPECT_TRUE(wait_until([&] { return capture->closes == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Capture, HungStream,
                         ::testing::Values(Hang{"stop", &ScriptedCapture::stop_gate},
                                           Hang{"close", &ScriptedCapture::close_gate}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
