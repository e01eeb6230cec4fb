// The control page's routes of the OBS link, behind the same gate as every
// other /api route: GET /api/obs-link (the link's state and text, the checks,
// OBS's meter), POST /api/obs-link (what the streamer typed: port, password,
// the input that carries the English, the stream captions switch), POST
// /api/obs-setup (the one-click set-up) and POST /api/obs-fix (one check's
// fix). No reply ever holds the password.
#pragma once

#include "obs_link/link.hpp"
#include "obs_link/obs_watch.hpp"

#include <boost/json/object.hpp>

namespace obs_link {

inline constexpr std::size_t MAX_PASSWORD_CHARS = 256;
inline constexpr std::size_t MAX_INPUT_NAME_CHARS = 256;
inline constexpr const char* INVALID_PORT = "无效端口";
inline constexpr const char* INVALID_PASSWORD = "密码过长";
inline constexpr const char* INVALID_INPUT_NAME = "来源名称过长";
inline constexpr const char* INVALID_CHECK = "没有这项检查";

// GET /api/obs-link.
boost::json::object link_report(const ObsLink& link, const ObsWatch& watch);

// POST /api/obs-link: every member optional: "port" (1 to 65535, or null for
// OBS's own), "password" (a text; the empty text drops the typed one),
// "carrier" (an input's name; empty or null: the program's own voice source),
// "stream_captions" (true or false). Replies {"ok": true}; throws RequestError.
boost::json::object link_settings_route(ObsLink& link, ObsWatch& watch, const boost::json::object& body);

// POST /api/obs-setup: "captions" (optional, true or false). Replies {"ok", "text"}.
boost::json::object setup_route(ObsWatch& watch, const boost::json::object& body);

// POST /api/obs-fix: "check", the id of a check. Replies {"ok", "text"}.
boost::json::object fix_route(ObsWatch& watch, const boost::json::object& body);

}  // namespace obs_link
