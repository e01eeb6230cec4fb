#include "obs_link/link.hpp"

#include "json_text/json_text.hpp"
#include "obs_link/auth_answer.hpp"
#include "platform/platform.hpp"

#include <boost/json.hpp>

namespace obs_link {
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr int OP_HELLO = 0;
constexpr int OP_IDENTIFY = 1;
constexpr int OP_IDENTIFIED = 2;
constexpr int OP_REIDENTIFY = 3;
constexpr int OP_EVENT = 5;
constexpr int OP_REQUEST = 6;
constexpr int OP_REQUEST_RESPONSE = 7;

// How long OBS may take for each step of the greeting.
constexpr auto GREETING_WAIT = 5s;

struct Frame {
    int op = -1;
    json::object d;
};

std::optional<Frame> frame_of(const gateway_client::Message& message) {
    if (message.type != gateway_client::Message::Type::text) return std::nullopt;
    auto value = json_text::parse(message.data);
    if (!value || !value->is_object()) return std::nullopt;
    auto& object = value->as_object();
    const auto* op = object.if_contains("op");
    const auto* d = object.if_contains("d");
    if (!op || !op->is_int64() || !d || !d->is_object()) return std::nullopt;
    return Frame{static_cast<int>(op->as_int64()), std::move(d->as_object())};
}

std::string text_of(const json::object& object, const char* key) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::string message(int op, json::object d) {
    return json::serialize(json::object{{"op", op}, {"d", std::move(d)}});
}

const char* text_of(LinkState state) {
    switch (state) {
    case LinkState::not_found: return TEXT_NOT_FOUND;
    case LinkState::connecting: return TEXT_CONNECTING;
    case LinkState::needs_password: return TEXT_NEEDS_PASSWORD;
    case LinkState::wrong_password: return TEXT_WRONG_PASSWORD;
    case LinkState::too_old: return TEXT_TOO_OLD;
    case LinkState::connected: return TEXT_CONNECTED_PREFIX;
    }
    return TEXT_NOT_FOUND;
}

// The message that ends a greeting step; nothing when the wait ran out.
// Throws when the connection failed.
std::optional<gateway_client::Message> receive_within(gateway_client::Connection& connection,
                                                      std::chrono::steady_clock::duration wait,
                                                      const std::atomic<bool>& stopping) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline && !stopping) {
        try {
            return connection.receive();
        } catch (const gateway_client::ReceiveTimeout&) {
        }
    }
    return std::nullopt;
}

}  // namespace

struct ObsLink::Pending {
    bool done = false;
    bool down = false;
    bool ok = false;
    int code = 0;
    std::string comment;
    json::object data;
    std::condition_variable answered;
};

ObsLink::ObsLink(LinkOptions options) : options_(std::move(options)), subscriptions_(options_.subscriptions) {
    status_.state = LinkState::connecting;
    status_.text = TEXT_CONNECTING;
}

ObsLink::~ObsLink() {
    stop();
}

void ObsLink::set_listeners(EventListener on_event, StateListener on_state) {
    on_event_ = std::move(on_event);
    on_state_ = std::move(on_state);
}

void ObsLink::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    halting_ = false;
    thread_ = std::thread([this] {
        platform::name_this_thread("obs-link");
        run();
    });
}

void ObsLink::stop() {
    std::shared_ptr<gateway_client::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        halting_ = true;
        connection = connection_;
        wake_.notify_all();
    }
    if (connection) connection->close(200ms);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ObsLink::type_port(std::optional<unsigned> port) {
    std::shared_ptr<gateway_client::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        typed_port_ = port;
        connection = relink();
    }
    if (connection) connection->close(std::chrono::milliseconds(200));
}

void ObsLink::type_password(std::optional<std::string> password) {
    std::shared_ptr<gateway_client::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        if (typed_password_) typed_password_->assign(typed_password_->size(), '\0');
        typed_password_ = std::move(password);
        connection = relink();
    }
    if (connection) connection->close(std::chrono::milliseconds(200));
}

std::shared_ptr<gateway_client::Connection> ObsLink::relink() {
    retry_now_ = true;
    wake_.notify_all();
    // A link made with other settings is made again with these: the caller
    // closes it, which wakes its receive, and the link's thread ends it.
    return connection_;
}

LinkStatus ObsLink::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

bool ObsLink::connected() const {
    return identified_.load();
}

