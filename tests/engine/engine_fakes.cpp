#include "engine_fakes.hpp"

#include "json_text/json_text.hpp"

#include <boost/json/value.hpp>

#include <stdexcept>
#include <thread>

namespace engine_test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ---- guard ----

audio_safety::OutputCheck ScriptedGuard::safe(audio_safety::DeviceList devices) {
    return audio_safety::OutputCheck{true, std::move(devices), ""};
}

audio_safety::OutputCheck ScriptedGuard::unsafe(const std::string& reason) {
    return audio_safety::OutputCheck{false, {}, reason};
}

void ScriptedGuard::set(Script script) {
    std::lock_guard guard(mutex_);
    script_ = std::move(script);
}

void ScriptedGuard::answer(audio_safety::OutputCheck check) {
    set([check](int) { return check; });
}

int ScriptedGuard::reads() const {
    std::lock_guard guard(mutex_);
    return reads_;
}

audio_safety::OutputCheck ScriptedGuard::read_outputs() {
    Script script;
    int read = 0;
    {
        std::lock_guard guard(mutex_);
        read = ++reads_;
        script = script_;
    }
    return script ? script(read) : safe();
}

// ---- gate ----

void Gate::close() {
    std::lock_guard guard(mutex_);
    closed_ = true;
}

void Gate::open() {
    std::lock_guard guard(mutex_);
    closed_ = false;
    opened_.notify_all();
}

bool Gate::pass() {
    std::unique_lock guard(mutex_);
    const bool was_closed = closed_;
    ++waiting_;
    opened_.wait(guard, [this] { return !closed_; });
    --waiting_;
    return was_closed;
}

int Gate::waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_;
}

// ---- capture ----

class ScriptedCapture::Stream final : public quilmar::CaptureStream {
public:
    Stream(ScriptedCapture& device) : device_(device) {}
    ~Stream() override {
        device_.close_gate.pass();
        ++device_.closes;
    }

    void start() override {
        device_.start_gate.pass();
        if (device_.script_.start_error) throw quilmar::AudioError(*device_.script_.start_error);
        ++device_.starts;
        next_ = std::chrono::steady_clock::now();
    }

    quilmar::ReadResult read(char* block, std::chrono::steady_clock::time_point deadline) override {
        device_.read_allowance = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count();
        if (reads_++ == 0) {
            device_.first_read_allowance = device_.read_allowance.load();
            const auto late = std::chrono::steady_clock::now() + device_.script_.first_block_delay;
            if (late > deadline) {
                std::this_thread::sleep_until(deadline);
                return quilmar::ReadResult::silent;
            }
            std::this_thread::sleep_until(late);
            next_ = std::chrono::steady_clock::now();
        }
        if (device_.stall_reads) {
            // Nothing ever comes: the read gives up at its deadline.
            ++device_.stalled_reads;
            std::this_thread::sleep_until(deadline);
            return quilmar::ReadResult::silent;
        }
        next_ += device_.script_.period;
        std::this_thread::sleep_until(next_);
        device_.read_gate.pass();
        if (device_.fail_reads) throw quilmar::AudioError(READ_FAILURE);
        if (device_.gone) return quilmar::ReadResult::gone;
        const int read = ++device_.reads;
        const std::string& pcm = device_.script_.pcm;
        for (std::size_t i = 0; i < quilmar::BLOCK_BYTES; ++i) {
            block[i] = pcm.empty() ? 0 : pcm[(offset_ + i) % pcm.size()];
        }
        offset_ += quilmar::BLOCK_BYTES;
        return read == device_.script_.overflow_at_read ? quilmar::ReadResult::overflow : quilmar::ReadResult::block;
    }

    void stop() override {
        device_.stop_gate.pass();
        ++device_.stops;
        if (device_.script_.stop_error) throw quilmar::AudioError(*device_.script_.stop_error);
    }

private:
    ScriptedCapture& device_;
    std::chrono::steady_clock::time_point next_;
    std::size_t offset_ = 0;
    int reads_ = 0;
};

void ScriptedCapture::ensure_access() {
    if (script_.access_error) throw quilmar::AudioError(*script_.access_error);
}

std::unique_ptr<quilmar::CaptureStream> ScriptedCapture::open(long long device_index) {
    open_gate.pass();
    last_index = device_index;
    if (script_.open_error) throw quilmar::AudioError(*script_.open_error);
    ++opens;
    return std::make_unique<Stream>(*this);
}

// ---- gateway ----

