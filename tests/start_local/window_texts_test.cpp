#include "start_local/window_texts.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace {

using start_local::hidden_address;
using start_local::hotkey_line;
using start_local::state_is_failure;
using start_local::state_line;

boost::json::object status(const char* json) {
    return boost::json::parse(json).as_object();
}

struct StateCase {
    const char* name;
    const char* snapshot;
    const char* line;
    bool failure;
};

class WindowStateLine : public testing::TestWithParam<StateCase> {};

TEST_P(WindowStateLine, SaysWhatTheRunIsDoing) {
    const auto snapshot = status(GetParam().snapshot);
    EXPECT_EQ(state_line(snapshot), GetParam().line);
    EXPECT_EQ(state_is_failure(snapshot), GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowStateLine,
    testing::Values(
        StateCase{"BeforeAnyRun",
                  R"({"state": "已停止", "error": "", "transcript": "", "usage": null, "running": false,
                      "audio_bytes": 0, "capture_elapsed": null})",
                  "翻译状态：未开始", false},
        StateCase{"Translating",
                  R"({"state": "翻译中，请对着麦克风说中文", "error": "", "transcript": "Hi", "usage": null,
                      "running": true, "audio_bytes": 10, "capture_elapsed": 2.5})",
                  "翻译状态：翻译中，请对着麦克风说中文", false},
        StateCase{"StoppedWell",
                  R"({"state": "已停止", "error": "", "transcript": "Hi", "usage": null, "running": false,
                      "audio_bytes": 10, "capture_elapsed": 9.0})",
                  "翻译状态：已停止", false},
        StateCase{"StoppedByAFailure",
                  R"({"state": "已停止", "error": "云端翻译已断开，请检查后重新开始。", "transcript": "",
                      "usage": null, "running": false, "audio_bytes": 0, "capture_elapsed": 1.0})",
                  "翻译已停止：云端翻译已断开，请检查后重新开始。", true},
        StateCase{"AnErrorThatSaysItStoppedNeedsNoHeading",
                  R"({"state": "正在紧急停止……", "error": "应用已关闭，翻译已紧急停止。", "transcript": "",
                      "usage": null, "running": false, "audio_bytes": 0, "capture_elapsed": null})",
                  "应用已关闭，翻译已紧急停止。", true},
        StateCase{"AnErrorDuringARunIsNoStopYet",
                  R"({"state": "正在停止并等待尾句……", "error": "OBS 译音连接中断", "transcript": "",
                      "usage": null, "running": true, "audio_bytes": 0, "capture_elapsed": 1.0})",
                  "翻译状态：正在停止并等待尾句……", false}),
    [](const testing::TestParamInfo<StateCase>& info) { return info.param.name; });

TEST(WindowTexts, TheAddressShowsWithoutItsToken) {
    EXPECT_EQ(hidden_address("http://127.0.0.1:8774/#Tk4f9Qm2Zr7Lw1Xc8Vb6Nn3Hs5Jd0Pa-_Ye2Ug7Ri1Oo"),
              "http://127.0.0.1:8774/#••••（已隐藏）");
    EXPECT_EQ(hidden_address("http://127.0.0.1:8774/"), "http://127.0.0.1:8774/");
}

TEST(WindowTexts, TheHotkeyLineSaysWhereTheKeyWorks) {
    EXPECT_EQ(hotkey_line(true, true), "紧急停止快捷键：Ctrl+Alt+S（全局有效，OBS 在前台时也可用）");
    EXPECT_EQ(hotkey_line(true, false), "紧急停止快捷键 Ctrl+Alt+S 已被其他程序占用；请在控制页面中按 Ctrl+Alt+S");
    EXPECT_EQ(hotkey_line(false, false), "紧急停止快捷键：在控制页面中按 Ctrl+Alt+S");
}

}  // namespace
