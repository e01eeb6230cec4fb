// The Windows guard with the real Core Audio listing, run under Wine against
// the lane's private PulseAudio daemon, whose null sinks Wine lists as
// active render endpoints.
//
// What Wine 8 cannot do: a mute set through IAudioEndpointVolume::SetMute is
// kept by that one interface object (another Activate on the same device
// reads "not muted" again), and pactl's sink mute is not read at all. So the
// product's guard, which activates a fresh endpoint volume for every list,
// always reads "not muted" under Wine: that is checked as it is. The muted
// cases run the same guard over the real listing (real endpoint ids, real
// enumeration) with the mute states set by the test (MuteView).
//
// Sinks are added and removed with the daemon's pactl, which Wine starts as
// a Unix program (ORVESSA_PACTL: its Windows path, e.g. Z:\usr\bin\pactl).
// Wine reads the endpoint list once per process, so a change is checked in a
// child process (this program with --child).
//
// COM is set up once: the lister keeps the multithreaded apartment alive,
// and the threads that list set nothing up themselves. ctest runs every
// case in a process of its own, so no other case's lister keeps it alive.
#include "audio_safety/endpoint_output_safety.hpp"
#include "audio_safety/windows_endpoints.hpp"

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using audio_safety::DeviceList;
using audio_safety::NamedOutput;
using audio_safety::OutputSafetyError;
using audio_safety::WindowsOutputSafety;

constexpr const char* NOT_MUTED = "电脑输出未静音。请将所有播放设备静音后再开始翻译。";
constexpr const char* DEVICE_CHANGED = "电脑声音输出设备发生变化，已紧急停止；请重新检查后手动启动。";

// The real Core Audio listing with the mute states this test chooses:
// every endpoint muted except the one at `unmuted` (-1: none) in the
// enumeration's order.
class MuteView final : public audio_safety::EndpointLister {
public:
    explicit MuteView(int unmuted = -1) : unmuted_(unmuted) {}
    std::vector<audio_safety::Endpoint> list() override {
        auto endpoints = real_.list();
        for (std::size_t i = 0; i < endpoints.size(); ++i) endpoints[i].muted = static_cast<int>(i) != unmuted_;
        return endpoints;
    }

private:
    audio_safety::ComRenderEndpoints real_;
    int unmuted_;
};