namespace {

// The session owns its connection; the test keeps a view of the same one.
class ConnectionView final : public gateway_client::Connection {
public:
    explicit ConnectionView(std::shared_ptr<FakeConnection> target) : target_(std::move(target)) {}
    int handshake_status() const override { return target_->handshake_status(); }
    void set_timeout(std::chrono::milliseconds timeout) override { target_->set_timeout(timeout); }
    void send_text(std::string_view text) override { target_->send_text(text); }
    void send_binary(std::string_view bytes) override { target_->send_binary(bytes); }
    gateway_client::Message receive() override { return target_->receive(); }
    void close(std::chrono::milliseconds wait) noexcept override { target_->close(wait); }
    std::optional<std::size_t> unread_bytes() const noexcept override { return target_->unread_bytes(); }

private:
    std::shared_ptr<FakeConnection> target_;
};

std::string type_of(std::string_view text) {
    const auto value = json_text::parse(text);
    if (!value || !value->is_object()) return {};
    const auto* type = value->as_object().if_contains("type");
    return type != nullptr && type->is_string() ? std::string(type->as_string()) : std::string();
}

}  // namespace

gateway_client::Connector FakeGateway::connector() {
    return [this, shared = shared_, behaviour = behaviour](const std::string&, const gateway_client::ConnectOptions&)
               -> std::unique_ptr<gateway_client::Connection> {
        connect_gate.pass();
        auto connection = std::make_shared<FakeConnection>(behaviour);
        {
            std::lock_guard guard(shared->mutex);
            shared->connections.push_back(connection);
        }
        return std::make_unique<ConnectionView>(connection);
    };
}

std::shared_ptr<FakeConnection> FakeGateway::last() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->connections.empty() ? nullptr : shared_->connections.back();
}

int FakeGateway::connections() const {
    std::lock_guard guard(shared_->mutex);
    return static_cast<int>(shared_->connections.size());
}

void FakeConnection::set_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard guard(mutex_);
    timeout_ = timeout;
}

void FakeConnection::send_text(std::string_view text) {
    const std::string type = type_of(text);
    {
        std::lock_guard guard(mutex_);
        if (closed_ || (type == "stop" && behaviour_->fail_stop)) throw std::runtime_error("closed");
        texts_.emplace_back(text);
    }
    if (type == "configure" && behaviour_->answer_ready) push_text(R"({"type": "ready"})");
    if (type == "stop" && behaviour_->answer_stop)
        push_text(R"({"type": "finished", "usage": {"input_seconds": 1.5}})");
}

void FakeConnection::send_binary(std::string_view bytes) {
    std::lock_guard guard(mutex_);
    if (closed_ || behaviour_->fail_sends) {
        ++behaviour_->failed_sends;
        throw std::runtime_error("connection reset by peer");
    }
    ++binary_messages_;
    binary_bytes_ += bytes.size();
    unread_ = behaviour_->stop_reading ? unread_ + bytes.size() : 0;
}

std::optional<std::size_t> FakeConnection::unread_bytes() const noexcept {
    std::lock_guard guard(mutex_);
    return behaviour_->stop_reading ? unread_ : 0;
}

gateway_client::Message FakeConnection::receive() {
    std::unique_lock guard(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
        if (closed_ && !hold_) return gateway_client::Message{gateway_client::Message::Type::closed, {}};
        if (!incoming_.empty()) {
            gateway_client::Message message = std::move(incoming_.front());
            incoming_.pop_front();
            return message;
        }
        if (closed_) {
            arrived_.wait(guard);  // held: wait for the late message or the release
        } else if (arrived_.wait_until(guard, deadline) == std::cv_status::timeout && incoming_.empty() &&
                   !closed_) {
            throw gateway_client::ReceiveTimeout();
        }
    }
}

void FakeConnection::close(std::chrono::milliseconds) noexcept {
    behaviour_->close_gate.pass();
    std::lock_guard guard(mutex_);
    closed_ = true;
    arrived_.notify_all();
}

void FakeConnection::push_text(const std::string& text) {
    std::lock_guard guard(mutex_);
    incoming_.push_back({gateway_client::Message::Type::text, text});
    arrived_.notify_all();
}

void FakeConnection::push_json(const boost::json::object& message) {
    push_text(json_text::write(message));
}

void FakeConnection::push_binary(std::string bytes) {
    std::lock_guard guard(mutex_);
    incoming_.push_back({gateway_client::Message::Type::binary, std::move(bytes)});
    arrived_.notify_all();
}

void FakeConnection::push_end() {
    std::lock_guard guard(mutex_);
    incoming_.push_back({gateway_client::Message::Type::closed, {}});
    arrived_.notify_all();
}

void FakeConnection::hold_after_close(bool hold) {
    std::lock_guard guard(mutex_);
    hold_ = hold;
    arrived_.notify_all();
}

std::vector<std::string> FakeConnection::texts() const {
    std::lock_guard guard(mutex_);
    return texts_;
}

std::size_t FakeConnection::binary_messages() const {
    std::lock_guard guard(mutex_);
    return binary_messages_;
}

std::size_t FakeConnection::binary_bytes() const {
    std::lock_guard guard(mutex_);
    return binary_bytes_;
}

bool FakeConnection::closed() const {
    std::lock_guard guard(mutex_);
    return closed_;
}

}  // namespace engine_test
