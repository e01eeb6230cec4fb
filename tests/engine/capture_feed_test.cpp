// Between the audio system's callback and the run's reads: which overflow
// reports are lost input. A Core Audio processor overload that lost no
// sample (the buffer starts where the previous one ended) is not; an
// overflow elsewhere, a gap in the capture times, or a ring the run left
// full is, and ends the run with its text.
#include "engine_fixture.hpp"

#include "quilmar/engine/capture_feed.hpp"

#include <array>
#include <cstring>
#include <thread>

namespace engine_test {
namespace {

using quilmar::CaptureFeed;
using quilmar::OverflowFlag;
using quilmar::ReadResult;

constexpr const char* TRANSLATING = "翻译中，请对着麦克风说中文";
constexpr const char* OVERFLOW_TEXT = "麦克风采集数据丢失，请检查设备及电脑负载。";

// One buffer as the audio system hands it over: 100 ms at 16 kHz mono.
struct Buffer {
    bool overflow_flag = false;
    double gap = 0;  // seconds between the previous buffer's end and this one's start
};

struct FeedCase {
    const char* name;
    OverflowFlag flag;
    Buffer third;             // the third buffer; the others are clean and continuous
    bool times_known = true;  // the host gives capture times
    bool lost;                // the third read reports lost input
};

void PrintTo(const FeedCase& c, std::ostream* out) { *out << c.name; }

class OverflowReport : public ::testing::TestWithParam<FeedCase> {};

// Five buffers, each read as it arrives; the third as scripted.
TEST_P(OverflowReport, IsLostInputOnlyWhenSamplesWereLost) {
    const FeedCase& c = GetParam();
    CaptureFeed feed({16000, 1}, c.flag);
    std::vector<std::int16_t> samples(quilmar::BLOCK_FRAMES, 1000);
    std::array<char, quilmar::BLOCK_BYTES> block{};
    double time = 100.0;
    for (int i = 1; i <= 5; ++i) {
        const Buffer buffer = i == 3 ? c.third : Buffer{};
        time += buffer.gap;
        feed.arrived(samples.data(), samples.size(), buffer.overflow_flag, c.times_known ? time : 0.0);
        time += 0.1;
        const bool lost = i == 3 && c.lost;
        EXPECT_EQ(feed.read(block.data(), std::chrono::steady_clock::now() + 100ms),
                  lost ? ReadResult::overflow : ReadResult::block)
            << "buffer " << i;
    }
    EXPECT_EQ(feed.read(block.data(), std::chrono::steady_clock::now() + 50ms), ReadResult::silent)
        << "nothing more came";
}

INSTANTIATE_TEST_SUITE_P(
    Capture, OverflowReport,
    ::testing::Values(
        FeedCase{"clean", OverflowFlag::lost_input, {}, true, false},
        FeedCase{"overflow", OverflowFlag::lost_input, {true, 0.0}, true, true},
        FeedCase{"core_audio_overload_without_a_gap", OverflowFlag::also_overload, {true, 0.0}, true, false},
        FeedCase{"core_audio_overload_within_the_tolerance", OverflowFlag::also_overload, {true, 0.002}, true, false},
        FeedCase{"core_audio_overflow_with_a_gap", OverflowFlag::also_overload, {true, 0.010}, true, true},
        FeedCase{"core_audio_overflow_without_times", OverflowFlag::also_overload, {true, 0.0}, false, true},
        FeedCase{"core_audio_gap_without_the_flag", OverflowFlag::also_overload, {false, 0.010}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The run did not keep up: a ring that fills after the start is lost input.
TEST(CaptureFeedTest, ARingTheRunLeftFullIsLostInputEvenOnCoreAudio) {
    CaptureFeed feed({16000, 1}, OverflowFlag::also_overload);
    std::vector<std::int16_t> samples(quilmar::BLOCK_FRAMES, 1000);
    std::array<char, quilmar::BLOCK_BYTES> block{};
    double time = 100.0;
    const auto arrive = [&] {
        feed.arrived(samples.data(), samples.size(), false, time);
        time += 0.1;
    };
    arrive();
    std::this_thread::sleep_for(CaptureFeed::START_BURST + 50ms);
    ASSERT_EQ(feed.read(block.data(), std::chrono::steady_clock::now() + 100ms), ReadResult::block);
    for (int i = 0; i < 11; ++i) arrive();  // 1.1 s unread, continuous; the ring holds one second
    EXPECT_EQ(feed.read(block.data(), std::chrono::steady_clock::now() + 100ms), ReadResult::overflow);
}

// What the source held before the start comes at once (2.6 s): the newest
// second is read, and nothing counts as lost.
TEST(CaptureFeedTest, ABurstAtTheStartKeepsTheNewestSecond) {
    CaptureFeed feed({16000, 1}, OverflowFlag::lost_input);
    std::array<char, quilmar::BLOCK_BYTES> block{};
    for (int i = 0; i < 26; ++i) {
        const std::vector<std::int16_t> samples(quilmar::BLOCK_FRAMES, static_cast<std::int16_t>(i));
        feed.arrived(samples.data(), samples.size(), false, 0.0);
    }
    for (int i = 16; i < 26; ++i) {
        ASSERT_EQ(feed.read(block.data(), std::chrono::steady_clock::now() + 100ms), ReadResult::block);
        std::int16_t first = 0;
        std::memcpy(&first, block.data(), 2);
        EXPECT_EQ(first, i);
    }
    EXPECT_EQ(feed.read(block.data(), std::chrono::steady_clock::now() + 50ms), ReadResult::silent);
}

// ---- the run over a scripted stream that reports each ----------------------

// A microphone whose stream is a CaptureFeed fed by a thread of its own, as
// the audio system feeds it: one buffer every 10 ms with continuous capture
// times, the 8th buffer with the overflow flag (and a gap, if scripted).
class FeedDevice final : public quilmar::CaptureDevice {
public:
    FeedDevice(OverflowFlag flag, double gap) : flag_(flag), gap_(gap) {}

    std::unique_ptr<quilmar::CaptureStream> open(long long) override {
        return std::make_unique<Stream>(flag_, gap_);
    }

private:
    class Stream final : public quilmar::CaptureStream {
    public:
        Stream(OverflowFlag flag, double gap) : feed_({16000, 1}, flag), gap_(gap) {}
        ~Stream() override {
            done_ = true;
            if (thread_.joinable()) thread_.join();
        }
        void start() override {
            thread_ = std::thread([this] {
                std::vector<std::int16_t> samples(quilmar::BLOCK_FRAMES, 500);
                double time = 50.0;
                for (int i = 1; !done_; ++i) {
                    const bool flagged = i == 8;
                    if (flagged) time += gap_;
                    feed_.arrived(samples.data(), samples.size(), flagged, time);
                    time += 0.1;
                    std::this_thread::sleep_for(10ms);
                }
            });
        }
        quilmar::ReadResult read(char* block, std::chrono::steady_clock::time_point deadline) override {
            return feed_.read(block, deadline);
        }
        void stop() override {}

    private:
        CaptureFeed feed_;
        double gap_;
        std::atomic<bool> done_{false};
        std::thread thread_;
    };

    OverflowFlag flag_;
    double gap_;
};

struct SpikeCase {
    const char* name;
    OverflowFlag flag;
    double gap;
    bool ends_the_run;
};

void PrintTo(const SpikeCase& c, std::ostream* out) { *out << c.name; }

class CpuSpike : public EngineFixture, public ::testing::WithParamInterface<SpikeCase> {};

TEST_P(CpuSpike, EndsTheRunOnlyWhenSamplesWereLost) {
    const SpikeCase& c = GetParam();
    make_engine({}, [&](std::shared_ptr<quilmar::CaptureDevice>) {
        return std::make_shared<FeedDevice>(c.flag, c.gap);
    });
    start();
    expect_state(TRANSLATING);
    if (c.ends_the_run) {
        expect_idle();
        EXPECT_EQ(error(), OVERFLOW_TEXT);
        EXPECT_TRUE(hub_halted());
        EXPECT_EQ(gateway.last()->binary_messages(), 7u) << "the blocks before the lost one";
    } else {
        expect_blocks(20);
        EXPECT_TRUE(engine->running());
        EXPECT_EQ(error(), "");
        engine->stop();
        expect_idle();
        EXPECT_EQ(error(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Capture, CpuSpike,
                         ::testing::Values(SpikeCase{"core_audio_overload", OverflowFlag::also_overload, 0.0, false},
                                           SpikeCase{"core_audio_lost_input", OverflowFlag::also_overload, 0.05, true},
                                           SpikeCase{"overflow_elsewhere", OverflowFlag::lost_input, 0.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
