/*
 * Runs the connection check and the usage query against a local gateway process, against small
 * servers inside the test, or against addresses where nothing answers. Tests that need an endpoint
 * set it with an EndpointGuard, which is made after the gateway because it needs the gateway's
 * URL. The check reports a failure as a JSON object, whose long form expect_failed() inspects,
 * whereas the usage query reports one by throwing RequestError with a fixed text. Where a test
 * must reach an address the endpoint policy refuses, it guards an acceptable endpoint and passes a
 * connector that goes elsewhere.
 */
#include "session_support.hpp"
#ifndef _WIN32
#include "tls_fixture.hpp"  // makes certificates with the Linux openssl program
#endif

#include "gateway_client/cloud_check.hpp"
#include "gateway_client/failure.hpp"
#include "local_gateway_process.hpp"
#include "request_error/request_error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace {

using namespace gateway_client;
using gateway_test::EndpointGuard;
using gateway_test::TOKEN;
using test_support::LocalGatewayProcess;

// A connector that opens the real transport at another address: the check
// runs unchanged while the endpoint policy stays that of the product.
Connector towards(const std::string& url) {
    // The URL the check hands over is ignored and only its options are passed on. The closure
    // keeps its own copy of the target, so it may outlive the argument.
    return [url](const std::string&, const ConnectOptions& options) { return open_websocket(url, options); };
}

// With the default status the result must still have an http_status member, holding null: at()
// throws when the key is missing.
void expect_failed(const boost::json::object& result, const char* category, const char* stage,
                   boost::json::value status = nullptr) {
    // The six members are ok, category, stage, http_status, diagnostic_trace and diagnostic_type.
    // Counting them makes any addition fail here, so nothing new reaches the result unnoticed.
    EXPECT_EQ(result.size(), 6u) << json_text::write(result);
    EXPECT_EQ(result.at("ok"), false);
    EXPECT_EQ(result.at("category"), category) << json_text::write(result);
    EXPECT_EQ(result.at("stage"), stage);
    EXPECT_EQ(result.at("http_status"), status);
    const auto& trace = result.at("diagnostic_trace").as_array();
    EXPECT_GE(trace.size(), 1u);
    EXPECT_LE(trace.size(), 6u);
    // An entry is file, line number and function, with no directory in the file name:
    // "check.cpp:42:run" matches, "src/check.cpp:42:run" does not.
    const std::regex entry(R"([^/\\:]+:[0-9]+:[A-Za-z_][A-Za-z0-9_]*)");
    for (const auto& e : trace) EXPECT_TRUE(std::regex_match(std::string(e.as_string()), entry)) << e;
    EXPECT_TRUE(std::regex_match(std::string(result.at("diagnostic_type").as_string()), std::regex("[A-Za-z_]{1,80}")));
    // The token never appears in a result.
    EXPECT_EQ(json_text::write(result).find(TOKEN), std::string::npos);
}

// Covers a token that is missing, null, a number, empty, or holds a character outside the allowed
// set. No endpoint is set up, as both routes must refuse before they open anything: the check with
// a short two-member object, the usage route by throwing.
TEST(CheckConnection, RefusesTokenFormsWithoutOpening) {
    for (const auto& body : {boost::json::object{}, boost::json::object{{"token", nullptr}},
                             boost::json::object{{"token", 5}}, boost::json::object{{"token", ""}},
                             boost::json::object{{"token", "a.b"}}}) {
        EXPECT_EQ(check_cloud_route(body), (boost::json::object{{"ok", false}, {"category", "token_format"}}));
        try {
            usage_route(body);
            ADD_FAILURE();
        } catch (const RequestError& e) {
            EXPECT_STREQ(e.what(), USAGE_TOKEN_MISSING);
        }
    }
}

TEST(CheckConnection, ConnectsWithAStrippedToken) {
    LocalGatewayProcess gateway(TOKEN, {"--mode=script"});
    EndpointGuard endpoint(gateway.url());
    // A plain blank in front and an ideographic space (U+3000) behind must both be stripped; the
    // gateway was started with the bare token and would not authorize the padded one.
    const auto result = check_cloud_route({{"token", " " + std::string(TOKEN) + "\u3000"}});
    EXPECT_EQ(json_text::write(result), R"({"ok": true, "category": "connected"})");
    const auto lines = gateway.log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "request /v1/translate authorized no-origin"), lines.end());
    // Nothing is sent over the connection: no configure message.
    for (const auto& line : lines) EXPECT_EQ(line.rfind("configure", 0), std::string::npos);
}

