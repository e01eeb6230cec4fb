#include "audio_safety/endpoint_output_safety.hpp"
#include "json_text/json_text.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>

namespace audio_safety {
namespace {

const std::string NO_ENDPOINT = "未发现可核验的声音输出，已阻止翻译。";
const std::string NOT_MUTED = "电脑输出未静音。请将所有播放设备静音后再开始翻译。";
const std::string WINDOWS_FAILED = "无法确认 Windows 输出已静音，已阻止翻译。";
const std::string DEVICES_CHANGED = "电脑声音输出设备发生变化，已紧急停止；请重新检查后手动启动。";

// The endpoint list a test sets; with `fails` the listing throws as a
// failed endpoint read would.
struct Endpoints {
    std::mutex mutex;
    std::vector<Endpoint> list;
    bool fails = false;
};

class ScriptedLister final : public EndpointLister {
public:
    explicit ScriptedLister(std::shared_ptr<Endpoints> endpoints) : endpoints_(std::move(endpoints)) {}
    std::vector<Endpoint> list() override {
        std::lock_guard lock(endpoints_->mutex);
        if (endpoints_->fails) {
            throw std::runtime_error("GetMute failed");
        }
        return endpoints_->list;
    }

private:
    std::shared_ptr<Endpoints> endpoints_;
};

struct Windows {
    std::shared_ptr<Endpoints> endpoints = std::make_shared<Endpoints>();
    WindowsOutputSafety guard{std::make_unique<ScriptedLister>(endpoints)};

    void set(std::vector<Endpoint> list) {
        std::lock_guard lock(endpoints->mutex);
        endpoints->list = std::move(list);
    }
};

DeviceList texts(std::initializer_list<const char*> values) {
    DeviceList list;
    for (const char* v : values) {
        list.emplace_back(std::string(v));
    }
    return list;
}

struct SnapshotCase {
    const char* name;
    std::vector<Endpoint> endpoints;
    bool fails;
    bool safe;
    DeviceList devices;
    std::string reason;
};

// Names the case in test listings.
void PrintTo(const SnapshotCase& c, std::ostream* out) { *out << c.name; }

class WindowsSnapshot : public testing::TestWithParam<SnapshotCase> {};

TEST_P(WindowsSnapshot, JudgesEveryActiveEndpoint) {
    const SnapshotCase& c = GetParam();
    Windows windows;
    windows.set(c.endpoints);
    windows.endpoints->fails = c.fails;

    const OutputCheck check = windows.guard.snapshot();

    EXPECT_EQ(check.safe, c.safe);
    EXPECT_EQ(check.devices, c.devices);
    EXPECT_EQ(check.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsSnapshot,
    testing::Values(
        SnapshotCase{"NoActiveEndpoint", {}, false, false, {}, NO_ENDPOINT},
        SnapshotCase{"EmptyEndpointId", {{"{0.0.0}.{b}", true}, {"", true}}, false, false, {}, NO_ENDPOINT},
        SnapshotCase{"AllMutedSorted", {{"{0.0.0}.{c}", true}, {"{0.0.0}.{a}", true}}, false, true,
                     texts({"{0.0.0}.{a}", "{0.0.0}.{c}"}), ""},
        SnapshotCase{"OneOfThreeNotMuted",
                     {{"{0.0.0}.{c}", true}, {"{0.0.0}.{a}", false}, {"{0.0.0}.{b}", true}}, false,
                     false, texts({"{0.0.0}.{a}", "{0.0.0}.{b}", "{0.0.0}.{c}"}), NOT_MUTED},
        SnapshotCase{"FailingEndpoint", {{"{0.0.0}.{a}", true}}, true, false, {}, WINDOWS_FAILED}),
    [](const testing::TestParamInfo<SnapshotCase>& info) { return std::string(info.param.name); });

struct CheckCase {
    const char* name;
    std::optional<DeviceList> expected;
    std::vector<Endpoint> now;
    std::optional<std::string> error;  // nothing: returns the current devices
};

// Names the case in test listings.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class GuardCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(GuardCheck, ComparesWithTheExpectedDevicesAfterTheSafetyTest) {
    const CheckCase& c = GetParam();
    Windows windows;
    windows.set(c.now);

    if (!c.error) {
        const DeviceList devices = windows.guard.check(c.expected);
        EXPECT_EQ(devices, windows.guard.snapshot().devices);
        if (c.expected) {
            EXPECT_EQ(devices, *c.expected);
        }
        return;
    }
    try {
        windows.guard.check(c.expected);
        FAIL() << "check passed";
    } catch (const OutputSafetyError& error) {
        EXPECT_EQ(error.what(), *c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardCheck,
    testing::Values(
        CheckCase{"NoExpectedList", std::nullopt, {{"b", true}, {"a", true}}, std::nullopt},
        CheckCase{"ExpectedEqual", texts({"a", "b"}), {{"b", true}, {"a", true}}, std::nullopt},
        CheckCase{"EndpointAdded", texts({"a", "b"}), {{"b", true}, {"a", true}, {"c", true}},
                  DEVICES_CHANGED},
        CheckCase{"EndpointRemoved", texts({"a", "b"}), {{"a", true}}, DEVICES_CHANGED},
        CheckCase{"EndpointReplaced", texts({"a", "b"}), {{"a", true}, {"c", true}}, DEVICES_CHANGED},
        CheckCase{"UnmutedAndChanged", texts({"a", "b"}), {{"a", true}, {"c", false}}, NOT_MUTED},
        CheckCase{"UnmutedWithoutExpectedList", std::nullopt, {{"a", false}}, NOT_MUTED},
        CheckCase{"NothingToVerify", texts({"a"}), {}, NO_ENDPOINT}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(OutputCheckJson, HoldsSafeDevicesReasonInOrder) {
    EXPECT_EQ(json_text::write(output_check_json(OutputCheck{true, {std::uint32_t{40}, std::uint32_t{4294967295u}}, ""})),
              R"({"safe": true, "devices": [40, 4294967295], "reason": ""})");
    EXPECT_EQ(json_text::write(output_check_json(OutputCheck{false, texts({"{0.0.0}.{a}"}), NOT_MUTED})),
              R"({"safe": false, "devices": ["{0.0.0}.{a}"], "reason": ")" + NOT_MUTED + R"("})");
}

TEST(AudioSafetyRoute, AnswersAFreshSnapshotAlsoWhenUnsafe) {
    Windows windows;
    windows.set({{"a", true}, {"b", false}});
    EXPECT_EQ(json_text::write(audio_safety_route(windows.guard)),
              R"({"safe": false, "devices": ["a", "b"], "reason": ")" + NOT_MUTED + R"("})");

    windows.set({{"a", true}, {"b", true}});
    EXPECT_EQ(json_text::write(audio_safety_route(windows.guard)),
              R"({"safe": true, "devices": ["a", "b"], "reason": ""})");
}

}  // namespace
}  // namespace audio_safety
