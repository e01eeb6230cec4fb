// Gateway messages through a session's message handling: a scripted
// connection hands the session the messages cut from the input, from the
// wait for ready on, and then the end of the connection. Input: records of
// one kind byte (even: text, odd: binary) and one length byte, then that
// many bytes. The session must end with "closed" every time, and never
// throw past its own interface.
#include "gateway_client/connection.hpp"
#include "gateway_client/endpoint_policy.hpp"
#include "gateway_client/remote_session.hpp"
#include "request_error/request_error.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

namespace {

using namespace gateway_client;

class ScriptedConnection final : public Connection {
public:
    explicit ScriptedConnection(std::deque<Message> messages) : messages_(std::move(messages)) {}
    int handshake_status() const override { return 101; }
    void set_timeout(std::chrono::milliseconds) override {}
    void send_text(std::string_view) override {}
    void send_binary(std::string_view) override {}
    Message receive() override {
        std::lock_guard lock(mutex_);
        if (messages_.empty()) return {};
        Message next = std::move(messages_.front());
        messages_.pop_front();
        return next;
    }
    void close(std::chrono::milliseconds) noexcept override {}

private:
    std::mutex mutex_;
    std::deque<Message> messages_;
};

std::deque<Message> cut(const std::uint8_t* data, std::size_t size) {
    std::deque<Message> messages;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const auto type = (data[at] & 1) ? Message::Type::binary : Message::Type::text;
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        messages.push_back({type, std::string(reinterpret_cast<const char*>(data) + at + 2, length)});
        at += 2 + length;
    }
    return messages;
}

class ClosedWatch {
public:
    EventCallback events() {
        return [this](const std::string& kind, const boost::json::value&) {
            if (kind != "closed") return;
            std::lock_guard lock(mutex_);
            closed_ = true;
            cv_.notify_all();
        };
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return closed_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv(ENDPOINT_VARIABLE, "ws://127.0.0.1:9/v1/translate", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::deque<Message> messages = cut(data, size);
    ClosedWatch watch;
        RemoteSession session(
        boost::json::value("fuzz_token"), "", [](const std::string&) {},
        watch.events(), {},
        [&](const std::string&, const ConnectOptions&) {
            return std::make_unique<ScriptedConnection>(std::move(messages));
        });
    try {
        session.start();
    } catch (const SessionError&) {
        if (session.error() != START_FAILED) std::abort();
        return 0;
    }
    if (!watch.wait()) std::abort();  // the receiver never ended
    // Only fixed texts reach the user: never a piece of a gateway message.
    if (const auto error = session.error()) {
        const auto& known = known_gateway_messages();
        if (*error != GATEWAY_STOPPED && *error != DISCONNECTED &&
            std::find(known.begin(), known.end(), *error) == known.end())
            std::abort();
    }
    return 0;
}
