// An engine over scripted parts: the fake gateway, a scripted microphone, a
// scripted guard, a real hub, and one OBS listener queue drained by a reader
// thread that counts audio and halt markers.
#pragma once

#include "engine_fakes.hpp"

#include "quilmar/broadcast/broadcast.hpp"
#include "quilmar/engine/engine.hpp"
#include "quilmar/engine/engine_routes.hpp"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace engine_test {

inline constexpr const char* TOKEN = "tok_Secret-42";
inline constexpr const char* LOCAL_URL = "ws://127.0.0.1:9/v1/translate";

// Drains one listener queue of the hub on a thread of its own.
class QueueReader {
public:
    explicit QueueReader(quilmar::obs_feed::Listener queue);
    ~QueueReader();
    QueueReader(const QueueReader&) = delete;
    QueueReader& operator=(const QueueReader&) = delete;

    const quilmar::obs_feed::Listener& queue() const { return queue_; }
    long long audio_bytes() const { return audio_bytes_; }
    int halts() const { return halts_; }
    // Audio bytes that arrived after the latest halt marker.
    long long bytes_since_halt() const { return since_halt_; }

private:
    quilmar::obs_feed::Listener queue_;
    std::atomic<bool> done_{false};
    std::atomic<long long> audio_bytes_{0};
    std::atomic<long long> since_halt_{0};
    std::atomic<int> halts_{0};
    std::thread thread_;
};

// The hub's clock, with a trap: once armed, the first thread other than the
// test's own that reads the clock is held there until released. A `send`
// reads the clock right after it took its send lock and before it looks at
// the hub's state, so a held send has passed every test of its caller.
class ClockTrap {
public:
    void arm();
    void release();
    int held() const { return gate_.waiting(); }
    double read();

private:
    std::atomic<bool> armed_{false};
    const std::thread::id test_thread_ = std::this_thread::get_id();
    Gate gate_;
};

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the engine (again) with this capture script; `wrap`, when
    // given, makes the microphone the engine gets from the scripted one.
    using Wrap = std::function<std::shared_ptr<quilmar::CaptureDevice>(std::shared_ptr<quilmar::CaptureDevice>)>;
    void make_engine(ScriptedCapture::Script script = {}, const Wrap& wrap = {});
    // An OBS page: a subscribed queue with its reader.
    void connect_obs();
    void disconnect_obs();

    void start(const std::string& key = TOKEN, const gateway_client::Phrases& phrases = {});
    boost::json::object snapshot() { return engine->snapshot(); }
    std::string state() { return std::string(snapshot().at("state").as_string()); }
    std::string error() { return std::string(snapshot().at("error").as_string()); }
    long long number(const char* member) { return snapshot().at(member).to_number<long long>(); }
    // Waits for the state text; fails the test on time-out.
    void expect_state(const std::string& text, std::chrono::milliseconds limit = 5000ms);
    // Waits until the run has ended.
    void expect_idle(std::chrono::milliseconds limit = 5000ms);
    // Waits until the capture loop has sent `blocks` blocks.
    void expect_blocks(int blocks);
    // True when the hub refuses audio (halted since the last start).
    bool hub_halted() { return !hub.send(std::string(2, '\0')); }

    FakeGateway gateway;
    std::shared_ptr<ScriptedCapture> capture;
    ClockTrap hub_clock;
    quilmar::obs_feed::Broadcast hub{[this] { return hub_clock.read(); }};
    ScriptedGuard* guard = nullptr;
    std::unique_ptr<quilmar::Engine> engine;
    std::unique_ptr<QueueReader> obs;
};

}  // namespace engine_test
