// What the desktop window says besides its fixed lines, worked out without
// the window toolkit: the control address with its token hidden, the
// translation's state from the engine's status snapshot, and the lines about
// the browser and the emergency hotkey.
#pragma once

#include <boost/json/object.hpp>

#include <string>

namespace start_local {

// The control address with the token after "#" replaced by dots and
// "（已隐藏）"; the address as it is when it has no "#".
std::string hidden_address(const std::string& address);

// One line for the window: "翻译状态：未开始" before any run, the run's own
// state text while it runs, "翻译状态：已停止" after a run that ended well,
// "翻译已停止：" and the error after one that did not (the error alone when
// it says itself that translation stopped).
std::string state_line(const boost::json::object& snapshot);

// Whether the state line speaks of a failure (the window shows it in red).
bool state_is_failure(const boost::json::object& snapshot);

inline constexpr const char* BROWSER_FAILED = "浏览器未能自动打开：请点 “复制地址”，粘贴到浏览器的地址栏。";
inline constexpr const char* COPIED = "已复制";
inline constexpr const char* COPY_FAILED = "复制失败";

// The emergency stop's hotkey as the window names it.
inline constexpr const char* HOTKEY_LABEL = "Ctrl+Alt+S";
// `registered`: the system took the global hotkey (Windows); `global`:
// this system offers one at all.
std::string hotkey_line(bool global, bool registered);

}  // namespace start_local
