// TLS against the local gateway with a certificate from a test authority.
// This executable links the library variant whose trusted gateway host is
// "localhost", so the product's own endpoint policy admits
// "wss://localhost/v1/translate" (port 443, bound by the test gateway).
#include "session_support.hpp"
#include "tls_fixture.hpp"

#include "gateway_client/cloud_check.hpp"
#include "gateway_client/failure.hpp"
#include "local_gateway_process.hpp"
#include "request_error/request_error.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace gateway_client;
using gateway_test::EndpointGuard;
using gateway_test::TestCertificates;
using gateway_test::TOKEN;
using gateway_test::TrustGuard;
using test_support::LocalGatewayProcess;

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates_ = std::make_unique<TestCertificates>(); }
    static void TearDownTestSuite() { certificates_.reset(); }
    static std::unique_ptr<TestCertificates> certificates_;

    static FailureKind failure_of(const std::string& url) {
        try {
            ConnectOptions options;
            options.headers.emplace_back("Authorization", bearer(TOKEN));
            options.timeout = std::chrono::seconds(5);
            open_websocket(url, options)->close(std::chrono::seconds(1));
        } catch (const GatewayFailure& failure) {
            return failure.kind();
        }
        return FailureKind::other;
    }
};
std::unique_ptr<TestCertificates> Tls::certificates_;

TEST_F(Tls, ConnectsOnlyWhenTheAuthorityIsTrusted) {
    LocalGatewayProcess gateway(TOKEN, certificates_->server_flags());
    const auto url = "wss://localhost:" + std::to_string(gateway.port()) + "/v1/translate";
    {
        TrustGuard trust(certificates_->path("ca.pem"));
        ConnectOptions options;
        options.headers.emplace_back("Authorization", bearer(TOKEN));
        auto connection = open_websocket(url, options);
        EXPECT_EQ(connection->handshake_status(), 101);
        connection->close(std::chrono::seconds(1));
    }
    {
        TrustGuard trust(certificates_->path("empty.pem"));
        EXPECT_EQ(failure_of(url), FailureKind::certificate);
    }
}

TEST_F(Tls, HostNameMismatchIsACertificateFailure) {
    LocalGatewayProcess gateway(TOKEN, certificates_->server_flags());
    TrustGuard trust(certificates_->path("ca.pem"));
    // The certificate names only "localhost".
    EXPECT_EQ(failure_of("wss://127.0.0.1:" + std::to_string(gateway.port()) + "/v1/translate"),
              FailureKind::certificate);
}

// The product path end to end: policy, check, usage and a session over TLS.
TEST_F(Tls, TrustedHostOnTheStandardPort) {
    std::unique_ptr<LocalGatewayProcess> gateway;
    try {
        auto flags = certificates_->server_flags();
        flags.push_back("--port=443");
        flags.push_back("--mode=script");
        gateway = std::make_unique<LocalGatewayProcess>(TOKEN, flags);
    } catch (const std::exception&) {
        GTEST_SKIP() << "port 443 is not available to this test";
    }
    ASSERT_EQ(trusted_gateway_host(), "localhost");
    unsetenv(ENDPOINT_VARIABLE);  // the default endpoint
    {
        TrustGuard trust(certificates_->path("ca.pem"));
        EXPECT_EQ(json_text::write(check_connection(boost::json::value(TOKEN))),
                  R"({"ok": true, "category": "connected"})");
        EXPECT_EQ(query_usage(boost::json::value(TOKEN)).at("plan"), "soundcheck");

        gateway_test::Recorder recorder;
        RemoteSession session(boost::json::value(TOKEN), "cloud", recorder.audio(), recorder.events());
        session.start();
        session.send_audio(std::string(3200, '\0'));
        EXPECT_TRUE(session.finish());
        session.abort();
        ASSERT_TRUE(recorder.wait_for("closed"));
    }
    {
        TrustGuard trust(certificates_->path("empty.pem"));
        const auto result = check_connection(boost::json::value(TOKEN));
        EXPECT_EQ(result.at("category"), "certificate");
        EXPECT_THROW(query_usage(boost::json::value(TOKEN)), RequestError);
        RemoteSession session(boost::json::value(TOKEN), "cloud", {}, {});
        EXPECT_THROW(session.start(), SessionError);
    }
}

}  // namespace
