/*
 * Checks which gateway endpoints and which tokens are accepted. An endpoint case puts its URL in
 * the environment variable and calls gateway_url(), which either returns the parsed URL or throws
 * RequestError with one of two texts, one for an untrusted address and one for a malformed one.
 * Trust is judged before shape, so a URL that breaks both rules gets the untrusted text. The
 * variable belongs to the whole process, so it is unset again after each case. The token cases
 * need no environment.
 */
#include "gateway_client/endpoint_policy.hpp"

#include "request_error/request_error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace gateway_client;

// `local` is stated only for the accepted loopback rows; a refused row never gets as far as
// comparing it.
struct EndpointCase {
    const char* name;
    std::optional<std::string> value;  // absent: variable unset
    const char* refusal;               // nullptr: accepted
    bool local = false;
};

// Taken from the product, so the table keeps fitting if the trusted host changes.
std::string host() { return std::string(trusted_gateway_host()); }
std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char can have, hence the step
    // through unsigned char.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class EndpointPolicy : public ::testing::TestWithParam<EndpointCase> {
protected:
    void TearDown() override { unsetenv(ENDPOINT_VARIABLE); }
};

TEST_P(EndpointPolicy, AppliesTrustThenShape) {
    const auto& c = GetParam();
    // Unset and empty are different cases: without the variable the default endpoint is used,
    // while an empty one is refused as untrusted.
    if (c.value)
        setenv(ENDPOINT_VARIABLE, c.value->c_str(), 1);
    else
        unsetenv(ENDPOINT_VARIABLE);
    if (c.refusal == nullptr) {
        const GatewayUrl url = gateway_url();
        EXPECT_EQ(url.text, c.value.value_or(default_endpoint()));
        EXPECT_EQ(url.local, c.local);
        EXPECT_EQ(url.local, url.parts.scheme == "ws");
    } else {
        try {
            gateway_url();
            FAIL() << "accepted";
        } catch (const RequestError& e) {
            EXPECT_STREQ(e.what(), c.refusal);
        }
    }
}

const char* const U = UNTRUSTED_ENDPOINT;
const char* const M = MALFORMED_ENDPOINT;

INSTANTIATE_TEST_SUITE_P(
    Table, EndpointPolicy,
    ::testing::Values(
        EndpointCase{"absent", std::nullopt, nullptr},
        EndpointCase{"empty", std::string(), U},
        EndpointCase{"capitals", upper("wss://" + host()) + "/v1/translate", nullptr},
        EndpointCase{"port443", "wss://" + host() + ":443/v1/translate", nullptr},
        EndpointCase{"port443zeros", "wss://" + host() + ":000443/v1/translate", nullptr},
        EndpointCase{"emptyport", "wss://" + host() + ":/v1/translate", nullptr},
        EndpointCase{"port8443", "wss://" + host() + ":8443/v1/translate", U},
        EndpointCase{"portnotnumber", "wss://" + host() + ":44x/v1/translate", U},
        EndpointCase{"port70000", "wss://" + host() + ":70000/v1/translate", U},
        EndpointCase{"wsTrusted", "ws://" + host() + "/v1/translate", U},
        EndpointCase{"wssLocalhost", "wss://localhost/v1/translate", U},
        EndpointCase{"wssLoopback", "wss://127.0.0.1/v1/translate", U},
        EndpointCase{"wsLoopbackPort", "ws://127.0.0.1:8765/v1/translate", nullptr, true},
        EndpointCase{"wsLocalhost", "ws://localhost/v1/translate", nullptr, true},
        EndpointCase{"wsLocalhostCaps", "WS://LOCALHOST:9/v1/translate", nullptr, true},
        EndpointCase{"wsIpv6", "ws://[::1]:8765/v1/translate", U},
        EndpointCase{"wsTrailingDot", "ws://localhost./v1/translate", U},
        EndpointCase{"wsOtherHost", "ws://example.com/v1/translate", U},
        EndpointCase{"trailingSlash", "ws://127.0.0.1:1/v1/translate/", M},
        EndpointCase{"pathCase", "ws://127.0.0.1:1/v1/Translate", M},
        EndpointCase{"percent", "ws://127.0.0.1:1/v1/%74ranslate", M},
        EndpointCase{"query", "ws://127.0.0.1:1/v1/translate?a=1", M},
        EndpointCase{"fragment", "ws://127.0.0.1:1/v1/translate#x", M},
        EndpointCase{"user", "ws://me@127.0.0.1:1/v1/translate", M},
        EndpointCase{"password", "ws://:pw@127.0.0.1:1/v1/translate", M},
        EndpointCase{"trustedQuery", "wss://" + host() + "/v1/translate?x=1", M},
        EndpointCase{"untrustedAndMalformed", "ws://example.com/v1/translate?x=1", U},
        EndpointCase{"leadingBlank", " ws://127.0.0.1:1/v1/translate", U},
        EndpointCase{"innerTab", "ws://127.0.0.1:1/v1/tran\tslate", U},
        // A blank after the text lands in the path: the shape rule answers.
        EndpointCase{"trailingBlank", "wss://" + host() + "/v1/translate ", M},
        EndpointCase{"trailingBlankLocal", "ws://127.0.0.1:1/v1/translate  ", M},
        EndpointCase{"trailingLineBreak", "wss://" + host() + "/v1/translate\n", U},
        EndpointCase{"innerBlank", "ws://127.0.0.1:1/v1/trans late", U},
        EndpointCase{"http", "http://127.0.0.1:1/v1/translate", U}),
    [](const auto& info) { return std::string(info.param.name); });

