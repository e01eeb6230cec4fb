#include "audio_safety/pulse_output_safety.hpp"
#include "test_pulse/pulse_daemon.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace audio_safety {
namespace {

using namespace std::chrono_literals;
using test_pulse::PulseDaemon;

const std::string NO_ENDPOINT = "未发现可核验的声音输出，已阻止翻译。";
const std::string NOT_MUTED = "电脑输出未静音。请将所有播放设备静音后再开始翻译。";
const std::string LINUX_FAILED = "无法确认 Linux 输出已静音，已阻止翻译。";
const std::string DEVICES_CHANGED = "电脑声音输出设备发生变化，已紧急停止；请重新检查后手动启动。";

DeviceList names(std::initializer_list<const char*> values) {
    DeviceList list;
    for (const char* v : values) {
        list.emplace_back(std::string(v));
    }
    return list;
}

std::optional<std::string> check_error(OutputSafety& guard, const DeviceList& expected) {
    try {
        guard.check(expected);
        return std::nullopt;
    } catch (const OutputSafetyError& error) {
        return error.what();
    }
}

// A fresh daemon per test with the sinks "speakers", "hdmi" and "headset",
// all muted, and a guard that reaches it.
class PulseGuard : public testing::Test {
protected:
    void SetUp() override {
        daemon_.emplace(std::vector<std::string>{"speakers", "hdmi", "headset"});
        daemon_->export_environment();
        daemon_->set_all_sinks_mute(true);
    }

    PulseDaemon& daemon() { return *daemon_; }

