// One streaming translation with the cloud gateway: connects with the
// gateway token, sends the glossary, waits for ready, carries capture PCM up
// and hands translated PCM and events back from its receiver thread
// "cloud-audio-receiver". Owns its connection and closes it on every path.
#pragma once

#include "gateway_client/connection.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway_client {

// Receives every binary message of the gateway (translated PCM), unchanged.
using AudioCallback = std::function<void(const std::string& pcm)>;
// Receives the session's events: "connected", "transcript", "usage",
// "finished", "diagnostic", "error", "closed".
using EventCallback = std::function<void(const std::string& kind, const boost::json::value& payload)>;
// The glossary, term to rendering, in the owner's order.
using Phrases = std::vector<std::pair<std::string, std::string>>;

// A runtime failure of the session; its message is user-facing.
struct SessionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Asked while the start connects and waits for ready; true ends the start
// with StartStopped.
using StopRequested = std::function<bool()>;

inline constexpr const char* TOKEN_MISSING = "请填写主播账号令牌";
inline constexpr const char* START_FAILED = "云端连接失败，请检查网络、账号或服务状态。";
inline constexpr const char* AUDIO_FORMAT_ERROR = "音频数据格式错误";
inline constexpr const char* SESSION_STOPPED = "翻译已停止";
inline constexpr const char* CONNECTION_BROKEN = "云端连接断开";
inline constexpr const char* GATEWAY_STOPPED = "云端服务已停止本次翻译，请检查后重新开始。";
inline constexpr const char* DISCONNECTED = "云端翻译已断开，请检查后重新开始。";
inline constexpr const char* FINISH_TIMEOUT = "等待英文尾句超时。";
inline constexpr const char* GATEWAY_SILENT = "云端翻译服务没有响应，已停止翻译；请检查网络后重新开始。";
inline constexpr const char* RECEIVER_THREAD_NAME = "cloud-audio-receiver";

// The owner asked to stop while the start was under way: the start ended
// without an error, its connection closed.
struct StartStopped : SessionError {
    StartStopped() : SessionError(SESSION_STOPPED) {}
};

inline constexpr std::size_t MAX_AUDIO_CHUNK = 32000;
inline constexpr std::size_t MAX_TRANSCRIPT_CHARS = 2048;

// A gateway gone quiet: for QUIET_LIMIT nothing has come from it and it has
// taken nothing of what the session sent (the connection's unread bytes
// grew by every chunk), so that QUIET_BACKLOG bytes or more (3 s of capture
// PCM) lie unread. Either alone is no sign: a host who pauses gets no answer
// while the gateway reads on, and a gateway slow to read still answers. It
// answers a stretch of speech within a few seconds, so 10 s of neither is
// far past a slow gateway and well before the streamer wonders.
inline constexpr std::chrono::seconds QUIET_LIMIT{10};
inline constexpr std::size_t QUIET_BACKLOG = 3 * 32000;

// The six gateway messages that reach the user as they are.
const std::vector<std::string>& known_gateway_messages();

class RemoteSession {
public:
    // Throws RequestError (TOKEN_MISSING, or the endpoint policy's messages).
    // `workspace` is accepted and not used.
    RemoteSession(const boost::json::value& token, std::string_view workspace, AudioCallback on_audio,
                  EventCallback on_event, Phrases phrases = {}, Connector connector = {});
    // Aborts the session if it still runs.
    ~RemoteSession();

    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;

    // Connects, configures and waits for ready, 20 s at most however many
    // other objects the gateway sends. Throws SessionError(START_FAILED), or
    // StartStopped once `stop_requested` says so (asked every 100 ms while
    // the start connects and while it waits for ready).
    void start(const StopRequested& stop_requested = {});
    // Throws RequestError(AUDIO_FORMAT_ERROR), SessionError(SESSION_STOPPED),
    // SessionError(CONNECTION_BROKEN) or, when the gateway has gone quiet,
    // SessionError(GATEWAY_SILENT), which also becomes `error`.
    void send_audio(std::string_view pcm);
    // Asks the gateway to finish and waits; true when it finished normally.
    bool finish(double timeout_seconds = 10.0) noexcept;
    // Ends the session at once; from any thread, any number of times.
    void abort() noexcept;
    // After a failed send: true when the gateway had finished the session by
    // itself and the receiver, which closes the connection then, has emitted
    // "closed" (waited for, a few seconds at most). Such a send met that
    // close; the end is the receiver's to report.
    bool wait_gateway_finished() noexcept;

    // The user-facing error text and the diagnostic record, once ended.
    std::optional<std::string> error() const;
    std::optional<boost::json::object> diagnostic() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace gateway_client
