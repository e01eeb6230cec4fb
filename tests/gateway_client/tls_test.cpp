// TLS against the local gateway with a certificate from a test authority.
// This executable links the library variant whose trusted gateway host is
// "localhost", so the product's own endpoint policy admits
// "wss://localhost/v1/translate" (port 443, bound by the test gateway).
#include "connect_proxy.hpp"
#include "session_support.hpp"
#include "tls_fixture.hpp"

#include "gateway_client/cloud_check.hpp"
#include "gateway_client/failure.hpp"
#include "local_gateway_process.hpp"
#include "request_error/request_error.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

namespace {

using namespace gateway_client;
using gateway_test::ConnectProxy;
using gateway_test::EndpointGuard;
using gateway_test::TestCertificates;
using gateway_test::TOKEN;
using gateway_test::TrustGuard;
using test_support::LocalGatewayProcess;

// Shares one set of certificates among the tests of a suite, because making them runs openssl four
// times.
class Tls : public ::testing::Test {
protected:
    // GoogleTest calls this once per suite, so UsageProxy, which inherits it, gets its own set
    // after or before that of the plain Tls tests.
    static void SetUpTestSuite() { certificates_ = std::make_unique<TestCertificates>(); }
    static void TearDownTestSuite() { certificates_.reset(); }
    static std::unique_ptr<TestCertificates> certificates_;