// `reported` is what http_status must hold: the number, or null where the check keeps the status
// to itself.
struct StatusCase {
    const char* name;
    std::vector<std::string> flags;
    const char* token;
    boost::json::value reported;
};

class CheckStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CheckStatus, ReportsTheFilteredStatus) {
    LocalGatewayProcess gateway(TOKEN, GetParam().flags);
    EndpointGuard endpoint(gateway.url());
    // The category is "http_status" in every row, also where the number itself is withheld.
    expect_failed(check_connection(boost::json::value(GetParam().token)), "http_status", "connect",
                  GetParam().reported);
}

// 401, 302 and 503 are passed on; 400, 303 and 504 come back as null. Neighbouring numbers are
// chosen on purpose, so a filter by range (all 3xx, all 5xx) would fail. The 401 comes from a
// wrong token, the others from a status forced on the gateway.
INSTANTIATE_TEST_SUITE_P(Table, CheckStatus,
                         ::testing::Values(StatusCase{"s401", {}, "wrong_token", 401},
                                           StatusCase{"s302", {"--handshake-status=302"}, TOKEN, 302},
                                           StatusCase{"s503", {"--handshake-status=503"}, TOKEN, 503},
                                           StatusCase{"s400", {"--handshake-status=400"}, TOKEN, nullptr},
                                           StatusCase{"s303", {"--handshake-status=303"}, TOKEN, nullptr},
                                           StatusCase{"s504", {"--handshake-status=504"}, TOKEN, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// A transport whose handshake completed with another status than 101.
class CompletedHandshake : public Connection {
public:
    // The flag lives in the test, because the check owns the connection and may have destroyed it
    // by the time the test looks.
    explicit CompletedHandshake(int status, bool* closed) : status_(status), closed_(closed) {}
    int handshake_status() const override { return status_; }
    void set_timeout(std::chrono::milliseconds) override {}
    void send_text(std::string_view) override { ADD_FAILURE() << "the check sends nothing"; }
    void send_binary(std::string_view) override { ADD_FAILURE() << "the check sends nothing"; }
    Message receive() override { throw ReceiveTimeout(); }
    void close(std::chrono::milliseconds wait) noexcept override {
        EXPECT_LE(wait, std::chrono::seconds(1));
        *closed_ = true;
    }

private:
    int status_;
    bool* closed_;
};

TEST(CheckConnection, CompletedHandshakeWithAnotherStatus) {
    // Nothing connects to this address, as the connector below returns a ready object. It only has
    // to satisfy the endpoint policy.
    EndpointGuard endpoint("ws://127.0.0.1:1/v1/translate");
    bool closed = false;
    // Starts at zero and is filled in by the connector, so the last expectation also fails if the
    // connector was never called.
    std::chrono::milliseconds timeout{};
    const auto result = check_connection(boost::json::value(TOKEN), [&](const std::string&, const ConnectOptions& o) {
        timeout = o.timeout;
        // The token travels in this one header, no Origin is sent, and redirects are off: a
        // followed redirect could carry the token to another host.
        EXPECT_EQ(o.headers, (decltype(o.headers){{"Authorization", std::string("Bearer ") + TOKEN}}));
        EXPECT_FALSE(o.origin);
        EXPECT_EQ(o.max_redirects, 0);
        return std::make_unique<CompletedHandshake>(200, &closed);
    });
    // This failure has the short form, without stage or trace, so expect_failed() does not apply.
    EXPECT_EQ(json_text::write(result), R"({"ok": false, "category": "handshake"})");
    EXPECT_TRUE(closed);
    EXPECT_EQ(timeout, std::chrono::seconds(8));
}

TEST(CheckConnection, RefusedEndpointIsUnknownAtUrl) {
    // The policy refuses wss on localhost before any connection is tried, which is why the stage
    // is "url" and not "connect".
    EndpointGuard endpoint("wss://localhost/v1/translate");
    expect_failed(check_connection(boost::json::value(TOKEN)), "unknown", "url");
}

TEST(CheckConnection, NothingListening) {
    EndpointGuard endpoint("ws://127.0.0.1:1/v1/translate");
    expect_failed(check_connection(boost::json::value(TOKEN)), "refused", "connect");
}

TEST(CheckConnection, HostThatDoesNotResolve) {
    EndpointGuard endpoint("ws://127.0.0.1:1/v1/translate");
    // Names under .invalid are reserved and never resolve, so the outcome does not depend on the
    // network the test runs in.
    expect_failed(check_connection(boost::json::value(TOKEN), towards("ws://no-such-host.invalid/v1/translate")),
                  "dns", "connect");
}

TEST(CheckConnection, ListenerThatNeverAnswersTimesOut) {
    LocalGatewayProcess gateway(TOKEN, {"--silent"});
    EndpointGuard endpoint(gateway.url());
    const auto started = std::chrono::steady_clock::now();
    expect_failed(check_connection(boost::json::value(TOKEN)), "timeout", "connect");
    // Only a lower bound, the same 8 seconds the connector was given above; a slow machine may
    // take longer without failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

#ifndef _WIN32
TEST(CheckConnection, SelfSignedCertificate) {
    gateway_test::TestCertificates certificates;
    LocalGatewayProcess gateway(TOKEN, certificates.server_flags(true));
    EndpointGuard endpoint("ws://127.0.0.1:1/v1/translate");
    // The policy would refuse this URL as an endpoint, so it is reached through towards() while
    // the guarded one merely passes the policy.
    const auto url = "wss://localhost:" + std::to_string(gateway.port()) + "/v1/translate";
    expect_failed(check_connection(boost::json::value(TOKEN), towards(url)), "certificate", "connect");
}
#endif

TEST(CheckConnection, ServerThatAnswersTlsWithPlainText) {
    namespace net = boost::asio;
    net::io_context ioc;
    // Port 0 lets the system pick a free one. The acceptor already listens when the constructor
    // returns, so the client cannot arrive too early and be refused.
    net::ip::tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
    std::thread server([&] {
        net::ip::tcp::socket socket(ioc);
        acceptor.accept(socket);
        const std::string answer = "HTTP/1.0 400 Bad Request\r\n\r\nnot TLS at all, not TLS at all\r\n";
        // The client may hang up in the middle of the write; that is no failure of this test.
        boost::system::error_code ignored;
        net::write(socket, net::buffer(answer), ignored);
        // Keeps the socket open while the client reads the text. Closing at once, with the
        // client's TLS greeting still unread, could reach it as a connection reset and give
        // another category.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    EndpointGuard endpoint("ws://127.0.0.1:1/v1/translate");
    const auto url = "wss://localhost:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/translate";
    expect_failed(check_connection(boost::json::value(TOKEN), towards(url)), "tls", "connect");
    // The thread uses ioc and acceptor by reference, so it must end before they go out of scope.
    server.join();
}

// ---- usage ----

boost::json::object usage_with(const std::vector<std::string>& flags, const char* token = TOKEN) {
    // The gateway lives only for this one query; the result is returned by value, and a
    // RequestError passes through to the caller.
    LocalGatewayProcess gateway(TOKEN, flags);
    EndpointGuard endpoint(gateway.url());
    return query_usage(boost::json::value(token));
}

TEST(QueryUsage, ReturnsTheGatewayObjectInOrder) {
    const auto usage = usage_with({});
    // Compared as text because the order of members counts here; comparing two JSON objects would
    // ignore it.
    EXPECT_EQ(json_text::write(usage), R"({"plan": "soundcheck", "seconds_used": 42, "pad": ""})");
}

TEST(QueryUsage, BodyOfExactly16384BytesIsAccepted) {
    // The upper limit itself is allowed; the "bytes16385" row below is the first size refused. The
    // written text has the same length as the body received.
    EXPECT_EQ(json_text::write(usage_with({"--usage-bytes=16384"})).size(), 16384u);
}

struct UsageFailure {
    const char* name;
    std::vector<std::string> flags;
    const char* token = TOKEN;
};

class QueryUsageFailure : public ::testing::TestWithParam<UsageFailure> {};

TEST_P(QueryUsageFailure, FailsWithTheFixedText) {
    try {
        usage_with(GetParam().flags, GetParam().token);
        FAIL() << "accepted";
    } catch (const RequestError& e) {
        // Each cause in the table ends in the same text, so the message does not tell them apart.
        EXPECT_STREQ(e.what(), USAGE_FAILED);
    }
}

// The redirect row must fail and not be followed. The slow row passes only if the client gives up
// before the answer comes after 6 seconds.
INSTANTIATE_TEST_SUITE_P(Table, QueryUsageFailure,
                         ::testing::Values(UsageFailure{"bytes16385", {"--usage-bytes=16385"}},
                                           UsageFailure{"array", {"--usage-body=array"}},
                                           UsageFailure{"empty", {"--usage-body=empty"}},
                                           UsageFailure{"redirect", {"--usage-status=302"}},
                                           UsageFailure{"serverError", {"--usage-status=500"}},
                                           UsageFailure{"wrongToken", {}, "wrong_token"},
                                           UsageFailure{"slow", {"--usage-delay-ms=6000"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QueryUsage, EndpointRefusalPassesUnchanged) {
    // The first URL breaks the trust rule, the second the shape rule. Their own texts must come
    // through and not be replaced by USAGE_FAILED.
    for (const auto& [url, message] : {std::pair{"wss://localhost/v1/translate", UNTRUSTED_ENDPOINT},
                                       std::pair{"ws://127.0.0.1:1/v1/translate?x", MALFORMED_ENDPOINT}}) {
        EndpointGuard endpoint(url);
        try {
            query_usage(boost::json::value(TOKEN));
            ADD_FAILURE();
        } catch (const RequestError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

// A usage answer whose chunk header never ends (or whose trailer never ends)
// must not be gathered in memory until the time-out: the client gives up as
// soon as it holds more than a usage answer can need.
TEST(QueryUsage, EndlessChunkHeaderIsNotReadIntoMemory) {
    namespace net = boost::asio;
    // 96 MiB, far more than the socket buffers hold. With a small total the server could send
    // everything although the client had stopped reading, and the last check would prove nothing.
    constexpr std::size_t TOTAL = 96u << 20;
    // The first start opens a chunk size line whose extension never ends, the second a trailer
    // field after the final chunk. Neither ever delivers a body byte, so a limit on the body alone
    // would not stop them.
    for (const std::string start : {"1;ext=", "0\r\nX-Trailer: "}) {
        SCOPED_TRACE(start);
        net::io_context ioc;
        net::ip::tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
        // Written by the server thread and read here only after join(), so it needs no lock.
        std::size_t sent = 0;
        std::thread server([&] {
            net::ip::tcp::socket socket(ioc);
            acceptor.accept(socket);
            boost::system::error_code ec;
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos && !ec) {
                char byte;
                net::read(socket, net::buffer(&byte, 1), ec);
                request += byte;
            }
            const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + start;
            net::write(socket, net::buffer(head), ec);
            // Blocks of 64 KiB, so the full total would take 1536 writes. The loop normally ends
            // earlier, with the write error that follows when the client closes.
            const std::string filler(1 << 16, 'a');
            while (!ec && sent < TOTAL) sent += net::write(socket, net::buffer(filler), ec);
        });
        EndpointGuard endpoint("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/translate");
        try {
            query_usage(boost::json::value(TOKEN));
            ADD_FAILURE() << "accepted";
        } catch (const RequestError& e) {
            EXPECT_STREQ(e.what(), USAGE_FAILED);
        }
        server.join();
        // The client stopped reading long before the server ran out of filler.
        EXPECT_LT(sent, TOTAL);
    }
}

TEST(QueryUsage, NothingListening) {
    EndpointGuard endpoint("ws://127.0.0.1:1/v1/translate");
    try {
        // Goes through the route with a whole request body, not through query_usage(), and must
        // give the same text.
        usage_route({{"token", TOKEN}});
        FAIL();
    } catch (const RequestError& e) {
        EXPECT_STREQ(e.what(), USAGE_FAILED);
    }
}

}  // namespace