    const DeviceList all_three = names({"hdmi", "headset", "speakers"});
    std::optional<PulseDaemon> daemon_;
    PulseOutputSafety guard_{500ms};
};

struct MuteCase {
    const char* name;
    std::vector<std::pair<std::string, bool>> mutes;
    bool safe;
    std::string reason;
};

// Names the case in test listings.
void PrintTo(const MuteCase& c, std::ostream* out) { *out << c.name; }

class PulseMuteStates : public PulseGuard, public testing::WithParamInterface<MuteCase> {};

TEST_P(PulseMuteStates, EverySinkMustBeMuted) {
    for (const auto& [sink, muted] : GetParam().mutes) {
        daemon().set_sink_mute(sink, muted);
    }
    const OutputCheck check = guard_.snapshot();
    EXPECT_EQ(check.safe, GetParam().safe);
    EXPECT_EQ(check.devices, all_three);
    EXPECT_EQ(check.reason, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PulseMuteStates,
    testing::Values(MuteCase{"AllMuted", {}, true, ""},
                    MuteCase{"OneOfThreeNotMuted", {{"hdmi", false}}, false, NOT_MUTED},
                    MuteCase{"NoneMuted", {{"hdmi", false}, {"headset", false}, {"speakers", false}},
                             false, NOT_MUTED}),
    [](const testing::TestParamInfo<MuteCase>& info) { return std::string(info.param.name); });

struct ChangeCase {
    const char* name;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    bool added_muted;
    std::string error;
};

// Names the case in test listings.
void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class PulseDeviceChanges : public PulseGuard, public testing::WithParamInterface<ChangeCase> {};

TEST_P(PulseDeviceChanges, CheckSeesSinksComeAndGo) {
    const DeviceList expected = guard_.check();
    ASSERT_EQ(expected, all_three);
    for (const std::string& sink : GetParam().added) {
        daemon().add_sink(sink);
        daemon().set_sink_mute(sink, GetParam().added_muted);
    }
    for (const std::string& sink : GetParam().removed) {
        daemon().remove_sink(sink);
    }
    EXPECT_EQ(check_error(guard_, expected), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PulseDeviceChanges,
    testing::Values(ChangeCase{"SinkAdded", {"bluetooth"}, {}, true, DEVICES_CHANGED},
                    ChangeCase{"SinkRemoved", {}, {"hdmi"}, true, DEVICES_CHANGED},
                    ChangeCase{"SinkReplaced", {"bluetooth"}, {"hdmi"}, true, DEVICES_CHANGED},
                    ChangeCase{"UnmutedSinkAdded", {"bluetooth"}, {}, false, NOT_MUTED}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST_F(PulseGuard, UnchangedSinksPassTheCheckAgain) {
    const DeviceList expected = guard_.check();
    EXPECT_EQ(guard_.check(expected), expected);
}

TEST_F(PulseGuard, NamedOutputsTellWhichSinkPlaysByItsDescription) {
    daemon().set_sink_mute("headset", false);
    ASSERT_FALSE(guard_.snapshot().safe);
    const std::vector<NamedOutput> outputs = guard_.named_outputs();
    ASSERT_EQ(outputs.size(), 3u);
    std::vector<std::string> playing;
    for (const NamedOutput& output : outputs) {
        EXPECT_FALSE(output.name.empty()) << output.id;
        EXPECT_NE(output.name, output.id) << "the sink's description, not its name";
        if (!output.muted) playing.push_back(output.id);
    }
    EXPECT_EQ(playing, std::vector<std::string>{"headset"});
    EXPECT_EQ(output_names_route(guard_).at("outputs").as_array().size(), 3u);
}

TEST_F(PulseGuard, NoSinkIsNothingToVerify) {
    for (const char* sink : {"speakers", "hdmi", "headset"}) {
        daemon().remove_sink(sink);
    }
    const OutputCheck check = guard_.snapshot();
    EXPECT_FALSE(check.safe);
    EXPECT_TRUE(check.devices.empty());
    EXPECT_EQ(check.reason, NO_ENDPOINT);
}

TEST_F(PulseGuard, KilledServerFailsClosedUntilItIsBack) {
    ASSERT_TRUE(guard_.snapshot().safe);

    daemon().kill();
    for (int call = 0; call < 2; ++call) {  // found lost, then unreachable
        const OutputCheck check = guard_.snapshot();
        EXPECT_FALSE(check.safe);
        EXPECT_TRUE(check.devices.empty());
        EXPECT_EQ(check.reason, LINUX_FAILED);
    }

    daemon().start();
    daemon().set_all_sinks_mute(true);
    const OutputCheck back = guard_.snapshot();
    EXPECT_TRUE(back.safe);
    EXPECT_EQ(back.devices, all_three);
}

TEST_F(PulseGuard, RestartBetweenChecksFailsTheCallThatFindsTheConnectionLost) {
    ASSERT_TRUE(guard_.snapshot().safe);

    daemon().kill();
    daemon().start();
    daemon().set_all_sinks_mute(true);

    EXPECT_EQ(guard_.snapshot().reason, LINUX_FAILED);
    EXPECT_TRUE(guard_.snapshot().safe);
}

TEST_F(PulseGuard, FrozenServerFailsWithinTheWaitLimit) {
    ASSERT_TRUE(guard_.snapshot().safe);

    daemon().freeze();
    for (int call = 0; call < 2; ++call) {  // a kept connection, then a new one
        const auto started = std::chrono::steady_clock::now();
        const OutputCheck check = guard_.snapshot();
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(check.reason, LINUX_FAILED);
        EXPECT_GE(waited, 450ms);
        EXPECT_LT(waited, 1500ms);
    }

    daemon().thaw();
    EXPECT_TRUE(guard_.snapshot().safe);
}

TEST_F(PulseGuard, ConcurrentCallersShareOneConnection) {
    std::atomic<int> safe{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            for (int n = 0; n < 25; ++n) {
                safe += guard_.snapshot().safe ? 1 : 0;
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(safe, 100);
}

TEST(CreateSafety, GivesTheLinuxGuardWithoutTouchingAnyServer) {
    const std::unique_ptr<OutputSafety> guard = create_safety();
    ASSERT_NE(guard, nullptr);
    EXPECT_NE(dynamic_cast<PulseOutputSafety*>(guard.get()), nullptr);
}

}  // namespace
}  // namespace audio_safety
