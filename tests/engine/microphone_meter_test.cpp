// The microphone's level: speech told apart from the pauses between it, a
// look at the device before a start (no gateway), the run's own blocks
// during a run.
#include "engine_fixture.hpp"

#include "quilmar/engine/microphone_meter.hpp"
#include "request_error/request_error.hpp"

#include <cmath>
#include <numbers>

namespace engine_test {
namespace {

using quilmar::LevelMeter;

// 100 ms of a 300-Hz tone at `amplitude` of full scale (0: silence).
std::string block_of(double amplitude) {
    std::string block(quilmar::BLOCK_BYTES, '\0');
    for (std::size_t i = 0; i < quilmar::BLOCK_FRAMES; ++i) {
        const auto sample = static_cast<std::int16_t>(
            std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * 300.0 * static_cast<double>(i) / 16000.0)));
        block[2 * i] = static_cast<char>(sample & 0xff);
        block[2 * i + 1] = static_cast<char>((sample >> 8) & 0xff);
    }
    return block;
}

TEST(LevelMeterTest, TellsSpeechFromThePausesAndHoldsItBetweenSyllables) {
    LevelMeter meter;
    const std::string hiss = block_of(0.0005);  // -69 dBFS
    const std::string voice = block_of(0.1);    // -23 dBFS
    for (int i = 0; i < 5; ++i) meter.take(hiss);
    EXPECT_FALSE(meter.reading().speech);
    EXPECT_NEAR(meter.reading().level_db, -69.0, 0.5);
    meter.take(voice);
    EXPECT_TRUE(meter.reading().speech);
    EXPECT_NEAR(meter.reading().level_db, -23.0, 0.5);
    EXPECT_NEAR(meter.reading().peak_db, -20.0, 0.5);
    // A pause: speech is held for three blocks, then the pause shows.
    for (int i = 0; i < LevelMeter::SPEECH_HOLD_BLOCKS; ++i) {
        meter.take(hiss);
        EXPECT_TRUE(meter.reading().speech) << i;
    }
    meter.take(hiss);
    EXPECT_FALSE(meter.reading().speech);
    // Long speech does not become the noise floor.
    for (int i = 0; i < 30; ++i) meter.take(voice);
    EXPECT_TRUE(meter.reading().speech);
    // A noisy room at -45 dBFS is not speech once the floor has risen to it.
    for (int i = 0; i < 80; ++i) meter.take(block_of(0.008));
    EXPECT_FALSE(meter.reading().speech);
}

using MeterRoute = EngineFixture;

TEST_F(MeterRoute, LooksAtTheDeviceBeforeAStartAndReadsTheRunsBlocksDuringIt) {
    make_engine({.pcm = block_of(0.1)});
    LevelMeter look;
    LevelMeter run_level;
    auto level = quilmar::microphone_level_route(*engine, *capture, run_level, look, {{"input_device", 5}});
    EXPECT_EQ(level.at("source"), "look");
    EXPECT_EQ(level.at("speech"), true);
    EXPECT_NEAR(level.at("level_db").to_number<double>(), -23.0, 0.5);
    EXPECT_EQ(capture->last_index, 5);
    EXPECT_EQ(capture->reads, quilmar::LOOK_BLOCKS);
    EXPECT_EQ(capture->closes, 1);
    EXPECT_EQ(gateway.connections(), 0) << "a look opens no gateway";
    EXPECT_THROW(quilmar::microphone_level_route(*engine, *capture, run_level, look, {}), RequestError);

    // During a run: the run's level, and no second stream.
    make_engine({.pcm = block_of(0.02)}, [&](std::shared_ptr<quilmar::CaptureDevice> device) {
        return quilmar::metered_capture(std::move(device), std::shared_ptr<LevelMeter>(&run_level, [](LevelMeter*) {}));
    });
    start();
    expect_blocks(3);
    level = quilmar::microphone_level_route(*engine, *capture, run_level, look, {{"input_device", 3}});
    EXPECT_EQ(level.at("source"), "run");
    EXPECT_NEAR(level.at("level_db").to_number<double>(), -37.0, 0.5);
    EXPECT_EQ(capture->opens, 1);
    engine->stop();
    expect_idle();
}

}  // namespace
}  // namespace engine_test
