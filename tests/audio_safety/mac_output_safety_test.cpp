#include "audio_safety/mac_output_safety.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace audio_safety {
namespace {

const std::string NOT_ON_MACOS = "防回声检查目前仅支持 macOS。";
const std::string UNREADABLE = "无法确认电脑输出已静音，已阻止翻译；请检查声音设备。";
const std::string NO_DEVICE = "未发现可核验的电脑声音输出，已阻止翻译。";
const std::string NOT_MUTED = "电脑输出未静音。为防英文被麦克风再次翻译，请先将 Mac 声音静音。";
const std::string CHECK_FAILED = "防回声检查失败，已阻止翻译。";
const std::string DEVICES_CHANGED = "电脑声音输出设备发生变化，已紧急停止；请重新检查后手动启动。";

constexpr std::int32_t UNKNOWN_PROPERTY = 0x77686F3F;  // "who?"

// What one property read answers.
struct Reply {
    std::int32_t status = 0;
    std::uint32_t size = 4;
    std::uint32_t value = 0;
};

Reply value(std::uint32_t v) { return Reply{0, 4, v}; }
Reply unreadable() { return Reply{UNKNOWN_PROPERTY, 4, 0}; }

// A CoreAudio stand-in: answers reads from a table keyed by object id and
// selector, and records every read. Shared between the test and the guard.
struct Script {
    std::mutex mutex;
    std::map<std::pair<std::uint32_t, std::uint32_t>, Reply> replies;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> reads;  // object, selector, scope
    std::atomic<int> loads{0};
    bool load_fails = false;

