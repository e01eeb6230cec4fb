// Devices with several channels: the voice on one input comes out at its own
// level, channels that carry the same signal come out as their mean did, a
// voice that moves to another input is followed, and pauses change nothing.
#include "quilmar/engine/capture_conversion.hpp"
#include "quilmar/engine/channel_choice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <ostream>
#include <vector>

namespace {

using quilmar::CaptureFormat;

// The value of channel `channel` at `t` seconds.
using Signal = std::function<double(int channel, double t)>;

double tone(double amplitude, double frequency, double t) {
    return amplitude * std::sin(2 * std::numbers::pi * frequency * t);
}

// `seconds` of `signal`, converted in 100-ms callbacks as the audio system
// delivers them; the 16 kHz samples that come out. `each_buffer` sees the
// conversion's channel choice after every callback.
std::vector<std::int16_t> convert(CaptureFormat from, const Signal& signal, double seconds,
                                  const std::function<void(double t, const std::vector<bool>&)>& each_buffer = {}) {
    const auto block = static_cast<std::size_t>(from.rate / 10);
    const auto channels = static_cast<std::size_t>(from.channels);
    quilmar::CaptureConversion conversion(from, block);
    quilmar::ChannelChoice shadow(from.channels, from.rate);  // the same choice, watched
    std::vector<float> frames(block * channels);
    std::vector<float> mono(block);
    std::vector<std::int16_t> out;
    const auto total = static_cast<std::size_t>(seconds * from.rate);
    for (std::size_t first = 0; first < total; first += block) {
        for (std::size_t i = 0; i < block; ++i) {
            const double t = static_cast<double>(first + i) / from.rate;
            for (std::size_t c = 0; c < channels; ++c)
                frames[i * channels + c] = static_cast<float>(signal(static_cast<int>(c), t));
        }
        const auto samples = conversion.convert(frames.data(), block);
        out.insert(out.end(), samples.begin(), samples.end());
        if (each_buffer) {
            shadow.mix(frames.data(), block, mono.data());
            each_buffer(static_cast<double>(first + block) / from.rate, shadow.chosen());
        }
    }
    return out;
}

// The level of samples [from, to) in dB of full scale (RMS).
double level_db(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return 10 * std::log10(sum / static_cast<double>(to - from) / (32768.0 * 32768.0));
}

// The level a 0.5 sine has: -9.03 dBFS.
const double TONE_DB = 20 * std::log10(0.5 / std::sqrt(2.0));

// What the mean of all channels gave: the voiced channels' share.
double mean_db(std::size_t voiced, std::size_t channels) {
    return TONE_DB + 20 * std::log10(static_cast<double>(voiced) / static_cast<double>(channels));
}

struct ChannelCase {
    const char* name;
    CaptureFormat format;
    std::vector<int> voiced;  // channels that carry the tone (all at 0.5)
    double hiss = 0.0;        // amplitude of a faint other tone on the rest
    double expected_db;       // the level that must come out
    double tolerance_db;
};

void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.name; }

class VoiceOnSomeInputs : public testing::TestWithParam<ChannelCase> {};

TEST_P(VoiceOnSomeInputs, ComesOutAtItsLevel) {
    const ChannelCase& c = GetParam();
    const Signal signal = [&](int channel, double t) {
        for (const int voiced : c.voiced)
            if (voiced == channel) return tone(0.5, 440.0, t);
        return tone(c.hiss, 3100.0 + 10.0 * channel, t);
    };
    const auto out = convert(c.format, signal, 2.0);
    ASSERT_GT(out.size(), 28000u);
    // The first 100 ms and the last second.
    const double first = level_db(out, 0, 1600);
    const double settled = level_db(out, 16000, 28000);
    std::printf("[ level ] %-26s first block %7.3f dBFS, settled %7.3f dBFS; tone %.3f, the mean gave %.3f\n", c.name,
                first, settled, TONE_DB, mean_db(c.voiced.size(), static_cast<std::size_t>(c.format.channels)));
    EXPECT_NEAR(settled, c.expected_db, c.tolerance_db);
    EXPECT_NEAR(first, c.expected_db, c.tolerance_db + 0.5) << "the first block is chosen already";
}