    // Tries one connection and returns the kind of its GatewayFailure. A connection that succeeds
    // returns "other", so the result is only useful when compared with a specific kind such as
    // certificate.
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

// Both halves use the same gateway and URL and differ only in the trust file, so the second
// failure can only come from the missing authority.
TEST_F(Tls, ConnectsOnlyWhenTheAuthorityIsTrusted) {
    LocalGatewayProcess gateway(TOKEN, certificates_->server_flags());
    const auto url = "wss://localhost:" + std::to_string(gateway.port()) + "/v1/translate";
    {
        TrustGuard trust(certificates_->path("ca.pem"));
        ConnectOptions options;
        options.headers.emplace_back("Authorization", bearer(TOKEN));
        auto connection = open_websocket(url, options);
        // 101 is the HTTP status Switching Protocols, which completes a WebSocket handshake.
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
    // The authority is trusted here, which leaves the host name as the only reason to refuse.
    TrustGuard trust(certificates_->path("ca.pem"));
    // The certificate names only "localhost".
    EXPECT_EQ(failure_of("wss://127.0.0.1:" + std::to_string(gateway.port()) + "/v1/translate"),
              FailureKind::certificate);
}

// The product path end to end: policy, check, usage and a session over TLS.
TEST_F(Tls, TrustedHostOnTheStandardPort) {
    // Held by pointer so that it can be created inside the try block and still live until the end
    // of the test.
    std::unique_ptr<LocalGatewayProcess> gateway;
    try {
        auto flags = certificates_->server_flags();
        flags.push_back("--port=443");
        flags.push_back("--mode=script");
        gateway = std::make_unique<LocalGatewayProcess>(TOKEN, flags);
    } catch (const std::exception&) {
        // Binding a port below 1024 often needs extra privileges, so a gateway that cannot start
        // skips the test instead of failing it.
        GTEST_SKIP() << "port 443 is not available to this test";
    }
    // Stops here if the linked library trusts another host, since the default endpoint used below
    // would then not be the local gateway.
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
        // The same certificate problem surfaces in two ways: check_connection returns it as a
        // category, while query_usage and start throw.
        const auto result = check_connection(boost::json::value(TOKEN));
        EXPECT_EQ(result.at("category"), "certificate");
        EXPECT_THROW(query_usage(boost::json::value(TOKEN)), RequestError);
        // Construction succeeds because the endpoint itself is allowed; the certificate matters
        // only once start connects.
        RemoteSession session(boost::json::value(TOKEN), "cloud", {}, {});
        EXPECT_THROW(session.start(), SessionError);
    }
}

// The proxy variables of one case, set for one scope (and every other
// spelling of them removed).
class ProxyEnvironment {
public:
    // Clears every listed spelling first, so proxy settings of the machine running the tests
    // cannot affect a case.
    explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
        for (const char* name : NAMES) unsetenv(name);
        for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
    }
    // Removes the variables without restoring values they had before.
    ~ProxyEnvironment() {
        for (const char* name : NAMES) unsetenv(name);
    }

private:
    static constexpr const char* NAMES[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                            "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};
};

struct ProxyCase {
    const char* name;
    // "{proxy}" stands for the proxy's address "127.0.0.1:<port>".
    std::map<std::string, std::string> environment;
    bool local_endpoint = false;  // ws://127.0.0.1:<port> instead of the default endpoint
    // When false, the client is given the empty trust file.
    bool trust_the_gateway = true;
    // Can be true while answered is false: the proxy was asked, but it refused or the TLS check
    // behind it failed.
    bool through_proxy = false;   // the proxy got the request
    bool answered = false;        // the usage object came back
};

// GoogleTest finds this through the namespace of ProxyCase and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

// Uses WithParamInterface because Tls already derives from ::testing::Test, which TestWithParam
// would bring in a second time.
class UsageProxy : public Tls, public ::testing::WithParamInterface<ProxyCase> {};

// The proxy asks for the credentials "proxy user" / "pa:ss@", which the
// proxy URLs carry percent-encoded.
TEST_P(UsageProxy, FollowsTheProxyVariablesForTheTrustedHostOnly) {
    const ProxyCase& c = GetParam();
    // The proxy is given this gateway's port, so a tunnel requested for localhost:443 can be
    // answered without anything listening on 443.
    LocalGatewayProcess tls_gateway(TOKEN, certificates_->server_flags());
    LocalGatewayProcess plain_gateway(TOKEN);
    ConnectProxy proxy(tls_gateway.port(), "Basic cHJveHkgdXNlcjpwYTpzc0A=");
    std::map<std::string, std::string> environment;
    // Copies each pair so that the placeholder can be replaced while the shared test parameter
    // stays unchanged.
    for (auto [name, value] : c.environment) {
        if (auto at = value.find("{proxy}"); at != std::string::npos)
            value.replace(at, 7, "127.0.0.1:" + std::to_string(proxy.port()));
        environment[name] = value;
    }
    ProxyEnvironment variables(environment);
    // Optional, so that the endpoint variable is set only for rows that use the local gateway, yet
    // stays set until the test ends.
    std::optional<EndpointGuard> endpoint;
    if (c.local_endpoint) endpoint.emplace(plain_gateway.url());
    TrustGuard trust(certificates_->path(c.trust_the_gateway ? "ca.pem" : "empty.pem"));

    std::optional<boost::json::object> usage;
    // Some rows expect a refusal, so the exception is caught and its text checked; whether one was
    // due is decided by comparing usage with c.answered.
    try {
        usage = query_usage(boost::json::value(TOKEN));
    } catch (const RequestError& refused) {
        EXPECT_STREQ(refused.what(), USAGE_FAILED);
    }
    EXPECT_EQ(usage.has_value(), c.answered);
    if (usage) EXPECT_EQ(usage->at("plan"), "soundcheck");
    if (!c.through_proxy) {
        // Requires that the proxy was not even contacted, which is stricter than finding no
        // CONNECT request.
        EXPECT_EQ(proxy.connections(), 0);
        return;
    }
    // Exactly one request: a refused or failed tunnel must not be tried again. The ASSERT also
    // protects the front() call below.
    ASSERT_EQ(proxy.heads().size(), 1u);
    const std::string head = proxy.heads().front();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "CONNECT localhost:443 HTTP/1.1") << head;
    // Only the proxy's own credentials travel outside the TLS tunnel.
    EXPECT_EQ(proxy.client_bytes().find(TOKEN), std::string::npos);
    // Looks for the scheme name as well, so an Authorization header for the gateway would be
    // noticed even with a different token.
    EXPECT_EQ(proxy.client_bytes().find("Bearer"), std::string::npos);
}

// The space, colon and at sign are percent-encoded because a plain "@" inside the password could
// be taken for the end of the credentials. The final "@" is that real separator, so the proxy
// address follows directly.
const std::string CREDENTIALS = "proxy%20user:pa%3Ass%40@";

// After the environment, the flags are local_endpoint, trust_the_gateway, through_proxy and
// answered. "credentials_missing" has false, true, true, false: the proxy gets the request, but no
// usage comes back. The NO_PROXY row shows that entries match regardless of case and of a space
// after the comma, and "*" excludes every host. The last row sets three proxy variables at once,
// and the local endpoint must still be reached directly.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageProxy,
    ::testing::Values(
        ProxyCase{"upper_case_variable", {{"HTTPS_PROXY", "http://" + CREDENTIALS + "{proxy}"}}, false, true, true,
                  true},
        ProxyCase{"lower_case_variable_without_scheme", {{"https_proxy", CREDENTIALS + "{proxy}/"}}, false, true,
                  true, true},
        ProxyCase{"credentials_missing", {{"HTTPS_PROXY", "http://{proxy}"}}, false, true, true, false},
        // The gateway's certificate is still verified at the end of the tunnel.
        ProxyCase{"untrusted_gateway_behind_the_proxy", {{"HTTPS_PROXY", "http://" + CREDENTIALS + "{proxy}"}},
                  false, false, true, false},
        ProxyCase{"no_proxy_names_the_host",
                  {{"HTTPS_PROXY", "http://" + CREDENTIALS + "{proxy}"}, {"NO_PROXY", "example.com, LOCALHOST"}},
                  false, true, false, false},
        ProxyCase{"no_proxy_star", {{"https_proxy", "http://" + CREDENTIALS + "{proxy}"}, {"no_proxy", "*"}}, false,
                  true, false, false},
        ProxyCase{"local_endpoint_never_uses_one",
                  {{"HTTPS_PROXY", "http://" + CREDENTIALS + "{proxy}"},
                   {"HTTP_PROXY", "http://" + CREDENTIALS + "{proxy}"},
                   {"ALL_PROXY", "http://" + CREDENTIALS + "{proxy}"}},
                  true, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
