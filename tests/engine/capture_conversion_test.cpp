// A microphone that refuses 16 kHz mono: which format it is opened with, and
// what the conversion makes of its audio (pitch, level, and nothing folded
// back from above 8 kHz).
#include "quilmar/engine/capture.hpp"
#include "quilmar/engine/capture_conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>
#include <vector>

namespace {

using quilmar::CaptureFormat;

// ---- the format a device is opened with ----------------------------------

struct FormatCase {
    const char* name;
    int device_rate;
    int device_channels;
    std::vector<CaptureFormat> taken;  // what the scripted device accepts
    std::optional<CaptureFormat> expected;
    std::vector<CaptureFormat> asked;  // in this order, up to the one taken
};

void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << c.name;
}

class ChosenFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(ChosenFormat, IsTheFirstTheDeviceTakes) {
    const FormatCase& c = GetParam();
    std::vector<CaptureFormat> asked;
    const auto takes = [&](const CaptureFormat& format) {
        asked.push_back(format);
        for (const auto& taken : c.taken)
            if (taken == format) return true;
        return false;
    };
    EXPECT_EQ(quilmar::choose_capture_format(c.device_rate, c.device_channels, takes), c.expected);
    EXPECT_EQ(asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Capture, ChosenFormat,
    testing::Values(
        // A mono device: 16 kHz mono as it is, else mono at its own rate.
        FormatCase{"mono_takes_16k", 48000, 1, {{16000, 1}, {48000, 1}}, CaptureFormat{16000, 1}, {{16000, 1}}},
        FormatCase{"mono_at_its_own_rate", 44100, 1, {{44100, 1}}, CaptureFormat{44100, 1}, {{16000, 1}, {44100, 1}}},
        // Several channels: all of them, at the device's own rate first, so
        // that the choice of the voice's channel is the program's.
        FormatCase{"stereo_at_its_mix_format", 48000, 2, {{16000, 1}, {48000, 1}, {48000, 2}}, CaptureFormat{48000, 2},
                   {{48000, 2}}},
        FormatCase{"eight_inputs_at_16k", 96000, 8, {{16000, 8}, {16000, 1}}, CaptureFormat{16000, 8},
                   {{96000, 8}, {16000, 8}}},
        FormatCase{"stereo_that_takes_only_mono", 48000, 2, {{48000, 1}}, CaptureFormat{48000, 1},
                   {{48000, 2}, {16000, 2}, {16000, 1}, {48000, 1}}},
        FormatCase{"stereo_at_16k", 16000, 2, {{16000, 1}}, CaptureFormat{16000, 1}, {{16000, 2}, {16000, 1}}},
        FormatCase{"takes_nothing", 48000, 2, {}, std::nullopt, {{48000, 2}, {16000, 2}, {16000, 1}, {48000, 1}}},
        FormatCase{"rate_unknown", 0, 2, {{48000, 2}}, std::nullopt, {{16000, 2}, {16000, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the conversion --------------------------------------------------------

struct Tone {
    double frequency;
    double amplitude;  // of full scale
};

// `seconds` of a tone on every channel, converted in 100-ms callbacks as the
// audio system delivers them; the 16 kHz samples that come out.
std::vector<std::int16_t> convert_tone(CaptureFormat from, Tone tone, double seconds) {
    const auto block = static_cast<std::size_t>(from.rate / 10);
    quilmar::CaptureConversion conversion(from, block);
    std::vector<std::int16_t> out;
    std::vector<float> frames(block * static_cast<std::size_t>(from.channels));
    const auto total = static_cast<std::size_t>(seconds * from.rate);
    for (std::size_t first = 0; first < total; first += block) {
        for (std::size_t i = 0; i < block; ++i) {
            const double t = static_cast<double>(first + i) / from.rate;
            const auto value = static_cast<float>(tone.amplitude * std::sin(2 * std::numbers::pi * tone.frequency * t));
            for (int c = 0; c < from.channels; ++c) frames[i * static_cast<std::size_t>(from.channels) + c] = value;
        }
        const auto samples = conversion.convert(frames.data(), block);
        out.insert(out.end(), samples.begin(), samples.end());
    }
    return out;
}

double rms(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

std::size_t sign_changes(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
    std::size_t changes = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++changes;
    return changes;
}

class RefusingDevice : public testing::TestWithParam<CaptureFormat> {};

TEST_P(RefusingDevice, ToneComesOutAt16kHzWithItsPitchAndLevel) {
    const CaptureFormat from = GetParam();
    const auto out = convert_tone(from, {1000.0, 0.5}, 2.0);
    // 16000 samples a second, less what the filter still holds (under 16 ms).
    EXPECT_LE(out.size(), 32000u);
    EXPECT_GE(out.size(), 32000u - 256u);
    ASSERT_GT(out.size(), 24000u);
    // One second in the middle: a 1 kHz tone changes sign 2000 times.
    EXPECT_NEAR(static_cast<double>(sign_changes(out, 8000, 24000)), 2000.0, 4.0);
    // The level of a 0.5 sine: 0.5 / sqrt(2) of full scale.
    EXPECT_NEAR(rms(out, 8000, 24000), 0.5 / std::sqrt(2.0) * 32768.0, 0.01 * 11585.0);
}

// Devices whose rate holds tones above 8 kHz.
class FastDevice : public testing::TestWithParam<CaptureFormat> {};

TEST_P(FastDevice, ToneAbove8kHzDoesNotFoldBackIntoTheBand) {
    const CaptureFormat from = GetParam();
    // 12 kHz would land at 4 kHz without a filter; 9 kHz at 7 kHz.
    for (const double frequency : {12000.0, 9000.0}) {
        const auto out = convert_tone(from, {frequency, 0.9}, 1.0);
        ASSERT_GT(out.size(), 12000u);
        // Below -60 dB of the tone's own level.
        EXPECT_LT(rms(out, 4000, 12000), 0.9 / std::sqrt(2.0) * 32768.0 / 1000.0) << frequency << " Hz";
    }
}

std::string format_name(const testing::TestParamInfo<CaptureFormat>& info) {
    return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) + "ch";
}

INSTANTIATE_TEST_SUITE_P(Capture, RefusingDevice,
                         testing::Values(CaptureFormat{48000, 2}, CaptureFormat{44100, 1}, CaptureFormat{96000, 2},
                                         CaptureFormat{16000, 2}),
                         format_name);
INSTANTIATE_TEST_SUITE_P(Capture, FastDevice,
                         testing::Values(CaptureFormat{48000, 2}, CaptureFormat{44100, 1}, CaptureFormat{96000, 2}),
                         format_name);

}  // namespace
