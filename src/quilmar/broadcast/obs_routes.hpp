// The routes of the OBS page behind the gate: the feed stream of
// GET /api/pcm, which drains one listener queue of the hub as feed frames,
// and the reports of POST /api/obs-metrics, POST /api/obs-playout and
// POST /api/obs-error.
#pragma once

#include "quilmar/broadcast/broadcast.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>

namespace quilmar::obs_feed {

inline constexpr std::uint32_t KEEP_ALIVE_LENGTH = 0;
inline constexpr std::uint32_t HALT_LENGTH = 0xFFFFFFFFu;

inline constexpr const char* INVALID_ISSUE_KIND = "无效状态";
inline constexpr const char* ISSUE_PLAYER_BACKLOG = "OBS 端播放积压，部分译音可能丢失，请重新试听确认。";
inline constexpr const char* ISSUE_DISCONNECTED = "OBS 译音连接中断，期间声音可能丢失，请检查并重新试听。";
inline constexpr const char* ISSUE_PLAYBACK_BLOCKED = "OBS 未启用音频播放，请打开 OBS 来源的交互窗口并点击启用声音。";

struct FeedTiming {
    // A keep-alive frame goes out after this long without an item.
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(4);
    // Every write that can't complete within this long fails and ends the feed.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(8);
};

// GET /api/pcm after the gate: subscribes, writes the streamed response head
// and then feed frames until the hub drops the listener, a write fails or
// times out, or the peer goes away. Always unsubscribes and closes the socket.
// Never throws.
void pcm_feed(Broadcast& hub, boost::asio::ip::tcp::socket& socket, const FeedTiming& timing = {});

// POST /api/obs-metrics: returns {"ok": true}; throws RequestError with
// "无效播放器状态" or "无效排队时长".
boost::json::object obs_metrics(Broadcast& hub, const boost::json::object& body);

// POST /api/obs-playout: the player's gaps of the last minute and whether
// it catches up; returns {"ok": true}; throws RequestError MALFORMED_REQUEST.
boost::json::object obs_playout(Broadcast& hub, const boost::json::object& body);

// POST /api/obs-error: returns {"ok": true}, also when an earlier issue stays;
// throws RequestError "无效状态" for an unknown kind and MALFORMED_REQUEST for
// a kind that is an array or an object.
boost::json::object obs_error(Broadcast& hub, const boost::json::object& body);

}  // namespace quilmar::obs_feed
