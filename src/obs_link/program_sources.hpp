// The program's own sources in OBS: the English-voice browser source (the
// OBS page) and the captions browser source, recognised by their address
// whatever the streamer named them; their one-click set-up and repair; and
// the one-click fixes of the live checks. Only the program's sources (or the
// input the streamer named as the carrier of the English) are ever touched,
// and none is made twice.
#pragma once

#include "obs_link/link.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace obs_link {

inline constexpr const char* BROWSER_SOURCE_KIND = "browser_source";
inline constexpr const char* VOICE_SOURCE_NAME = "Orvessa 英文译音";
inline constexpr const char* CAPTIONS_SOURCE_NAME = "Orvessa 英文字幕";
inline constexpr const char* MONITOR_OFF = "OBS_MONITORING_TYPE_NONE";
inline constexpr const char* MONITOR_ONLY = "OBS_MONITORING_TYPE_MONITOR_ONLY";
inline constexpr const char* MONITOR_AND_OUTPUT = "OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT";
// OBS's request status for an input kind it does not have.
inline constexpr int STATUS_INVALID_INPUT_KIND = 605;
inline constexpr int STATUS_RESOURCE_NOT_FOUND = 600;

inline constexpr const char* TEXT_NO_BROWSER_SOURCE =
    "这个 OBS 没有 “浏览器” 来源（部分 Linux 版 OBS 不带它），所以无法自动添加英文译音来源。"
    "请改用带浏览器来源的 OBS（Windows、macOS 或 Flatpak 版），或者用音频采集把译音送进 OBS，并在下面填写那个来源的名称。";
inline constexpr const char* TEXT_NOT_LINKED = "尚未连接 OBS，无法设置。";
inline constexpr const char* TEXT_SETUP_FAILED = "OBS 没有接受设置，请重试或按下面的手动步骤设置。";

// Which of the program's pages an address opens.
enum class Page { voice, captions };

// True when `url` is the address of the program's page `page` on this
// computer, whatever its port and token: http://127.0.0.1 (or localhost),
// path /obs or /captions, then nothing, a query or a fragment.
bool is_program_address(std::string_view url, Page page);

// Where the program's pages are: "http://127.0.0.1:<port>" and the token.
struct PageAddresses {
    unsigned port = 0;
    std::string token;  // the local access token
    std::string voice() const { return "http://127.0.0.1:" + std::to_string(port) + "/obs#" + token; }
    std::string captions() const { return "http://127.0.0.1:" + std::to_string(port) + "/captions#" + token; }
};

// An input found in OBS.
struct FoundInput {
    std::string name;
    std::string kind;
};

// The first browser source whose address opens `page`.
std::optional<FoundInput> find_program_source(ObsLink& link, Page page);

// The input's settings merged over its kind's defaults (GetInputSettings
// leaves the defaults out).
boost::json::object merged_settings(ObsLink& link, const FoundInput& input);

struct SetupResult {
    bool ok = false;
    std::string text;  // what the streamer reads
};

// One click: in the current program scene, the voice source (created, or its
// settings repaired: address, small size, audio controlled by OBS, not shut
// down when hidden, not restarted when shown) with monitoring off, unmuted
// and shown; the captions source too when `captions`. With `carrier`, the
// input that carries the English another way gets the parts that suit it
// (shown in the program scene, unmuted, volume above -inf, monitoring off).
SetupResult set_up(ObsLink& link, const PageAddresses& pages, bool captions, const std::optional<std::string>& carrier);

// The fixes of the live checks, on the input `name`.
enum class Fix { show, audio_via_obs, keep_running, unmute, volume, monitoring_off };
std::optional<Fix> fix_of(std::string_view id);
void apply_fix(ObsLink& link, const std::string& name, Fix fix);

}  // namespace obs_link