INSTANTIATE_TEST_SUITE_P(
    Capture, VoiceOnSomeInputs,
    testing::Values(
        ChannelCase{"input_2_of_2", {48000, 2}, {1}, 0.0, TONE_DB, 1.0},
        ChannelCase{"input_1_of_2", {44100, 2}, {0}, 0.0, TONE_DB, 1.0},
        ChannelCase{"input_3_of_4", {48000, 4}, {2}, 0.0, TONE_DB, 1.0},
        ChannelCase{"input_1_of_8", {48000, 8}, {0}, 0.0, TONE_DB, 1.0},
        ChannelCase{"input_8_of_8_at_16k", {16000, 8}, {7}, 0.0, TONE_DB, 1.0},
        // Other inputs open, with a faint hum of their own (-50 dB).
        ChannelCase{"input_2_of_2_beside_hiss", {48000, 2}, {1}, 0.0016, TONE_DB, 1.0},
        ChannelCase{"input_5_of_8_beside_hiss", {96000, 8}, {4}, 0.0016, TONE_DB, 1.0},
        // The same signal on every channel: as the mean was.
        ChannelCase{"equal_2", {48000, 2}, {0, 1}, 0.0, mean_db(2, 2), 0.1},
        ChannelCase{"equal_4", {44100, 4}, {0, 1, 2, 3}, 0.0, mean_db(4, 4), 0.1},
        ChannelCase{"equal_8", {48000, 8}, {0, 1, 2, 3, 4, 5, 6, 7}, 0.0, mean_db(8, 8), 0.1},
        // A source the sound server spread over several channels (a
        // stereo source's right channel on three of them, silence beside).
        ChannelCase{"spread_3_of_8", {48000, 8}, {1, 3, 7}, 0.0, TONE_DB, 0.1}),
    [](const auto& info) { return std::string(info.param.name); });

// A stereo microphone a little louder on one side: the mean, as before.
TEST(ChannelChoiceTest, AStereoMicrophoneOneDecibelApartKeepsTheMean) {
    const double right = 0.5 * std::pow(10.0, -1.0 / 20.0);
    const Signal signal = [&](int channel, double t) { return tone(channel == 0 ? 0.5 : right, 440.0, t); };
    const auto out = convert({48000, 2}, signal, 2.0);
    const double expected = 20 * std::log10((0.5 + right) / 2 / std::sqrt(2.0));
    std::printf("[ level ] stereo_1dB_apart             settled %7.3f dBFS (mean %.3f)\n", level_db(out, 16000, 28000),
                expected);
    EXPECT_NEAR(level_db(out, 16000, 28000), expected, 0.1);
}

// Speech-like bursts (0.6 s of tone, 0.4 s pause) on input 1 for 3 s, then
// on input 2 for 3 s: the choice follows the voice within half a second of
// its move, holds through every pause, and each burst after that comes out
// at the tone's level.
TEST(ChannelChoiceTest, AVoiceThatMovesToAnotherInputIsFollowedAndPausesChangeNothing) {
    const auto speaking = [](double t) { return std::fmod(t, 1.0) < 0.6; };
    const Signal signal = [&](int channel, double t) {
        const int on = t < 3.0 ? 0 : 1;
        return channel == on && speaking(t) ? tone(0.5, 300.0, t) : tone(0.0003, 2000.0, t);  // -73 dB beside
    };
    int flips = 0;
    std::vector<bool> last;
    double moved_at = -1;
    const auto out = convert({48000, 2}, signal, 6.0, [&](double t, const std::vector<bool>& chosen) {
        if (!last.empty() && chosen != last) {
            ++flips;
            if (t > 3.0 && chosen == std::vector<bool>{false, true} && moved_at < 0) moved_at = t;
        }
        if (t < 3.0) EXPECT_EQ(chosen, (std::vector<bool>{true, false})) << "at " << t << " s";
        last = chosen;
    });
    EXPECT_EQ(last, (std::vector<bool>{false, true}));
    EXPECT_GT(moved_at, 3.0);
    EXPECT_LT(moved_at, 3.5) << "followed within half a second";
    EXPECT_LE(flips, 2) << "one move (through both at once at most)";
    for (const double burst : {1.0, 2.0, 4.0, 5.0}) {
        const auto from = static_cast<std::size_t>((burst + 0.1) * 16000);
        const auto to = static_cast<std::size_t>((burst + 0.55) * 16000);
        const double level = level_db(out, from, to);
        std::printf("[ level ] moving voice, burst at %.0f s  %7.3f dBFS\n", burst, level);
        EXPECT_NEAR(level, TONE_DB, 1.0) << "burst at " << burst << " s";
    }
}

}  // namespace
