#include "gateway_client/remote_session.hpp"

#include "gateway_client/endpoint_policy.hpp"
#include "gateway_client/failure.hpp"
#include "json_text/json_text.hpp"
#include "platform/platform.hpp"
#include "request_error/request_error.hpp"
#include "unicode_text/unicode_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace gateway_client {
namespace {

using namespace std::chrono_literals;

constexpr auto CONNECT_TIMEOUT = 15s;
constexpr auto IO_TIMEOUT = 1s;
constexpr auto CLOSE_WAIT = 1s;
constexpr auto READY_WAIT = 20s;
// Each receive of the wait for ready: how soon a stop or an abort ends it.
constexpr auto READY_POLL = 100ms;
// The close after a start that a stop ended: the owner is waiting to be idle.
constexpr auto STOPPED_CLOSE_WAIT = 250ms;
constexpr std::size_t MAX_TRACE = 5;

// A flag that can be set, tested and waited on from any thread.
class EventFlag {
public:
    void set() {
        std::lock_guard lock(mutex_);
        set_ = true;
        cv_.notify_all();
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    bool wait_for(std::chrono::duration<double> timeout) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

[[noreturn]] void protocol_failure(const char* what, std::source_location where = std::source_location::current()) {
    throw GatewayFailure(FailureKind::malformed, what, where);
}

boost::json::object parse_object(const std::string& text) {
    auto value = json_text::parse(text);
    if (!value || !value->is_object()) protocol_failure("message is not a JSON object");
    return std::move(value->as_object());
}

std::string type_of(const boost::json::object& message) {
    const auto* type = message.if_contains("type");
    if (type == nullptr || !type->is_string()) return {};
    return std::string(type->as_string());
}

}  // namespace

const std::vector<std::string>& known_gateway_messages() {
    static const std::vector<std::string> messages{
        "输入音频格式不正确。",       "翻译服务断开，请重新启动。", "英文音频积压，已停止翻译。",
        "译音连接中断，请重新开始。", "连接发生错误，请重新开始。", "音频发送过快，已停止翻译。",
    };
    return messages;
}

struct RemoteSession::State {
    std::string token;
    AudioCallback on_audio;
    EventCallback on_event;
    Phrases phrases;
    Connector connector;
    std::string url;

    std::mutex lock;  // serialises the outgoing messages
    EventFlag done;
    EventFlag aborted;
    EventFlag receiver_ended;        // the receiver emitted "closed"
    std::thread::id receiver_id;     // set before the receiver starts
    bool receiver_started = false;   // written by start() only

    mutable std::mutex fields;  // guards the members below, held only briefly
    bool finished = false;
    std::shared_ptr<Connection> ws;
    std::optional<std::string> error;
    std::optional<boost::json::object> diagnostic;
    // When the gateway was last heard from (ready, then every message) and
    // last seen reading (it took something between two sends); what was
    // unread before the latest send and that send's size.
    std::chrono::steady_clock::time_point last_heard;
    std::chrono::steady_clock::time_point last_reading;
    std::optional<std::size_t> unread_before_send;
    std::size_t last_send = 0;

    void heard() {
        std::lock_guard guard(fields);
        last_heard = std::chrono::steady_clock::now();
    }

    // Asked before every send of `size` bytes. A transport that cannot tell
    // what lies unread counts as read.
    bool gone_quiet(const Connection& connection, std::size_t size) {
        const auto unread = connection.unread_bytes();
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard guard(fields);
        if (!unread || !unread_before_send || *unread < *unread_before_send + last_send) last_reading = now;
        unread_before_send = unread;
        last_send = size;
        return unread && *unread >= QUIET_BACKLOG && now - last_heard >= QUIET_LIMIT &&
               now - last_reading >= QUIET_LIMIT;
    }

    std::shared_ptr<Connection> connection() const {
        std::lock_guard guard(fields);
        return ws;
    }

    void emit(const std::string& kind, const boost::json::value& payload = boost::json::object()) noexcept {
        try {
            if (on_event) on_event(kind, payload);
        } catch (...) {
        }
    }

    void set_error_if_absent(const std::string& text) {
        std::lock_guard guard(fields);
        if (!error) error = text;
    }

    enum class Step { go_on, finished, stopped };

