// The session against gateways that hold it up: one that floods the wait for
// ready with other objects (the wait keeps its limit, a stop ends it at
// once).
#include "session_support.hpp"

#include "gateway_client/remote_session.hpp"
#include "local_gateway_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace gateway_client;
using gateway_test::EndpointGuard;
using gateway_test::Recorder;
using gateway_test::TOKEN;
using test_support::LocalGatewayProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool logged(const LocalGatewayProcess& gateway, const std::string& line) {
    for (const auto& l : gateway.log_lines())
        if (l == line) return true;
    return false;
}

// ---- the wait for ready ----

const std::vector<std::string> FLOOD{"--before-ready=hello_every=50", "--no-ready"};

TEST(SessionReadyWait, KeepsItsLimitWhileOtherObjectsKeepArriving) {
    LocalGatewayProcess gateway(TOKEN, FLOOD);
    EndpointGuard endpoint(gateway.url());
    RemoteSession session(boost::json::value(TOKEN), "ws", {}, {});
    const auto started = Clock::now();
    EXPECT_THROW(session.start(), SessionError);
    const auto waited = Clock::now() - started;
    EXPECT_GE(waited, 20s);
    EXPECT_LT(waited, 22s);
    EXPECT_EQ(session.error(), START_FAILED);
}

TEST(SessionReadyWait, AStopEndsItAtOnceWithoutAnError) {
    LocalGatewayProcess gateway(TOKEN, FLOOD);
    EndpointGuard endpoint(gateway.url());
    Recorder recorder;
    RemoteSession session(boost::json::value(TOKEN), "ws", recorder.audio(), recorder.events());
    std::atomic<bool> stop{false};
    std::optional<Clock::time_point> stopped_at;
    std::thread stopper([&] {
        std::this_thread::sleep_for(500ms);
        stopped_at = Clock::now();
        stop = true;
    });
    EXPECT_THROW(session.start([&] { return stop.load(); }), StartStopped);
    const auto ended = Clock::now();
    stopper.join();
    EXPECT_LT(ended - *stopped_at, 500ms);  // the poll and the short close
    EXPECT_FALSE(session.error().has_value());
    EXPECT_TRUE(recorder.kinds().empty());
    EXPECT_TRUE(logged(gateway, R"(configure {"type": "configure", "phrases": {}})"));
    EXPECT_THROW(session.send_audio(std::string(3200, '\0')), SessionError);  // no connection is held
    EXPECT_FALSE(session.finish());
}

}  // namespace
