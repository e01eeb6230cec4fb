#include "engine_fixture.hpp"

#include <cstdlib>
#include <variant>

namespace engine_test {

namespace obs = quilmar::obs_feed;

QueueReader::QueueReader(obs::Listener queue) : queue_(std::move(queue)) {
    thread_ = std::thread([this] {
        while (!done_) {
            auto item = queue_->take_for(20ms);
            if (!item) continue;
            if (const auto* slice = std::get_if<obs::Slice>(&*item)) {
                audio_bytes_ += static_cast<long long>(slice->bytes->size());
                since_halt_ += static_cast<long long>(slice->bytes->size());
            } else if (std::holds_alternative<obs::HaltMarker>(*item)) {
                ++halts_;
                since_halt_ = 0;
            }
        }
    });
}

QueueReader::~QueueReader() {
    done_ = true;
    thread_.join();
}

void ClockTrap::arm() {
    gate_.close();
    armed_ = true;
}

void ClockTrap::release() {
    armed_ = false;
    gate_.open();
}

double ClockTrap::read() {
    if (std::this_thread::get_id() != test_thread_ && armed_.exchange(false)) gate_.pass();
    return obs::steady_seconds();
}

void EngineFixture::SetUp() {
    setenv("LIVE_TRANSLATOR_GATEWAY_URL", LOCAL_URL, 1);
    make_engine();
    connect_obs();
}

void EngineFixture::TearDown() {
    hub_clock.release();
    capture->stop_gate.open();
    capture->close_gate.open();
    capture->open_gate.open();
    capture->start_gate.open();
    capture->read_gate.open();
    gateway.connect_gate.open();
    if (engine->running()) engine->emergency_stop();
    EXPECT_TRUE(wait_until([&] { return !engine->running(); }, 15000ms)) << "the run did not end";
    engine.reset();
    disconnect_obs();
}

void EngineFixture::make_engine(ScriptedCapture::Script script, const Wrap& wrap) {
    if (engine) {
        ASSERT_TRUE(wait_until([&] { return !engine->running(); }, 15000ms));
        engine.reset();
    }
    capture = std::make_shared<ScriptedCapture>(std::move(script));
    auto scripted = std::make_unique<ScriptedGuard>();
    guard = scripted.get();
    std::shared_ptr<quilmar::CaptureDevice> device = capture;
    if (wrap) device = wrap(device);
    engine = std::make_unique<quilmar::Engine>(hub, std::move(scripted), device, gateway.connector());
}

void EngineFixture::connect_obs() {
    obs = std::make_unique<QueueReader>(hub.subscribe());
}

void EngineFixture::disconnect_obs() {
    if (!obs) return;
    hub.unsubscribe(obs->queue());
    obs.reset();
}

void EngineFixture::start(const std::string& key, const gateway_client::Phrases& phrases) {
    engine->start(key, "workspace-1", 3, -1, phrases);
}

void EngineFixture::expect_state(const std::string& text, std::chrono::milliseconds limit) {
    EXPECT_TRUE(wait_until([&] { return state() == text; }, limit)) << "state is " << state() << ", not " << text;
}

void EngineFixture::expect_idle(std::chrono::milliseconds limit) {
    ASSERT_TRUE(wait_until([&] { return !engine->running(); }, limit)) << "still running in " << state();
    const auto now = snapshot();
    EXPECT_EQ(now.at("state"), "已停止");
    EXPECT_EQ(now.at("running"), false);
}

void EngineFixture::expect_blocks(int blocks) {
    ASSERT_TRUE(wait_until([&] {
        auto connection = gateway.last();
        return connection && connection->binary_messages() >= static_cast<std::size_t>(blocks);
    })) << "fewer than " << blocks << " blocks sent";
}

}  // namespace engine_test