std::vector<std::string> sorted_ids() {
    std::vector<std::string> ids;
    for (const auto& endpoint : audio_safety::ComRenderEndpoints().list()) ids.push_back(endpoint.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

DeviceList as_devices(const std::vector<std::string>& ids) { return DeviceList(ids.begin(), ids.end()); }

// Runs the daemon's pactl with `arguments` and waits for it.
void pactl(const std::string& arguments) {
    const char* program = std::getenv("ORVESSA_PACTL");
    ASSERT_NE(program, nullptr) << "ORVESSA_PACTL is not set";
    std::string command = std::string(program) + " " + arguments;
    std::wstring wide(command.begin(), command.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process))
        << command;
    WaitForSingleObject(process.hProcess, 10000);
    Sleep(500);  // the daemon announces the change a moment later
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

TEST(WindowsOutputSafetyCom, TheProductGuardListsWinesEndpointsAsNotMuted) {
    const auto ids = sorted_ids();
    ASSERT_GE(ids.size(), 2u) << "the lane's daemon offers two sinks";
    for (const auto& id : ids) EXPECT_EQ(id.rfind("{0.0.0.00000000}.{", 0), 0u) << id;  // render endpoint ids
    WindowsOutputSafety guard;
    const auto check = guard.snapshot();
    EXPECT_FALSE(check.safe);
    EXPECT_EQ(check.reason, NOT_MUTED);
    EXPECT_EQ(check.devices, as_devices(ids));
}

TEST(WindowsOutputSafetyCom, NamedOutputsCarryTheEndpointsFriendlyNames) {
    WindowsOutputSafety guard;
    const std::vector<NamedOutput> outputs = guard.named_outputs();
    std::vector<std::string> ids;
    for (const NamedOutput& output : outputs) {
        ids.push_back(output.id);
        EXPECT_FALSE(output.name.empty()) << output.id;
        EXPECT_NE(output.name, output.id) << "a friendly name, not the endpoint ID";
        EXPECT_FALSE(output.muted) << output.name;
        std::printf("endpoint %s: %s\n", output.id.c_str(), output.name.c_str());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, sorted_ids());
}

TEST(WindowsOutputSafetyCom, AllMutedIsSafeWithTheSortedEndpointIds) {
    const auto ids = sorted_ids();
    WindowsOutputSafety guard(std::make_unique<MuteView>());
    const auto check = guard.snapshot();
    EXPECT_TRUE(check.safe);
    EXPECT_EQ(check.reason, "");
    EXPECT_EQ(check.devices, as_devices(ids));
    EXPECT_EQ(guard.check(), as_devices(ids));
}

TEST(WindowsOutputSafetyCom, OneUnmutedEndpointIsUnsafeWithTheWindowsText) {
    const auto ids = sorted_ids();
    WindowsOutputSafety guard(std::make_unique<MuteView>(1));
    const auto check = guard.snapshot();
    EXPECT_FALSE(check.safe);
    EXPECT_EQ(check.reason, NOT_MUTED);
    EXPECT_EQ(check.devices, as_devices(ids));  // all of them, sorted
    try {
        guard.check();
        ADD_FAILURE() << "check passed with an unmuted endpoint";
    } catch (const OutputSafetyError& error) {
        EXPECT_STREQ(error.what(), NOT_MUTED);
    }
}

// The listing with its ids sorted, or the failure's text.
struct Listing {
    std::vector<std::string> ids;
    std::string failure;
};

template <class List>
Listing listing_of(List&& list) {
    Listing result;
    try {
        for (const auto& endpoint : list()) result.ids.push_back(endpoint.id);
    } catch (const std::exception& failure) {
        result.failure = failure.what();
    }
    std::sort(result.ids.begin(), result.ids.end());
    return result;
}

TEST(WindowsOutputSafetyCom, AThreadThatNeverSetUpComListsWhileTheListerLives) {
    const auto ids = sorted_ids();
    audio_safety::ComRenderEndpoints lister;
    Listing seen;
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    HRESULT chosen_later = E_FAIL;
    std::thread([&] {
        seen = listing_of([&] { return lister.list(); });
        ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        // The listing set nothing up on this thread: it may still choose.
        chosen_later = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (SUCCEEDED(chosen_later)) CoUninitialize();
    }).join();
    EXPECT_EQ(seen.failure, "");
    EXPECT_EQ(seen.ids, ids);
    EXPECT_EQ(type, APTTYPE_MTA);
    EXPECT_EQ(qualifier, APTTYPEQUALIFIER_IMPLICIT_MTA);
    EXPECT_EQ(chosen_later, S_OK);
}

TEST(WindowsOutputSafetyCom, WithoutAListerAThreadThatNeverSetUpComCannotList) {
    // Nothing keeps the apartment here, and the listing sets nothing up.
    Listing seen;
    std::thread([&] { seen = listing_of([] { return audio_safety::list_render_endpoints(); }); }).join();
    EXPECT_TRUE(seen.ids.empty());
    EXPECT_EQ(seen.failure, "device enumerator");
}

TEST(WindowsOutputSafetyCom, TheThreadThatMakesTheListerMayStillChooseASingleThreadedApartment) {
    const auto ids = sorted_ids();
    HRESULT chosen = E_FAIL;
    Listing seen;
    std::thread([&] {
        audio_safety::ComRenderEndpoints lister;  // the window thread makes the guard at start-up
        chosen = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        seen = listing_of([&] { return lister.list(); });  // listed within that apartment
        if (SUCCEEDED(chosen)) CoUninitialize();
    }).join();
    EXPECT_EQ(chosen, S_OK);
    EXPECT_EQ(seen.failure, "");
    EXPECT_EQ(seen.ids, ids);
}

// Wine reads the endpoint list once per process, so a sink added or removed
// is seen by a new process: the guard's check against the list this process
// read runs in a child (this program in its child mode), which answers
// "safe <ids>" or "error <text>".
std::string check_in_child(const DeviceList& expected) {
    std::string joined;
    for (const auto& id : expected) joined += std::get<std::string>(id) + "|";
    SetEnvironmentVariableW(L"ORVESSA_GUARD_EXPECTED", std::wstring(joined.begin(), joined.end()).c_str());
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return "no pipe";
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(path) + L"\" --child";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    CloseHandle(write_end);
    std::string answer;
    if (started) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) answer.append(buffer, got);
        WaitForSingleObject(process.hProcess, 20000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(read_end);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
}

std::string safe_answer(const DeviceList& devices) {
    std::string answer = "safe ";
    for (const auto& id : devices) answer += std::get<std::string>(id) + "|";
    return answer;
}

TEST(WindowsOutputSafetyCom, AnEndpointAddedOrRemovedIsADeviceChange) {
    WindowsOutputSafety guard(std::make_unique<MuteView>());
    const DeviceList expected = guard.check();
    ASSERT_EQ(check_in_child(expected), safe_answer(expected));  // nothing changed yet

    // A remapped sink over the first null sink: a module of its own, so that
    // unloading it by name leaves the lane's sinks alone.
    pactl("load-module module-remap-sink sink_name=lane_added master=lane_speakers "
          "sink_properties=device.description=Lane_Added");
    EXPECT_EQ(check_in_child(expected), std::string("error ") + DEVICE_CHANGED);

    // The child's own list with the added sink, then the sink removed.
    SetEnvironmentVariableW(L"ORVESSA_GUARD_NO_EXPECTED", L"1");
    const std::string grown = check_in_child({});
    SetEnvironmentVariableW(L"ORVESSA_GUARD_NO_EXPECTED", nullptr);
    ASSERT_EQ(grown.rfind("safe ", 0), 0u) << grown;
    DeviceList with_added;
    for (std::string rest = grown.substr(5); !rest.empty();) {
        const auto bar = rest.find('|');
        with_added.push_back(rest.substr(0, bar));
        rest.erase(0, bar + 1);
    }
    ASSERT_EQ(with_added.size(), expected.size() + 1);

    pactl("unload-module module-remap-sink");
    EXPECT_EQ(check_in_child(with_added), std::string("error ") + DEVICE_CHANGED);
    EXPECT_EQ(check_in_child(expected), safe_answer(expected));  // the first set again
}

// The child mode: every endpoint muted, checked against ORVESSA_GUARD_EXPECTED.
int child_check() {
    DeviceList expected;
    const char* joined = std::getenv("ORVESSA_GUARD_EXPECTED");
    for (std::string rest = joined ? joined : ""; !rest.empty();) {
        const auto bar = rest.find('|');
        expected.push_back(rest.substr(0, bar));
        rest.erase(0, bar == std::string::npos ? rest.size() : bar + 1);
    }
    try {
        WindowsOutputSafety guard(std::make_unique<MuteView>());
        const bool plain = std::getenv("ORVESSA_GUARD_NO_EXPECTED") != nullptr;
        std::printf("%s\n", safe_answer(plain ? guard.check() : guard.check(expected)).c_str());
    } catch (const std::exception& error) {
        std::printf("error %s\n", error.what());
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--child") == 0) return child_check();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
