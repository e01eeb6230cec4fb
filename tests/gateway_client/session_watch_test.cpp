// The session against gateways that hold it up: one that floods the wait for
// ready with other objects (the wait keeps its limit, a stop ends it at
// once), one that never answers the handshake (a stop ends it at once) and
// one that stops reading the audio (noticed within the quiet limit), beside
// gateways that are slow but alive (never cut).
#include "session_support.hpp"

#include "gateway_client/remote_session.hpp"
#include "local_gateway_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <optional>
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

struct StartStop {
    const char* name;
    std::vector<std::string> flags;
    bool configured;  // the stop comes in the wait for ready, not while connecting
};

void PrintTo(const StartStop& c, std::ostream* out) { *out << c.name; }

class SessionStartStop : public ::testing::TestWithParam<StartStop> {};

TEST_P(SessionStartStop, EndsTheStartAtOnceWithoutAnError) {
    const StartStop& c = GetParam();
    LocalGatewayProcess gateway(TOKEN, c.flags);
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
    EXPECT_EQ(logged(gateway, R"(configure {"type": "configure", "phrases": {}})"), c.configured);
    EXPECT_THROW(session.send_audio(std::string(3200, '\0')), SessionError);  // no connection is held
    EXPECT_FALSE(session.finish());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionStartStop,
    ::testing::Values(StartStop{"readyWaitFlooded", FLOOD, true},
                      // Accepts the connection and never answers the handshake.
                      StartStop{"handshakeUnanswered", {"--silent"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a gateway gone quiet ----

// Streams 100-ms blocks at the capture's pace until a send fails or `limit`
// has passed since the start returned; the failure's text, if one came.
std::optional<std::string> stream(RemoteSession& session, std::chrono::milliseconds limit, Clock::duration& took) {
    const auto began = Clock::now();
    auto next = began;
    const std::string block(3200, '\x11');
    while (Clock::now() - began < limit) {
        try {
            session.send_audio(block);
        } catch (const SessionError& e) {
            took = Clock::now() - began;
            return std::string(e.what());
        }
        next += 100ms;
        std::this_thread::sleep_until(next);
    }
    took = Clock::now() - began;
    return std::nullopt;
}

struct Quiet {
    const char* name;
    std::vector<std::string> flags;
    bool cut;
};

void PrintTo(const Quiet& c, std::ostream* out) { *out << c.name; }

class SessionQuietGateway : public ::testing::TestWithParam<Quiet> {};

TEST_P(SessionQuietGateway, IsCutOnlyWhenItNeitherReadsNorAnswers) {
    const Quiet& c = GetParam();
#ifdef _WIN32
    if (c.cut) GTEST_SKIP() << "Winsock does not tell what the socket still holds; the send's own bound sees it";
#endif
    std::vector<std::string> flags{"--mode=script", "--stall-after-ms=1000"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    LocalGatewayProcess gateway(TOKEN, flags);
    EndpointGuard endpoint(gateway.url());
    Recorder recorder;
    RemoteSession session(boost::json::value(TOKEN), "ws", recorder.audio(), recorder.events());
    session.start();
    Clock::duration took{};
    const auto failure = stream(session, QUIET_LIMIT + 10s, took);
    if (c.cut) {
        ASSERT_EQ(failure, std::optional<std::string>(GATEWAY_SILENT));
        // The stall begins after 1 s; the limit runs once the gateway's own
        // receive buffer is full and what is sent stays here.
        EXPECT_GE(took, QUIET_LIMIT + 1s);
        EXPECT_LT(took, QUIET_LIMIT + 9s);
        std::cout << "cut " << std::chrono::duration<double>(took).count() << " s after the start\n";
        EXPECT_EQ(session.error(), GATEWAY_SILENT);
        EXPECT_FALSE(recorder.wait_for("error", 0ms));  // the owner ends it: no event reports it
    } else {
        EXPECT_EQ(failure, std::nullopt);
        EXPECT_FALSE(session.error().has_value());
    }
    EXPECT_TRUE(logged(gateway, "stall"));
    session.abort();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionQuietGateway,
    ::testing::Values(Quiet{"stopsReadingAndAnswering", {}, true},
                      // Not reading, but a transcript every 4 s: alive.
                      Quiet{"answersWhileNotReading", {"--stall-answer-ms=4000"}, false},
                      // Silent for 9 s, then it reads what piled up: it stopped
                      // taking the audio for less than the limit.
                      Quiet{"readsAgainWithinTheLimit", {"--stall-ms=9000"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
