/*
 * Runs RemoteSession against a local gateway whose flags script what it sends, then compares the
 * session's results, the events seen by a Recorder and the gateway's log. A test starts the
 * gateway, points the client at it with EndpointGuard, creates the Recorder before the session
 * that uses its callbacks, and calls start. Later events arrive from a receiver thread, so tests
 * wait for "closed" before they read the final event list, error or diagnostic. Two tables cover
 * endings after a successful start and failures during start; single tests cover streaming,
 * finish, abort, chunk sizes and construction.
 */
#include "session_support.hpp"

#include "gateway_client/remote_session.hpp"
#include "local_gateway_process.hpp"
#include "platform/platform.hpp"
#include "request_error/request_error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

namespace {

using namespace gateway_client;
using gateway_test::EndpointGuard;
using gateway_test::Recorder;
using gateway_test::TOKEN;
using test_support::LocalGatewayProcess;
using Kinds = std::vector<std::string>;
using namespace std::chrono_literals;

// Compares whole lines, so "audio 3200" is not satisfied by a logged "audio 32000".
bool logged(const LocalGatewayProcess& gateway, const std::string& line) {
    const auto lines = gateway.log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Accepts 1 to limit entries of the form file:line:function. The first part excludes slashes and
// colons, so "session.cpp:42:run" passes while "src/session.cpp:42:run" and
// "session.cpp:42:Session::run" fail. The ASSERT leaves only this helper, not the calling test.
void expect_trace_form(const boost::json::value& trace, std::size_t limit) {
    ASSERT_TRUE(trace.is_array());
    EXPECT_GE(trace.as_array().size(), 1u);
    EXPECT_LE(trace.as_array().size(), limit);
    const std::regex entry(R"([^/\\:]+:[0-9]+:[A-Za-z_][A-Za-z0-9_]*)");
    for (const auto& e : trace.as_array()) EXPECT_TRUE(std::regex_match(std::string(e.as_string()), entry)) << e;
}

// ---- endings of a started session ----

struct Ending {
    // Becomes part of the GoogleTest test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    // Steps are separated by semicolons, and some take a value after "=": "transcript=;finished"
    // sends an empty transcript and then finishes.
    const char* after_ready;   // what the gateway does once ready
    Kinds events;              // receiver events, in order
    // Where present, it is also the expected payload of the "error" event.
    const char* error;         // nullptr: absent
    const char* record;        // "server_error", "receive_error" or nullptr
};

class SessionEnding : public ::testing::TestWithParam<Ending> {};

// One row traced: "drop" expects the events diagnostic, error, closed, the error DISCONNECTED and
// a three-field "receive_error" record, after which finish must return false.
TEST_P(SessionEnding, ReportsTheEnding) {
    const Ending& c = GetParam();
    LocalGatewayProcess gateway(TOKEN, {"--mode=script", std::string("--after-ready=") + c.after_ready});
    EndpointGuard endpoint(gateway.url());
    Recorder recorder;
    RemoteSession session(boost::json::value(TOKEN), "ws", recorder.audio(), recorder.events());
    session.start();
    // "closed" is the last event of each row, so once it is seen the whole event list can be
    // compared.
    ASSERT_TRUE(recorder.wait_for("closed"));
    EXPECT_EQ(recorder.receiver_kinds(), c.events);
    // The null case is mapped to nullopt by hand because building a std::string from a null
    // pointer is undefined behaviour.
    EXPECT_EQ(session.error(), c.error ? std::optional<std::string>(c.error) : std::nullopt);
    const auto diagnostic = session.diagnostic();
    if (c.record == nullptr) {
        EXPECT_FALSE(diagnostic.has_value());
    } else {
        ASSERT_TRUE(diagnostic.has_value());
        EXPECT_EQ(diagnostic->at("event"), c.record);
        // The event and the getter must give the same record, so a caller may use either one.
        EXPECT_EQ(recorder.payload("diagnostic"), boost::json::value(*diagnostic));
        // The std::string makes this compare text; two const char pointers would compare
        // addresses.
        if (std::string(c.record) == "server_error") {
            // Comparing the written text also fails on an extra field. For a message outside the
            // known list, known_message holds GATEWAY_STOPPED, so the gateway's own wording does
            // not get into the record.
            EXPECT_EQ(json_text::write(*diagnostic),
                      json_text::write(boost::json::object{{"event", "server_error"}, {"known_message", c.error}}));
        } else {
            // The three fields are event, exception_type and trace; a further one, such as the
            // exception's message, would fail here.
            EXPECT_EQ(diagnostic->size(), 3u);
            EXPECT_TRUE(diagnostic->at("exception_type").is_string());
            expect_trace_form(diagnostic->at("trace"), 5);
        }
    }
    if (c.error) EXPECT_EQ(recorder.payload("error"), boost::json::value(c.error));
    EXPECT_FALSE(session.finish(1.0));  // already ended: nothing is sent
    EXPECT_FALSE(logged(gateway, "stop"));
}

// A usage event is expected even when the gateway's finished message brings no usage or a null
// one.
const Kinds FINISHED{"usage", "finished", "closed"};
// The diagnostic comes before the error, for server errors and receive errors alike.
const Kinds STOPPED{"diagnostic", "error", "closed"};
const Kinds TRANSCRIPT_FINISHED{"transcript", "usage", "finished", "closed"};
// Used both as a message the gateway sends and as the error expected from it. The table also sends
// it with one "x" added, which must no longer count as known.
const char* const KNOWN = "英文音频积压，已停止翻译。";

// The rows work in pairs around a limit. A transcript length of 2048 is delivered and 2049 ends
// the session as a receive error; a known message passes through unchanged and the same text plus
// one character becomes GATEWAY_STOPPED. An object of another type is skipped, while an array,
// non-JSON text or an empty message ends the session.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionEnding,
    ::testing::Values(
        Ending{"finishedWithoutUsage", "finished", FINISHED, nullptr, nullptr},
        Ending{"finishedNullUsage", "finished_null_usage", FINISHED, nullptr, nullptr},
        Ending{"otherTypeIgnored", "hello;finished", FINISHED, nullptr, nullptr},
        Ending{"emptyTranscript", "transcript=;finished", TRANSCRIPT_FINISHED, nullptr, nullptr},
        Ending{"transcript2048", "transcript_len=2048;finished", TRANSCRIPT_FINISHED, nullptr, nullptr},
        Ending{"transcript2049", "transcript_len=2049", STOPPED, DISCONNECTED, "receive_error"},
        Ending{"transcriptMissing", "transcript_missing", STOPPED, DISCONNECTED, "receive_error"},
        Ending{"transcriptNumber", "transcript_number", STOPPED, DISCONNECTED, "receive_error"},
        Ending{"errorKnown", "error=英文音频积压，已停止翻译。", STOPPED, KNOWN, "server_error"},
        Ending{"stoppedKnown", "stopped=连接发生错误，请重新开始。", STOPPED, "连接发生错误，请重新开始。",
               "server_error"},
        Ending{"errorKnownPlusOne", "error=英文音频积压，已停止翻译。x", STOPPED, GATEWAY_STOPPED, "server_error"},
        Ending{"errorNoMessage", "text={\"type\": \"error\"}", STOPPED, GATEWAY_STOPPED, "server_error"},
        Ending{"errorNumber", "error_number", STOPPED, GATEWAY_STOPPED, "server_error"},
        Ending{"drop", "drop", STOPPED, DISCONNECTED, "receive_error"},
        Ending{"close", "close", STOPPED, DISCONNECTED, "receive_error"},
        Ending{"notJson", "text=not json", STOPPED, DISCONNECTED, "receive_error"},
        Ending{"jsonArray", "text=[1, 2]", STOPPED, DISCONNECTED, "receive_error"},
        Ending{"emptyText", "empty_text", STOPPED, DISCONNECTED, "receive_error"},
        Ending{"emptyBinary", "empty_binary", STOPPED, DISCONNECTED, "receive_error"}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes its cases from known_gateway_messages(), so a message added there is tested without a new
// row here. Each message ends its session, hence a new gateway and session per pass.
TEST(SessionKnownMessages, EachReachesTheUser) {
    for (const std::string& message : known_gateway_messages()) {
        LocalGatewayProcess gateway(TOKEN, {"--mode=script", "--after-ready=stopped=" + message});
        EndpointGuard endpoint(gateway.url());
        Recorder recorder;
        RemoteSession session(boost::json::value(TOKEN), "ws", recorder.audio(), recorder.events());
        session.start();
        ASSERT_TRUE(recorder.wait_for("closed"));
        EXPECT_EQ(session.error(), message);
    }
}

// ---- a full translation ----

TEST(SessionFlow, ConfiguresStreamsAndFinishes) {
    // The gateway sends a transcript and 9601 bytes of audio once ready, then 4 more bytes and the
    // finish with usage only after it gets the stop.
    LocalGatewayProcess gateway(TOKEN, {"--mode=script", "--after-ready=transcript=Hello;audio=9601",
                                        "--on-stop=audio=4;finished_usage"});
    EndpointGuard endpoint(gateway.url());
    Recorder recorder;
    // Written in the audio callback and read by the test after "closed". The Recorder's mutex,
    // taken for both the event and the wait, makes that read ordered after the write.
    std::string receiver_name;
    auto audio = recorder.audio();
    // The token is wrapped in an ideographic space, a space and a newline. The "authorized" log
    // line checked below shows that they are stripped before the token is sent.
    RemoteSession session(
        boost::json::value("\u3000 " + std::string(TOKEN) + "\n"), "ws",
        [&](const std::string& pcm) {
            receiver_name = platform::this_thread_name();
            audio(pcm);
        },
        recorder.events(), Phrases{{"你好", "hello"}, {"b", "a"}});
    session.start();
    EXPECT_EQ(recorder.kinds().back(), "connected");
    session.send_audio(std::string(3200, '\0'));
    // 32000 bytes is the largest chunk accepted; RefusesMalformedChunksAndSendsNothing shows 32002
    // being refused.
    session.send_audio(std::string(32000, '\0'));
    EXPECT_TRUE(session.finish());
    ASSERT_TRUE(recorder.wait_for("closed"));
    EXPECT_EQ(recorder.receiver_kinds(), (Kinds{"transcript", "usage", "finished", "closed"}));
    EXPECT_EQ(recorder.payload("transcript"), boost::json::value("Hello"));
    EXPECT_TRUE(recorder.payload("usage").as_object().contains("input_seconds"));
    // One message came before the stop and one after it, so audio that arrives while finish is
    // waiting must still be delivered. The ASSERT protects the index below.
    ASSERT_EQ(recorder.audio_messages().size(), 2u);
    EXPECT_EQ(recorder.audio_messages()[0].size(), 9601u);  // odd length passes unchanged
#ifdef _WIN32
    EXPECT_EQ(receiver_name, RECEIVER_THREAD_NAME);
#else
    // Linux keeps at most 15 characters of a thread name plus the terminating null.
    EXPECT_EQ(receiver_name, std::string(RECEIVER_THREAD_NAME).substr(0, 15));  // Linux's limit
#endif
    EXPECT_FALSE(session.error().has_value());
    EXPECT_FALSE(session.finish());  // a second finish
    session.abort();                 // abort after finish

    EXPECT_TRUE(logged(gateway, "request /v1/translate authorized no-origin"));
    // The phrases keep the order in which they were given: sorting by bytes would put "b" before
    // "你好". Non-ASCII text is written as it is, not as escapes.
    EXPECT_TRUE(logged(gateway, R"(configure {"type": "configure", "phrases": {"你好": "hello", "b": "a"}})"));
    EXPECT_TRUE(logged(gateway, "audio 3200"));
    EXPECT_TRUE(logged(gateway, "audio 32000"));
    EXPECT_TRUE(logged(gateway, "stop"));
}

TEST(SessionFlow, EmptyGlossaryAndSlowReady) {
    // Each 1300 ms pause outlasts one 1-second receive timeout, so start must go on waiting after
    // a timeout as well as after an unrelated object. Together they stay far below the 20-second
    // limit tested in ReadyWaitRunsOut.
    LocalGatewayProcess gateway(TOKEN, {"--mode=script", "--before-ready=hello;sleep=1300;hello",
                                        "--ready-delay-ms=1300"});
    EndpointGuard endpoint(gateway.url());
    Recorder recorder;
    RemoteSession session(boost::json::value(TOKEN), "ws", recorder.audio(), recorder.events());
    session.start();  // other objects and 1-second receive timeouts are waited through
    // With no phrases given, the configure message is still sent, with an empty object.
    EXPECT_TRUE(logged(gateway, R"(configure {"type": "configure", "phrases": {}})"));
    EXPECT_TRUE(session.finish());
}

// The callback throws on every event, including "connected", yet start, finish and the error state
// must be as if it had returned normally. An audio callback that throws is treated differently, as
// the next test shows.
TEST(SessionFlow, FailingEventCallbackChangesNothing) {
    LocalGatewayProcess gateway(TOKEN, {"--mode=script"});
    EndpointGuard endpoint(gateway.url());
    RemoteSession session(
        boost::json::value(TOKEN), "ws", [](const std::string&) {},
        [](const std::string&, const boost::json::value&) { throw std::runtime_error("callback"); });
    session.start();
    EXPECT_TRUE(session.finish());
    EXPECT_FALSE(session.error().has_value());
}

TEST(SessionFlow, FailingAudioCallbackIsAReceiveFailure) {
    LocalGatewayProcess gateway(TOKEN, {"--mode=script", "--after-ready=audio=10"});
    EndpointGuard endpoint(gateway.url());
    Recorder recorder;
    RemoteSession session(
        boost::json::value(TOKEN), "ws", [](const std::string&) { throw std::runtime_error("full"); },
        recorder.events());
    session.start();
    ASSERT_TRUE(recorder.wait_for("closed"));
    EXPECT_EQ(session.error(), DISCONNECTED);
    // The type name is recorded without its "std::" prefix.
    EXPECT_EQ(session.diagnostic()->at("exception_type"), "runtime_error");
}

TEST(SessionFlow, AudioTooFastIsStoppedByTheGateway) {
    LocalGatewayProcess gateway(TOKEN, {"--mode=script", "--burst-seconds=0"});
    EndpointGuard endpoint(gateway.url());
    Recorder recorder;
    RemoteSession session(boost::json::value(TOKEN), "ws", recorder.audio(), recorder.events());
    session.start();
    // A wait of 0 ms only polls, so the loop stops sending as soon as the session has closed.
    for (int i = 0; i < 6 && !recorder.wait_for("closed", 0ms); ++i) {
        // The gateway can end the session between the poll and the send, so a SessionError here is
        // an expected outcome.
        try {
            session.send_audio(std::string(32000, '\1'));
        } catch (const SessionError&) {
        }
    }
    ASSERT_TRUE(recorder.wait_for("closed"));
    // The gateway's own text appears, not GATEWAY_STOPPED, so this message has to be among the
    // known ones.
    EXPECT_EQ(session.error(), "音频发送过快，已停止翻译。");
}

// ---- finish and abort ----

TEST(SessionFinish, TimesOutAndAborts) {
    // An empty on-stop script leaves the stop unanswered, so finish can only run into its timeout.
    LocalGatewayProcess gateway(TOKEN, {"--mode=script", "--on-stop="});
    EndpointGuard endpoint(gateway.url());
    Recorder recorder;
    RemoteSession session(boost::json::value(TOKEN), "ws", recorder.audio(), recorder.events());
    session.start();
    const auto started = std::chrono::steady_clock::now();
    // The argument is in seconds; the next check requires at least 500 ms to have passed.
    EXPECT_FALSE(session.finish(0.5));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(session.error(), FINISH_TIMEOUT);
    ASSERT_TRUE(recorder.wait_for("closed"));
    // A finish timeout shows in the return value and in error(), but sends no "error" or
    // "diagnostic" event.
    EXPECT_EQ(recorder.receiver_kinds(), Kinds{"closed"});
    EXPECT_FALSE(session.diagnostic().has_value());
}

TEST(SessionAbort, FromAnotherThreadDuringABlockedReceive) {
    LocalGatewayProcess gateway(TOKEN, {"--mode=script"});
    EndpointGuard endpoint(gateway.url());
    Recorder recorder;
    RemoteSession session(boost::json::value(TOKEN), "ws", recorder.audio(), recorder.events());
    session.start();
    std::this_thread::sleep_for(300ms);  // the receiver waits in its receive
    std::thread other([&] { session.abort(); });
    other.join();
    // Three seconds instead of the default five: the abort must end the waiting receive promptly.
    ASSERT_TRUE(recorder.wait_for("closed", 3s));
    EXPECT_EQ(recorder.receiver_kinds(), Kinds{"closed"});
    // An abort asked for by the caller is not a failure, so it leaves neither an error nor a
    // diagnostic.
    EXPECT_FALSE(session.error().has_value());
    EXPECT_FALSE(session.diagnostic().has_value());
    EXPECT_FALSE(session.finish());
    // Two bytes is a valid chunk, so the exception comes from the ended session and not from the
    // size check.
    EXPECT_THROW(session.send_audio(std::string(2, '\0')), SessionError);
    session.abort();
}

TEST(SessionAbort, BeforeStartAndTwice) {
    LocalGatewayProcess gateway(TOKEN, {"--mode=script"});
    EndpointGuard endpoint(gateway.url());
    Recorder recorder;
    RemoteSession session(boost::json::value(TOKEN), "ws", recorder.audio(), recorder.events());
    session.abort();
    session.abort();
    // Not even "closed" is reported, since no receiver was ever started.
    EXPECT_TRUE(recorder.kinds().empty());
}

// ---- send_audio ----

TEST(SessionSend, RefusesMalformedChunksAndSendsNothing) {
    LocalGatewayProcess gateway(TOKEN, {"--mode=script"});
    EndpointGuard endpoint(gateway.url());
    Recorder recorder;
    RemoteSession session(boost::json::value(TOKEN), "ws", recorder.audio(), recorder.events());
    session.start();
    // Empty, odd (1, 3201, 32001) and even but above 32000 (32002): one value for each reason to
    // refuse, with the odd sizes on both sides of the limit.
    for (std::size_t size : {0, 1, 3201, 32001, 32002}) {
        try {
            session.send_audio(std::string(size, '\0'));
            // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining sizes.
            ADD_FAILURE() << size << " accepted";
        } catch (const RequestError& e) {
            EXPECT_STREQ(e.what(), AUDIO_FORMAT_ERROR);
        }
    }
    // A valid chunk after the refusals shows that they left the session usable.
    session.send_audio(std::string(2, '\0'));
    EXPECT_TRUE(session.finish());
    const auto lines = gateway.log_lines();
    // Exactly one audio line, from the 2-byte chunk. The log is read after finish has succeeded,
    // when the gateway has handled what was sent before the stop.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("audio", 0) == 0; }), 1);
}

TEST(SessionSend, FailsOnceTheSessionEnded) {
    LocalGatewayProcess gateway(TOKEN, {"--mode=script", "--after-ready=finished"});
    EndpointGuard endpoint(gateway.url());
    Recorder recorder;
    RemoteSession session(boost::json::value(TOKEN), "ws", recorder.audio(), recorder.events());
    session.start();
    ASSERT_TRUE(recorder.wait_for("closed"));
    try {
        session.send_audio(std::string(3200, '\0'));
        FAIL();
    } catch (const SessionError& e) {
        // A session that started and ended gives SESSION_STOPPED; one that never started gives
        // CONNECTION_BROKEN, as SessionStartFailure checks.
        EXPECT_STREQ(e.what(), SESSION_STOPPED);
    }
}

// ---- construction and start failures ----

TEST(SessionConstruction, RefusesTokenAndEndpoint) {
    // Nothing has to listen here, because the constructor throws before any connection is made.
    EndpointGuard endpoint("ws://127.0.0.1:1/v1/translate");
    // Null, a number, an empty string and a string with a dot all give the same TOKEN_MISSING
    // text.
    for (const boost::json::value& token : {boost::json::value(nullptr), boost::json::value(5),
                                            boost::json::value(""), boost::json::value("a.b")}) {
        try {
            RemoteSession session(token, "ws", {}, {});
            ADD_FAILURE();
        } catch (const RequestError& e) {
            EXPECT_STREQ(e.what(), TOKEN_MISSING);
        }
    }
    // Replaces the value set by the first guard. Both destructors simply unset the variable, so
    // nothing is restored between them.
    EndpointGuard untrusted("wss://localhost/v1/translate");
    try {
        RemoteSession session(boost::json::value(TOKEN), "ws", {}, {});
        ADD_FAILURE();
    } catch (const RequestError& e) {
        EXPECT_STREQ(e.what(), UNTRUSTED_ENDPOINT);
    }
}

struct StartFailure {
    const char* name;
    std::vector<std::string> flags;
    // The gateway always expects TOKEN; a row sets this only to present a different one.
    const char* token = TOKEN;
};

class SessionStartFailure : public ::testing::TestWithParam<StartFailure> {};

// Whatever the cause, start throws START_FAILED, error() keeps that text and no event is sent, so
// the exception is the caller's only notice.
TEST_P(SessionStartFailure, FailsWithTheFixedText) {
    LocalGatewayProcess gateway(TOKEN, GetParam().flags);
    EndpointGuard endpoint(gateway.url());
    Recorder recorder;
    RemoteSession session(boost::json::value(GetParam().token), "ws", recorder.audio(), recorder.events());
    try {
        session.start();
        FAIL() << "started";
    } catch (const SessionError& e) {
        EXPECT_STREQ(e.what(), START_FAILED);
    }
    EXPECT_EQ(session.error(), START_FAILED);
    EXPECT_TRUE(recorder.kinds().empty());
    try {
        session.send_audio(std::string(3200, '\0'));
        ADD_FAILURE();
    } catch (const SessionError& e) {
        EXPECT_STREQ(e.what(), CONNECTION_BROKEN);
    }
    EXPECT_FALSE(session.finish());
    session.abort();
    // Checked again because the calls to send_audio, finish and abort after a failed start must
    // not produce events either.
    EXPECT_TRUE(recorder.kinds().empty());
}

// The first rows fail in the handshake, where a 302 counts as a failure like a 500. The others
// connect and then receive an error, a malformed message or a drop in place of ready.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionStartFailure,
    ::testing::Values(StartFailure{"wrongToken", {}, "other_token"},
                      StartFailure{"redirect", {"--handshake-status=302"}},
                      StartFailure{"serverError", {"--handshake-status=500"}},
                      StartFailure{"errorBeforeReady", {"--before-ready=error=x", "--no-ready"}},
                      StartFailure{"binaryNotJson", {"--before-ready=binary=abc"}},
                      StartFailure{"textNotJson", {"--before-ready=text=abc"}},
                      StartFailure{"jsonArray", {"--before-ready=text=[1]"}},
                      StartFailure{"dropBeforeReady", {"--before-ready=drop"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionStart, RefusedConnection) {
    // Relies on no program listening on loopback port 1, so the connection is refused at once.
    EndpointGuard endpoint("ws://127.0.0.1:1/v1/translate");
    RemoteSession session(boost::json::value(TOKEN), "ws", {}, {});
    EXPECT_THROW(session.start(), SessionError);
    EXPECT_EQ(session.error(), START_FAILED);
}

TEST(SessionStart, ReadyWaitRunsOut) {
    LocalGatewayProcess gateway(TOKEN, {"--no-ready"});
    EndpointGuard endpoint(gateway.url());
    RemoteSession session(boost::json::value(TOKEN), "ws", {}, {});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(session.start(), SessionError);
    const auto waited = std::chrono::steady_clock::now() - started;
    // The wait for ready lasts 20 seconds, which this test really spends; the 3 seconds above that
    // allow for connecting and scheduling.
    EXPECT_GE(waited, 20s);
    EXPECT_LT(waited, 23s);
}

}  // namespace
