// A microphone refused by Windows' privacy switch or held by another program
// in exclusive mode says so; any other host error keeps the audio layer's text.
#include "quilmar/engine/capture_refusal.hpp"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

struct Refusal {
    const char* name;
    PaHostApiTypeId host;
    long error;
    std::optional<std::string> text;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class RefusedMicrophone : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedMicrophone, GetsItsOwnText) {
    EXPECT_EQ(quilmar::refused_microphone_text(GetParam().host, GetParam().error), GetParam().text);
}

constexpr long E_ACCESSDENIED_CODE = static_cast<long>(static_cast<int>(0x80070005u));
constexpr long DEVICE_IN_USE_CODE = static_cast<long>(static_cast<int>(0x8889000Au));
constexpr long DEVICE_INVALIDATED_CODE = static_cast<long>(static_cast<int>(0x88890004u));

INSTANTIATE_TEST_SUITE_P(
    Capture, RefusedMicrophone,
    testing::Values(
        Refusal{"privacy_switch_off", paWASAPI, E_ACCESSDENIED_CODE, std::string(quilmar::WINDOWS_MICROPHONE_DENIED)},
        Refusal{"held_exclusively", paWASAPI, DEVICE_IN_USE_CODE, std::string(quilmar::MICROPHONE_HELD_EXCLUSIVELY)},
        Refusal{"mme_device_in_use", paMME, 4, std::string(quilmar::MICROPHONE_HELD_EXCLUSIVELY)},
        Refusal{"unplugged", paWASAPI, DEVICE_INVALIDATED_CODE, std::nullopt},
        Refusal{"no_host_error", paWASAPI, 0, std::nullopt},
        Refusal{"same_number_elsewhere", paALSA, E_ACCESSDENIED_CODE, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