void ObsLink::set_state(LinkState state, std::string version, std::string ws_version) {
    bool changed;
    {
        std::lock_guard lock(mutex_);
        changed = status_.state != state || status_.obs_version != version;
        status_.state = state;
        status_.obs_version = std::move(version);
        status_.websocket_version = std::move(ws_version);
        status_.text = text_of(state);
        if (state == LinkState::connected) {
            status_.text += status_.obs_version;
            if (!status_.websocket_version.empty())
                status_.text += "（WebSocket " + status_.websocket_version + "）";
        }
    }
    if (changed && on_state_) on_state_(state);
}

void ObsLink::run() {
    auto delay = options_.first_retry;
    for (;;) {
        unsigned port = DEFAULT_SERVER_PORT;
        std::string password;
        bool have_password = false;
        {
            const auto settings = options_.read_settings ? options_.read_settings() : std::nullopt;
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            retry_now_ = false;
            if (settings) port = settings->port;
            if (typed_port_) port = *typed_port_;
            status_.password_from_settings = settings && !settings->password.empty();
            status_.password_typed = typed_password_.has_value() && !typed_password_->empty();
            if (status_.password_typed) {
                password = *typed_password_;
                have_password = true;
            } else if (status_.password_from_settings) {
                password = settings->password;
                have_password = true;
            }
            status_.port = port;
        }
        const LinkState ended = session(port, password, have_password);
        password.assign(password.size(), '\0');
        set_state(ended);
        // A link that was up comes back quickly; a missing OBS is asked ever
        // more slowly, up to the longest wait.
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        wake_.wait_for(lock, delay, [this] { return stopping_ || retry_now_; });
        if (stopping_) return;
        delay = std::min(delay * 2, options_.longest_retry);
        if (retry_now_ || ended == LinkState::connected) delay = options_.first_retry;
    }
}

LinkState ObsLink::session(unsigned port, const std::string& password, bool have_password) {
    std::shared_ptr<gateway_client::Connection> connection;
    try {
        gateway_client::ConnectOptions connect;
        connect.timeout = 2s;
        connection = options_.connector("ws://127.0.0.1:" + std::to_string(port), connect);
    } catch (const std::exception&) {
        return LinkState::not_found;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            connection->close(0ms);
            return LinkState::not_found;
        }
        connection_ = connection;  // stop() and use_typed() can now close it
    }
    const auto end = [&](LinkState state) {
        {
            std::lock_guard lock(mutex_);
            identified_ = false;
            connection_.reset();
        }
        fail_pending();
        connection->close(500ms);
        return state;
    };
    try {
        connection->set_timeout(1s);
        // Hello: what OBS offers, and the challenge when it wants a password.
        auto hello_message = receive_within(*connection, GREETING_WAIT, halting_);
        auto hello = hello_message ? frame_of(*hello_message) : std::nullopt;
        if (!hello || hello->op != OP_HELLO) return end(LinkState::too_old);
        json::object identify{{"rpcVersion", options_.rpc_version}};
        {
            std::lock_guard lock(mutex_);
            identify["eventSubscriptions"] = subscriptions_;
        }
        if (const auto* auth = hello->d.if_contains("authentication"); auth && auth->is_object()) {
            if (!have_password) return end(LinkState::needs_password);
            std::string answer =
                auth_answer(password, text_of(auth->as_object(), "salt"), text_of(auth->as_object(), "challenge"));
            identify["authentication"] = answer;
            answer.assign(answer.size(), '\0');
        }
        {
            std::string text = message(OP_IDENTIFY, std::move(identify));
            std::lock_guard sending(send_mutex_);
            connection->send_text(text);
            text.assign(text.size(), '\0');
        }
        auto identified_message = receive_within(*connection, GREETING_WAIT, halting_);
        if (!identified_message) return end(LinkState::not_found);
        if (identified_message->type == gateway_client::Message::Type::closed) {
            if (identified_message->close_code == CLOSE_AUTHENTICATION_FAILED) return end(LinkState::wrong_password);
            if (identified_message->close_code == CLOSE_UNSUPPORTED_RPC_VERSION) return end(LinkState::too_old);
            return end(LinkState::not_found);
        }
        const auto identified = frame_of(*identified_message);
        if (!identified || identified->op != OP_IDENTIFIED) return end(LinkState::too_old);

        // OBS's version, asked before anyone else may ask anything.
        {
            std::lock_guard sending(send_mutex_);
            connection->send_text(message(
                OP_REQUEST, json::object{{"requestType", "GetVersion"}, {"requestId", "link-version"}}));
        }
        std::string obs_version, ws_version;
        const auto version_deadline = std::chrono::steady_clock::now() + GREETING_WAIT;
        while (obs_version.empty()) {
            if (std::chrono::steady_clock::now() >= version_deadline) return end(LinkState::not_found);
            auto reply = receive_within(*connection, GREETING_WAIT, halting_);
            if (!reply || reply->type == gateway_client::Message::Type::closed) return end(LinkState::not_found);
            const auto frame = frame_of(*reply);
            if (!frame || frame->op != OP_REQUEST_RESPONSE || text_of(frame->d, "requestId") != "link-version")
                continue;
            const auto* data = frame->d.if_contains("responseData");
            if (data && data->is_object()) {
                obs_version = text_of(data->as_object(), "obsVersion");
                ws_version = text_of(data->as_object(), "obsWebSocketVersion");
            }
            if (obs_version.empty()) obs_version = "?";
        }
        identified_ = true;
        set_state(LinkState::connected, obs_version, ws_version);

        for (;;) {
            bool ending;
            {
                std::lock_guard lock(mutex_);
                ending = stopping_ || !connection_;
            }
            if (ending) return end(LinkState::not_found);
            gateway_client::Message received;
            try {
                received = connection->receive();
            } catch (const gateway_client::ReceiveTimeout&) {
                continue;
            }
            if (received.type == gateway_client::Message::Type::closed) return end(LinkState::not_found);
            const auto frame = frame_of(received);
            if (!frame) continue;
            if (frame->op == OP_REQUEST_RESPONSE) {
                const std::string id = text_of(frame->d, "requestId");
                std::lock_guard lock(mutex_);
                const auto found = pending_.find(id);
                if (found == pending_.end()) continue;
                Pending& pending = *found->second;
                pending.done = true;
                if (const auto* status = frame->d.if_contains("requestStatus"); status && status->is_object()) {
                    const auto& object = status->as_object();
                    const auto* result = object.if_contains("result");
                    pending.ok = result && result->is_bool() && result->as_bool();
                    if (const auto* code = object.if_contains("code"); code && code->is_int64())
                        pending.code = static_cast<int>(code->as_int64());
                    pending.comment = text_of(object, "comment");
                }
                if (const auto* data = frame->d.if_contains("responseData"); data && data->is_object())
                    pending.data = data->as_object();
                pending.answered.notify_all();
            } else if (frame->op == OP_EVENT) {
                const auto* data = frame->d.if_contains("eventData");
                static const json::object empty;
                if (on_event_)
                    on_event_(text_of(frame->d, "eventType"),
                              data && data->is_object() ? data->as_object() : empty);
            }
        }
    } catch (const std::exception&) {
        return end(LinkState::not_found);
    }
}

