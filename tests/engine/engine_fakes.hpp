// Scripted stand-ins for the engine's three seams: an output mute guard whose
// answers a test sets, a microphone whose open, start and reads a test can
// hold, fail or make overflow, and an in-process gateway transport whose
// messages a test pushes. Plus small waiting helpers.
#pragma once

#include "audio_safety/output_safety.hpp"
#include "gateway_client/connection.hpp"
#include "quilmar/engine/capture.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace engine_test {

using namespace std::chrono_literals;

// Polls `done` every 5 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms);

// A guard whose reads a test scripts. By default every read is safe with
// the one device "sink-a".
class ScriptedGuard final : public audio_safety::OutputSafety {
public:
    // `read` gets the 1-based number of the read.
    using Script = std::function<audio_safety::OutputCheck(int read)>;

    static audio_safety::OutputCheck safe(audio_safety::DeviceList devices = {std::string("sink-a")});
    static audio_safety::OutputCheck unsafe(const std::string& reason);

    void set(Script script);
    // Every read from now on answers `check`.
    void answer(audio_safety::OutputCheck check);
    int reads() const;

protected:
    audio_safety::OutputCheck read_outputs() override;
    const char* failure_message() const noexcept override { return "无法确认输出已静音。"; }

private:
    mutable std::mutex mutex_;
    Script script_;
    int reads_ = 0;
};

// A gate a scripted call waits at until the test opens it.
class Gate {
public:
    void close();
    void open();
    // Waits while closed; true when it was closed on arrival.
    bool pass();
    // Threads waiting at the gate right now.
    int waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool closed_ = false;
    int waiting_ = 0;
};

// What a scripted microphone does.
struct CaptureScript {
    std::chrono::milliseconds period = 10ms;  // one block every period
    std::optional<std::string> open_error;
    std::optional<std::string> start_error;
    std::optional<std::string> stop_error;
    int overflow_at_read = 0;  // 1-based; 0: never
    std::string pcm;           // looped; silence when empty
    std::optional<std::string> access_error;  // the system refuses the microphone
    // The first block comes this much later (a Bluetooth headset switching
    // profile); past the read's deadline the read gives up.
    std::chrono::milliseconds first_block_delay{0};
};

// A microphone whose behaviour a test scripts. Blocks of silence (or the
// given PCM, looped) come every `period`.
class ScriptedCapture final : public quilmar::CaptureDevice {
public:
    using Script = CaptureScript;

    explicit ScriptedCapture(Script script = {}) : script_(std::move(script)) {}

    void ensure_access() override;
    std::unique_ptr<quilmar::CaptureStream> open(long long device_index) override;

    Gate open_gate;   // held: open() waits
    Gate start_gate;  // held: start() waits
    Gate read_gate;   // held: read() waits before returning its block
    Gate stop_gate;   // held: stop() waits
    Gate close_gate;  // held: closing a stream waits
    // Set: every read from now on fails with READ_FAILURE, as a microphone
    // that was unplugged.
    std::atomic<bool> fail_reads{false};
    static constexpr const char* READ_FAILURE = "麦克风读取失败：设备已断开";
    // Set: the microphone stalls; no read from now on ever brings a block
    // (each gives up at the deadline the run passes).
    std::atomic<bool> stall_reads{false};
    std::atomic<int> stalled_reads{0};
    // Set: every read from now on reports that the device stopped delivering.
    std::atomic<bool> gone{false};
    // How long the latest read, and the first, were allowed to wait, in milliseconds.
    std::atomic<long long> read_allowance{0};
    std::atomic<long long> first_read_allowance{0};

    std::atomic<int> opens{0};
    std::atomic<int> starts{0};
    std::atomic<int> reads{0};
    std::atomic<int> stops{0};
    std::atomic<int> closes{0};
    std::atomic<long long> last_index{-1};

private:
    class Stream;
    Script script_;
};

// The gateway seen through the session's transport seam: every connection
// the session opens is a FakeConnection whose incoming messages the test
// pushes. Answers "configure" with "ready" and "stop" with "finished" and a
// usage report unless told otherwise.
struct GatewayBehaviour {
    std::atomic<int> handshake_status{101};
    std::atomic<bool> answer_ready{true};
    std::atomic<bool> answer_stop{true};  // "finished" with usage on "stop"
    std::atomic<bool> fail_sends{false};  // every send_binary throws
    std::atomic<int> failed_sends{0};
    Gate close_gate;  // held: closing the connection waits (a slow close handshake)
    std::atomic<bool> fail_stop{false};   // sending "stop" throws
    // Set: the gateway reads nothing; every block sent from now on stays in
    // the socket's queue. Cleared: it reads again, the queue empties.
    std::atomic<bool> stop_reading{false};
};

class FakeConnection final : public gateway_client::Connection {
public:
    explicit FakeConnection(std::shared_ptr<GatewayBehaviour> behaviour) : behaviour_(std::move(behaviour)) {}

    int handshake_status() const override { return behaviour_->handshake_status; }
    void set_timeout(std::chrono::milliseconds timeout) override;
    void send_text(std::string_view text) override;
    void send_binary(std::string_view bytes) override;
    gateway_client::Message receive() override;
    void close(std::chrono::milliseconds wait) noexcept override;
    std::optional<std::size_t> unread_bytes() const noexcept override;

    // What the gateway sends next.
    void push_text(const std::string& text);
    void push_json(const boost::json::object& message);
    void push_binary(std::string bytes);
    void push_end();  // the peer closes the connection
    // While held, a closed connection still delivers what is pushed: the
    // receiver had a message in hand when the session ended.
    void hold_after_close(bool hold);

    std::vector<std::string> texts() const;
    std::size_t binary_messages() const;
    std::size_t binary_bytes() const;
    bool closed() const;

private:
    std::shared_ptr<GatewayBehaviour> behaviour_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<gateway_client::Message> incoming_;
    std::vector<std::string> texts_;
    std::size_t binary_messages_ = 0;
    std::size_t binary_bytes_ = 0;
    std::size_t unread_ = 0;
    std::chrono::milliseconds timeout_{1000};
    bool closed_ = false;
    bool hold_ = false;
};

class FakeGateway {
public:
    FakeGateway() : behaviour(std::make_shared<GatewayBehaviour>()) {}

    std::shared_ptr<GatewayBehaviour> behaviour;
    Gate connect_gate;  // held: the connector waits before connecting

    gateway_client::Connector connector();
    // The latest connection, once one exists.
    std::shared_ptr<FakeConnection> last() const;
    int connections() const;

private:
    struct Shared {
        std::mutex mutex;
        std::vector<std::shared_ptr<FakeConnection>> connections;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace engine_test
