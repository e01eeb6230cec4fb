// ObsLink: the program's link to OBS's WebSocket server (obs-websocket,
// protocol v5) on 127.0.0.1. One thread, "obs-link", owns the connection: it
// connects as soon as OBS answers (at start and whenever OBS starts later),
// says Hello/Identify/Identified with the password's challenge answer, reads
// request responses and events, and after a drop reconnects by itself,
// backing off. Requests are sent from any thread and wait for their own
// response by id. The link is optional: without OBS it only keeps trying.
//
// The port and password come from OBS's own settings (server_settings.hpp)
// unless the user typed them into the control page; the password is never
// printed, logged, written or put in a reply.
#pragma once

#include "gateway_client/connection.hpp"
#include "obs_link/server_settings.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace obs_link {

// obs-websocket's event subscription bits.
namespace events {
inline constexpr std::uint32_t GENERAL = 1u << 0;
inline constexpr std::uint32_t SCENES = 1u << 2;
inline constexpr std::uint32_t INPUTS = 1u << 3;
inline constexpr std::uint32_t OUTPUTS = 1u << 6;
inline constexpr std::uint32_t SCENE_ITEMS = 1u << 7;
inline constexpr std::uint32_t INPUT_VOLUME_METERS = 1u << 16;
inline constexpr std::uint32_t INPUT_ACTIVE_STATE_CHANGED = 1u << 17;
}  // namespace events

// Close codes of obs-websocket that the link tells apart.
inline constexpr int CLOSE_AUTHENTICATION_FAILED = 4009;
inline constexpr int CLOSE_UNSUPPORTED_RPC_VERSION = 4010;

enum class LinkState { not_found, connecting, needs_password, wrong_password, too_old, connected };

inline constexpr const char* TEXT_NOT_FOUND =
    "未连接 OBS：OBS 没有打开，或它的 WebSocket 服务器没有开启。请在 OBS 菜单 工具 → WebSocket 服务器设置 中勾选 “开启 WebSocket 服务器”"
    "（OBS 28 以前的版本没有这个服务器，请先更新 OBS）。";
inline constexpr const char* TEXT_CONNECTING = "正在连接 OBS……";
inline constexpr const char* TEXT_NEEDS_PASSWORD =
    "OBS 需要 WebSocket 密码：请在 OBS 菜单 工具 → WebSocket 服务器设置 中点 “显示连接信息”，把密码填到下面。";
inline constexpr const char* TEXT_WRONG_PASSWORD =
    "OBS 拒绝连接：WebSocket 密码不对。请在 OBS 菜单 工具 → WebSocket 服务器设置 中点 “显示连接信息”，把密码填到下面。";
inline constexpr const char* TEXT_TOO_OLD =
    "OBS 版本太旧：本程序需要 OBS 28 或更新版本（自带 WebSocket 服务器），请更新 OBS。";
inline constexpr const char* TEXT_CONNECTED_PREFIX = "已连接 OBS ";

struct LinkStatus {
    LinkState state = LinkState::not_found;
    std::string text;               // the state's plain text
    std::string obs_version;        // once connected
    std::string websocket_version;  // once connected
    unsigned port = DEFAULT_SERVER_PORT;
    bool password_from_settings = false;
    bool password_typed = false;
};

// OBS answered a request with a failure status.
struct RequestFailed : std::runtime_error {
    RequestFailed(int code, std::string comment)
        : std::runtime_error("OBS request failed"), code(code), comment(std::move(comment)) {}
    int code;
    std::string comment;
};

// No link to OBS, or it dropped or fell silent before the response came.
struct LinkDown : std::runtime_error {
    LinkDown() : std::runtime_error("no link to OBS") {}
};

using EventListener = std::function<void(const std::string& type, const boost::json::object& data)>;
using StateListener = std::function<void(LinkState state)>;

struct LinkOptions {
    std::function<std::optional<ServerSettings>()> read_settings = find_server_settings;
    gateway_client::Connector connector = gateway_client::open_websocket;
    std::chrono::milliseconds first_retry{500};
    std::chrono::milliseconds longest_retry{3000};
    // The protocol version asked for in Identify (tests ask for one OBS lacks).
    int rpc_version = 1;
    std::uint32_t subscriptions = events::GENERAL | events::SCENES | events::INPUTS | events::OUTPUTS |
                                  events::SCENE_ITEMS | events::INPUT_ACTIVE_STATE_CHANGED;
};

class ObsLink {
public:
    explicit ObsLink(LinkOptions options = {});
    ~ObsLink();
    ObsLink(const ObsLink&) = delete;
    ObsLink& operator=(const ObsLink&) = delete;

    // Both are called on the link's own thread and must not send requests
    // there (their responses are read by that thread): hand work elsewhere.
    void set_listeners(EventListener on_event, StateListener on_state);
    void start();
    void stop();

    // What the user typed in the control page, used instead of OBS's own
    // settings (nothing: OBS's own again). Each links again at once.
    void type_port(std::optional<unsigned> port);
    void type_password(std::optional<std::string> password);

    LinkStatus status() const;
    bool connected() const;

    // One request; its responseData (an empty object when there is none).
    // Throws RequestFailed or LinkDown.
    boost::json::object request(const std::string& type, boost::json::object data = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(3));

    // Changes the event subscriptions of the running link (and of later ones).
    void subscribe(std::uint32_t subscriptions);

private:
    struct Pending;
    void run();
    // One connection's life; returns the state the link falls back to.
    LinkState session(unsigned port, const std::string& password, bool have_password);
    void set_state(LinkState state, std::string version = {}, std::string ws_version = {});
    void fail_pending();
    // Links again at once; mutex_ held by the caller, who closes the
    // connection it returns (if any) once it has let go of mutex_.
    std::shared_ptr<gateway_client::Connection> relink();
    void send(const std::string& text);

    LinkOptions options_;
    EventListener on_event_;
    StateListener on_state_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool retry_now_ = false;
    LinkStatus status_;
    std::optional<unsigned> typed_port_;
    std::optional<std::string> typed_password_;  // secret
    std::uint32_t subscriptions_;

    std::mutex send_mutex_;
    std::shared_ptr<gateway_client::Connection> connection_;  // under mutex_
    std::map<std::string, std::shared_ptr<Pending>> pending_;  // under mutex_
    std::uint64_t next_id_ = 0;
    std::atomic<bool> identified_{false};
    std::atomic<bool> halting_{false};  // stop() was called

    std::thread thread_;
};

}  // namespace obs_link