    Step handle_text(const std::string& text) {
        const boost::json::object message = parse_object(text);
        const std::string type = type_of(message);
        if (type == "transcript") {
            const auto* delta = message.if_contains("delta");
            if (delta == nullptr || !delta->is_string()) protocol_failure("transcript without text");
            const std::string_view piece = delta->as_string();
            if (unicode_text::length(piece) > MAX_TRANSCRIPT_CHARS) protocol_failure("transcript too long");
            emit("transcript", boost::json::string(piece));
            return Step::go_on;
        }
        if (type == "finished") {
            {
                std::lock_guard guard(fields);
                finished = true;
            }
            const auto* usage = message.if_contains("usage");
            emit("usage", usage == nullptr || usage->is_null() ? boost::json::value(boost::json::object())
                                                                : *usage);
            emit("finished");
            return Step::finished;
        }
        if (type == "error" || type == "stopped") {
            const auto* text_message = message.if_contains("message");
            std::string known = GATEWAY_STOPPED;
            if (text_message != nullptr && text_message->is_string()) {
                const auto& all = known_gateway_messages();
                const std::string candidate(text_message->as_string());
                if (std::find(all.begin(), all.end(), candidate) != all.end()) known = candidate;
            }
            boost::json::object record{{"event", "server_error"}, {"known_message", known}};
            {
                std::lock_guard guard(fields);
                error = known;
                diagnostic = record;
            }
            emit("diagnostic", record);
            return Step::stopped;
        }
        return Step::go_on;
    }

    Step handle_message(const Message& message) {
        if (message.type == Message::Type::closed || message.data.empty())
            throw GatewayFailure(FailureKind::closed, "connection ended");
        if (message.type == Message::Type::binary) {
            try {
                on_audio(message.data);
            } catch (...) {
                GatewayFailure failure(FailureKind::other, "audio callback failed");
                failure.set_type_name(exception_type_name(std::current_exception()));
                throw failure;
            }
            return Step::go_on;
        }
        return traced([&] { return handle_text(message.data); });
    }

    void receive_loop(const std::shared_ptr<Connection>& connection) {
        std::optional<GatewayFailure> failure;
        bool stopped = false;
        while (!aborted.is_set()) {
            try {
                const Message message = traced([&] { return connection->receive(); });
                heard();
                const Step step = traced([&] { return handle_message(message); });
                if (step == Step::finished) break;
                if (step == Step::stopped) {
                    stopped = true;
                    break;
                }
            } catch (const ReceiveTimeout&) {
                continue;
            } catch (const GatewayFailure& caught) {
                failure = caught;
                break;
            } catch (...) {
                failure = GatewayFailure(FailureKind::other, "receive failed");
                failure->set_type_name(exception_type_name(std::current_exception()));
                break;
            }
        }
        if ((failure || stopped) && !aborted.is_set()) {
            std::optional<boost::json::object> record;
            if (failure) {
                std::lock_guard guard(fields);
                if (!diagnostic) {
                    boost::json::array trace;
                    for (const auto& entry : innermost(failure->trace(), MAX_TRACE)) trace.emplace_back(entry);
                    diagnostic = boost::json::object{
                        {"event", "receive_error"}, {"exception_type", failure->type_name()}, {"trace", trace}};
                    record = diagnostic;
                }
            }
            if (record) emit("diagnostic", *record);
            set_error_if_absent(DISCONNECTED);
            emit("error", boost::json::string(*error_text()));
        }
        connection->close(CLOSE_WAIT);
        done.set();
        emit("closed");
        receiver_ended.set();
    }

    std::optional<std::string> error_text() const {
        std::lock_guard guard(fields);
        return error;
    }