void ObsLink::fail_pending() {
    std::lock_guard lock(mutex_);
    for (auto& [id, pending] : pending_) {
        pending->done = true;
        pending->down = true;
        pending->answered.notify_all();
    }
}

void ObsLink::send(const std::string& text) {
    std::shared_ptr<gateway_client::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = connection_;
    }
    if (!connection || !identified_) throw LinkDown();
    std::lock_guard sending(send_mutex_);
    try {
        connection->send_text(text);
    } catch (const std::exception&) {
        throw LinkDown();
    }
}

json::object ObsLink::request(const std::string& type, json::object data, std::chrono::milliseconds timeout) {
    auto pending = std::make_shared<Pending>();
    std::string id;
    {
        std::lock_guard lock(mutex_);
        if (!identified_ || !connection_) throw LinkDown();
        id = "r" + std::to_string(++next_id_);
        pending_[id] = pending;
    }
    json::object d{{"requestType", type}, {"requestId", id}};
    if (!data.empty()) d["requestData"] = std::move(data);
    try {
        send(message(OP_REQUEST, std::move(d)));
    } catch (...) {
        std::lock_guard lock(mutex_);
        pending_.erase(id);
        throw;
    }
    std::unique_lock lock(mutex_);
    pending->answered.wait_for(lock, timeout, [&] { return pending->done; });
    pending_.erase(id);
    if (!pending->done || pending->down) throw LinkDown();
    if (!pending->ok) throw RequestFailed(pending->code, pending->comment);
    return std::move(pending->data);
}

void ObsLink::subscribe(std::uint32_t subscriptions) {
    {
        std::lock_guard lock(mutex_);
        if (subscriptions_ == subscriptions) return;
        subscriptions_ = subscriptions;
    }
    try {
        send(message(OP_REIDENTIFY, json::object{{"eventSubscriptions", subscriptions}}));
    } catch (const LinkDown&) {
        // The next link identifies with the new subscriptions.
    }
}

}  // namespace obs_link