// The authority keeps its capitals and leading zero, while the host is put in small letters and
// the port read as the number 8765. This test has no fixture, so it unsets the variable itself.
TEST(EndpointPolicyParts, KeepsAuthorityAsWritten) {
    setenv(ENDPOINT_VARIABLE, "ws://LocalHost:08765/v1/translate", 1);
    const GatewayUrl url = gateway_url();
    EXPECT_EQ(url.parts.authority, "LocalHost:08765");
    EXPECT_EQ(url.parts.host, "localhost");
    EXPECT_EQ(url.parts.port, 8765u);
    unsetenv(ENDPOINT_VARIABLE);
}

// The token is a JSON value because it arrives in a request body: null, a number or an array must
// be judged invalid, not throw.
struct TokenCase {
    const char* name;
    boost::json::value token;
    bool valid;
};

class TokenForm : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenForm, Validates) { EXPECT_EQ(valid_token(GetParam().token), GetParam().valid); }

// The limit of 128 applies after stripping: "len128Wrapped" has 130 characters, a blank, 128
// letters and an ideographic space, and is valid. White space is thus forgiven at the ends but not
// inside, and a token of blanks alone strips to nothing and is invalid.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenForm,
    ::testing::Values(TokenCase{"plain", "abc_DEF-123", true}, TokenCase{"len128", std::string(128, 'a').c_str(), true},
                      TokenCase{"len129", std::string(129, 'a').c_str(), false}, TokenCase{"empty", "", false},
                      TokenCase{"blanks", "   ", false}, TokenCase{"innerBlank", "ab cd", false},
                      TokenCase{"fullStop", "ab.cd", false}, TokenCase{"null", nullptr, false},
                      TokenCase{"number", 12345, false}, TokenCase{"array", boost::json::array{"abc"}, false},
                      TokenCase{"wrappedBlanks", "  abc  ", true}, TokenCase{"lineBreak", "abc\n", true},
                      TokenCase{"ideographic", "\u3000abc\u3000", true}, TokenCase{"noBreak", "\u00a0abc\u00a0", true},
                      TokenCase{"len128Wrapped", (" " + std::string(128, 'z') + "\u3000").c_str(), true},
                      TokenCase{"nonAscii", "abcé", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenForm, StrippedTokenDropsUnicodeWhiteSpace) {
    // Mixed white space must go from both ends: U+3000 and a blank in front, a no-break space and
    // a line break behind.
    EXPECT_EQ(stripped_token("\u3000 tok_1\u00a0\n"), "tok_1");
    EXPECT_EQ(bearer("tok_1"), "Bearer tok_1");
}

// An empty optional means that there is no next request to make.
TEST(NoRedirectPolicy, DeclinesEveryRedirect) { EXPECT_FALSE(NoRedirect{}.follow_up(302).has_value()); }

}  // namespace