    void set_defaults(Reply output, Reply system_output) {
        std::lock_guard lock(mutex);
        replies[{1, fourcc("dOut")}] = output;
        replies[{1, fourcc("sOut")}] = system_output;
    }
    void set_mute(std::uint32_t device, Reply mute) {
        std::lock_guard lock(mutex);
        replies[{device, fourcc("mute")}] = mute;
    }
    std::vector<std::uint32_t> mute_reads() {
        std::lock_guard lock(mutex);
        std::vector<std::uint32_t> devices;
        for (const auto& [object, selector, scope] : reads) {
            if (selector == fourcc("mute")) {
                devices.push_back(object);
            }
        }
        return devices;
    }
};

class ScriptedReader final : public PropertyReader {
public:
    explicit ScriptedReader(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    std::int32_t get_property_data(std::uint32_t object_id, const Address& address,
                                   std::uint32_t& data_size, void* data) override {
        EXPECT_EQ(address.element, 0u);
        EXPECT_EQ(data_size, 4u);
        std::lock_guard lock(script_->mutex);
        script_->reads.emplace_back(object_id, address.selector, address.scope);
        const auto found = script_->replies.find({object_id, address.selector});
        const Reply reply = found == script_->replies.end() ? unreadable() : found->second;
        std::memcpy(data, &reply.value, sizeof reply.value);
        data_size = reply.size;
        return reply.status;
    }

private:
    std::shared_ptr<Script> script_;
};

CoreAudioAccess scripted_mac(const std::shared_ptr<Script>& script, bool on_macos = true) {
    return CoreAudioAccess{on_macos, [script]() -> std::unique_ptr<PropertyReader> {
                               ++script->loads;
                               if (script->load_fails) {
                                   throw std::runtime_error("dlopen failed");
                               }
                               return std::make_unique<ScriptedReader>(script);
                           }};
}

DeviceList ids(std::initializer_list<std::uint32_t> values) {
    return DeviceList(values.begin(), values.end());
}

TEST(FourCharacterCode, FirstCharacterIsMostSignificant) {
    EXPECT_EQ(fourcc("dOut"), 0x644F7574u);
    EXPECT_EQ(fourcc("sOut"), 0x734F7574u);
    EXPECT_EQ(fourcc("glob"), 0x676C6F62u);
    EXPECT_EQ(fourcc("outp"), 0x6F757470u);
    EXPECT_EQ(fourcc("mute"), 0x6D757465u);
    EXPECT_THROW(fourcc("out"), std::invalid_argument);
}

TEST(CoreAudioAddress, IsThreePackedUnsignedFields) {
    static_assert(sizeof(Address) == 12);
    static_assert(offsetof(Address, selector) == 0);
    static_assert(offsetof(Address, scope) == 4);
    static_assert(offsetof(Address, element) == 8);
}

struct MacCase {
    const char* name;
    Reply output;         // "dOut"
    Reply system_output;  // "sOut"
    std::map<std::uint32_t, Reply> mutes;
    bool safe;
    DeviceList devices;
    std::string reason;
    std::vector<std::uint32_t> mute_reads;  // devices whose mute was read, in order
};

// Names the case in test listings.
void PrintTo(const MacCase& c, std::ostream* out) { *out << c.name; }

class MacSnapshot : public testing::TestWithParam<MacCase> {};

TEST_P(MacSnapshot, JudgesTheDefaultOutputs) {
    const MacCase& c = GetParam();
    auto script = std::make_shared<Script>();
    script->set_defaults(c.output, c.system_output);
    for (const auto& [device, mute] : c.mutes) {
        script->set_mute(device, mute);
    }
    MacOutputSafety guard(scripted_mac(script));

    const OutputCheck check = guard.snapshot();

    EXPECT_EQ(check.safe, c.safe);
    EXPECT_EQ(check.devices, c.devices);
    EXPECT_EQ(check.reason, c.reason);
    EXPECT_EQ(script->mute_reads(), c.mute_reads);
    for (const auto& [object, selector, scope] : script->reads) {
        EXPECT_EQ(scope, selector == fourcc("mute") ? fourcc("outp") : fourcc("glob"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MacSnapshot,
    testing::Values(
        MacCase{"SameMutedDevice", value(40), value(40), {{40, value(1)}}, true, ids({40}), "", {40}},
        MacCase{"TwoDevicesBothMuted", value(41), value(40), {{40, value(1)}, {41, value(1)}},
                true, ids({40, 41}), "", {40, 41}},
        MacCase{"TwoDevicesHigherUnmuted", value(41), value(40), {{40, value(1)}, {41, value(0)}},
                false, ids({40, 41}), NOT_MUTED, {40, 41}},
        MacCase{"HeadphonesDefaultNotMuted", value(77), value(40), {{40, value(1)}, {77, value(0)}},
                false, ids({40, 77}), NOT_MUTED, {40, 77}},
        MacCase{"LowerUnmutedHigherUnreadable", value(50), value(40), {{40, value(0)}},
                false, ids({40, 50}), NOT_MUTED, {40}},
        MacCase{"LowerMutedHigherUnreadable", value(50), value(40), {{40, value(1)}},
                false, {}, UNREADABLE, {40, 50}},
        MacCase{"MuteValueTwo", value(40), value(40), {{40, value(2)}}, false, ids({40}), NOT_MUTED, {40}},
        MacCase{"DefaultOutputIdZero", value(0), value(40), {{40, value(1)}}, false, {}, NO_DEVICE, {}},
        MacCase{"SystemOutputIdZero", value(40), value(0), {{40, value(1)}}, false, {}, NO_DEVICE, {}},
        MacCase{"DefaultOutputUnreadable", unreadable(), value(40), {{40, value(1)}}, false, {},
                UNREADABLE, {}},
        MacCase{"DefaultOutputSizeEight", Reply{0, 8, 40}, value(40), {{40, value(1)}}, false, {},
                UNREADABLE, {}},
        MacCase{"MuteSizeTwo", value(40), value(40), {{40, Reply{0, 2, 1}}}, false, {}, UNREADABLE,
                {40}}),
    [](const testing::TestParamInfo<MacCase>& info) { return std::string(info.param.name); });

TEST(MacOutputSafety, RefusesOffMacosBeforeLoadingAnything) {
    auto script = std::make_shared<Script>();
    script->set_defaults(value(40), value(40));
    script->set_mute(40, value(1));
    MacOutputSafety guard(scripted_mac(script, /*on_macos=*/false));

    const OutputCheck check = guard.snapshot();

    EXPECT_FALSE(check.safe);
    EXPECT_TRUE(check.devices.empty());
    EXPECT_EQ(check.reason, NOT_ON_MACOS);
    EXPECT_EQ(script->loads, 0);
}

#ifndef __APPLE__
TEST(MacOutputSafety, SystemGuardOffMacosSaysItServesOnlyMacos) {
    MacOutputSafety guard;
    EXPECT_EQ(guard.snapshot().reason, NOT_ON_MACOS);
}

TEST(MacOutputSafety, FrameworkThatCannotBeOpenedFailsTheCheck) {
    // The real loader, told it runs on macOS where the framework is absent.
    MacOutputSafety guard(CoreAudioAccess{true, system_core_audio().load});
    const OutputCheck check = guard.snapshot();
    EXPECT_FALSE(check.safe);
    EXPECT_TRUE(check.devices.empty());
    EXPECT_EQ(check.reason, CHECK_FAILED);
}
#endif

TEST(MacOutputSafety, LoadFailureFailsTheCheckAndIsRetriedNextTime) {
    auto script = std::make_shared<Script>();
    script->set_defaults(value(40), value(40));
    script->set_mute(40, value(1));
    script->load_fails = true;
    MacOutputSafety guard(scripted_mac(script));

    const OutputCheck failed = guard.snapshot();
    EXPECT_FALSE(failed.safe);
    EXPECT_TRUE(failed.devices.empty());
    EXPECT_EQ(failed.reason, CHECK_FAILED);

    script->load_fails = false;
    EXPECT_TRUE(guard.snapshot().safe);
    EXPECT_TRUE(guard.snapshot().safe);
    EXPECT_EQ(script->loads, 2);  // one failed load, then one kept library
}

TEST(MacOutputSafety, ConstructionTouchesNothingAndConcurrentFirstReadsLoadOnce) {
    auto script = std::make_shared<Script>();
    script->set_defaults(value(40), value(41));
    script->set_mute(40, value(1));
    script->set_mute(41, value(1));
    MacOutputSafety guard(scripted_mac(script));
    EXPECT_EQ(script->loads, 0);

    std::atomic<int> safe{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] { safe += guard.snapshot().safe ? 1 : 0; });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(safe, 8);
    EXPECT_EQ(script->loads, 1);
}

TEST(MacOutputSafety, CheckReportsSwitchedDefaultOutputAsDeviceChange) {
    auto script = std::make_shared<Script>();
    script->set_defaults(value(40), value(40));
    script->set_mute(40, value(1));
    script->set_mute(41, value(1));
    MacOutputSafety guard(scripted_mac(script));
    const DeviceList expected = guard.check();
    EXPECT_EQ(expected, ids({40}));

    script->set_defaults(value(41), value(40));  // switched to another muted device
    try {
        guard.check(expected);
        FAIL() << "a switched output passed";
    } catch (const OutputSafetyError& error) {
        EXPECT_EQ(error.what(), DEVICES_CHANGED);
    }
}

}  // namespace
}  // namespace audio_safety
