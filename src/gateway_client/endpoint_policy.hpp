// The gateway endpoint policy: which endpoint the client may talk to (the
// trusted gateway host over TLS on the standard port, or a plain WebSocket
// server on this computer), the form of a gateway token, and the refusal of
// every redirect. Stateless; safe to call from any thread.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace gateway_client {

// The endpoint split by the generic URL syntax. `scheme` and `host` are in
// lower case; `authority` is host and optional port as written.
struct UrlParts {
    std::string scheme;
    std::string username;
    std::string password;
    std::string host;
    std::optional<unsigned> port;  // absent when not written or written empty
    std::string port_text;         // the port field as written
    std::string path;
    std::string query;
    std::string fragment;
    std::string authority;
};

struct GatewayUrl {
    std::string text;  // the endpoint exactly as read, used for connecting
    UrlParts parts;
    bool local = false;  // host is "127.0.0.1" or "localhost"
};

inline constexpr const char* UNTRUSTED_ENDPOINT = "云端连接地址不受信任。";
inline constexpr const char* MALFORMED_ENDPOINT = "云端地址格式错误。";
inline constexpr const char* ENDPOINT_VARIABLE = "LIVE_TRANSLATOR_GATEWAY_URL";

// The host a "wss" endpoint must name, fixed at build time (lower case).
std::string_view trusted_gateway_host();

// The default endpoint: "wss://" + trusted host + "/v1/translate".
std::string default_endpoint();

// Reads LIVE_TRANSLATOR_GATEWAY_URL (at every call) and tests it against the
// policy. Throws RequestError with UNTRUSTED_ENDPOINT or MALFORMED_ENDPOINT.
GatewayUrl gateway_url();

// The same policy applied to a given endpoint text.
GatewayUrl check_endpoint(const std::string& text);

// ASCII letters in lower case (scheme and host names compare so).
std::string ascii_lower(std::string_view text);

// Splits a URL by the generic syntax; nothing when it has no scheme or the
// port is not a decimal number from 0 to 65535.
std::optional<UrlParts> split_url(std::string_view text);

// True when `token` is a text that, trimmed of Unicode white space, holds 1
// to 128 characters of A-Z, a-z, 0-9, "_" and "-". Never throws.
bool valid_token(const boost::json::value& token);
bool valid_token(std::string_view token);

// The token as it is used: trimmed. Only meaningful for a valid token.
std::string stripped_token(std::string_view token);

// The "Authorization" header value for a stripped token.
std::string bearer(std::string_view stripped);

// The redirect policy of the usage query's HTTP client: asked for the
// follow-up request of every redirect answer, it always declines, so the
// redirect answer stays the final answer (a failed status).
struct NoRedirect {
    template <class Response>
    std::optional<std::string> follow_up(const Response&) const {
        return std::nullopt;
    }
};

}  // namespace gateway_client