    void abort() noexcept {
        aborted.set();
        if (auto connection = this->connection()) connection->close(CLOSE_WAIT);
        done.set();
    }
};

RemoteSession::RemoteSession(const boost::json::value& token, std::string_view /*workspace*/,
                             AudioCallback on_audio, EventCallback on_event, Phrases phrases, Connector connector) {
    if (!valid_token(token)) throw RequestError(TOKEN_MISSING);
    auto state = std::make_shared<State>();
    state->token = stripped_token(std::string_view(token.as_string()));
    state->on_audio = std::move(on_audio);
    state->on_event = std::move(on_event);
    state->phrases = std::move(phrases);
    state->connector = std::move(connector);
    state->url = gateway_url().text;
    state_ = std::move(state);
}

RemoteSession::~RemoteSession() {
    if (!state_) return;
    state_->abort();
    // The callbacks usually refer to the owner: give a running receiver the
    // moment it needs to notice the abort and emit its last event.
    if (state_->receiver_started && std::this_thread::get_id() != state_->receiver_id)
        state_->receiver_ended.wait_for(std::chrono::seconds(3));
}

void RemoteSession::start(const StopRequested& stop_requested) {
    State& s = *state_;
    const auto stopping = [&] { return stop_requested && stop_requested(); };
    try {
        ConnectOptions options;
        options.headers.emplace_back("Authorization", bearer(s.token));
        options.timeout = CONNECT_TIMEOUT;
        options.abandoned = stopping;
        std::shared_ptr<Connection> connection =
            s.connector ? s.connector(s.url, options) : open_websocket(s.url, options);
        if (!connection) throw SessionError(START_FAILED);
        {
            std::lock_guard guard(s.fields);
            s.ws = connection;
        }
        if (s.aborted.is_set()) throw SessionError(START_FAILED);
        if (connection->handshake_status() != 101) throw SessionError(START_FAILED);
        connection->set_timeout(IO_TIMEOUT);

        boost::json::object glossary;
        for (const auto& [term, rendering] : s.phrases) glossary[term] = rendering;
        const boost::json::object configure{{"type", "configure"}, {"phrases", glossary}};
        {
            std::lock_guard guard(s.lock);
            connection->send_text(json_text::write(configure));
        }

        // One deadline for the whole wait, and the stop and the abort looked
        // at before every receive: a gateway that keeps sending objects of
        // other types neither holds the start longer nor keeps a stop out.
        const auto deadline = std::chrono::steady_clock::now() + READY_WAIT;
        connection->set_timeout(READY_POLL);
        for (;;) {
            if (stopping()) throw StartStopped();
            if (s.aborted.is_set() || std::chrono::steady_clock::now() >= deadline) throw SessionError(START_FAILED);
            Message message;
            try {
                message = connection->receive();
            } catch (const ReceiveTimeout&) {
                continue;
            }
            if (message.type == Message::Type::closed) throw SessionError(START_FAILED);
            auto value = json_text::parse(message.data);
            if (!value || !value->is_object()) throw SessionError(START_FAILED);
            const std::string type = type_of(value->as_object());
            if (type == "ready") break;
            if (type == "error") throw SessionError(START_FAILED);
        }
        connection->set_timeout(IO_TIMEOUT);
        {
            std::lock_guard guard(s.fields);
            s.last_heard = s.last_reading = std::chrono::steady_clock::now();
        }

        std::thread receiver([state = state_, connection] {
            platform::name_this_thread(RECEIVER_THREAD_NAME);
            state->receive_loop(connection);
        });
        s.receiver_id = receiver.get_id();
        s.receiver_started = true;
        receiver.detach();
    } catch (...) {
        // A failure that a stop brought about (a connection given up) is the
        // stop's end too.
        const bool stopped = stopping();
        std::shared_ptr<Connection> held;
        {
            std::lock_guard guard(s.fields);
            held = std::move(s.ws);
            if (!stopped) s.error = START_FAILED;
        }
        if (held) held->close(stopped ? STOPPED_CLOSE_WAIT : CLOSE_WAIT);
        if (stopped) throw StartStopped();
        throw SessionError(START_FAILED);
    }
    s.emit("connected");
}

void RemoteSession::send_audio(std::string_view pcm) {
    if (pcm.empty() || pcm.size() % 2 != 0 || pcm.size() > MAX_AUDIO_CHUNK) throw RequestError(AUDIO_FORMAT_ERROR);
    State& s = *state_;
    std::lock_guard guard(s.lock);
    if (s.done.is_set() || s.aborted.is_set()) throw SessionError(SESSION_STOPPED);
    auto connection = s.connection();
    if (!connection) throw SessionError(CONNECTION_BROKEN);
    if (s.gone_quiet(*connection, pcm.size())) {
        s.set_error_if_absent(GATEWAY_SILENT);
        throw SessionError(GATEWAY_SILENT);
    }
    try {
        connection->send_binary(pcm);
    } catch (...) {
        throw SessionError(CONNECTION_BROKEN);
    }
}

bool RemoteSession::wait_gateway_finished() noexcept {
    State& s = *state_;
    {
        std::lock_guard guard(s.fields);
        if (!s.finished) return false;  // only the receiver sets it: one runs
    }
    if (std::this_thread::get_id() == s.receiver_id) return false;
    return s.receiver_ended.wait_for(std::chrono::seconds(3));
}

bool RemoteSession::finish(double timeout_seconds) noexcept {
    State& s = *state_;
    if (s.done.is_set()) return false;
    try {
        {
            std::lock_guard guard(s.lock);
            auto connection = s.connection();
            if (!connection) throw SessionError(CONNECTION_BROKEN);
            connection->send_text(json_text::write(boost::json::object{{"type", "stop"}}));
        }
        if (!s.done.wait_for(std::chrono::duration<double>(timeout_seconds))) {
            {
                std::lock_guard guard(s.fields);
                s.error = FINISH_TIMEOUT;
            }
            s.abort();
            return false;
        }
        std::lock_guard guard(s.fields);
        return s.finished && (!s.error || s.error->empty());
    } catch (...) {
        s.abort();
        return false;
    }
}

void RemoteSession::abort() noexcept { state_->abort(); }

std::optional<std::string> RemoteSession::error() const { return state_->error_text(); }

std::optional<boost::json::object> RemoteSession::diagnostic() const {
    std::lock_guard guard(state_->fields);
    return state_->diagnostic;
}

}  // namespace gateway_client
