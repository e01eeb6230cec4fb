#include "gateway_client/endpoint_policy.hpp"

#include "platform/platform.hpp"
#include "request_error/request_error.hpp"
#include "unicode_text/unicode_text.hpp"

#include <boost/json/string.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#ifndef ORVESSA_TRUSTED_GATEWAY_HOST
#error "ORVESSA_TRUSTED_GATEWAY_HOST must be defined by the build"
#endif

namespace gateway_client {
namespace {

constexpr std::string_view TRANSLATE_PATH = "/v1/translate";
constexpr std::size_t MAX_TOKEN_LENGTH = 128;

bool is_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

// Control characters anywhere, and blanks before the end, are refused rather
// than skipped, so the text that is tested is the text that is connected to.
// Blanks at the end stay part of the last component (mostly the path), where
// the shape rule judges them.
bool has_blank_or_control(std::string_view s) {
    const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    if (std::any_of(s.begin(), s.end(), control)) return true;
    const std::string_view body = s.substr(0, s.find_last_not_of(' ') + 1);
    return body.find(' ') != std::string_view::npos;
}

}  // namespace

std::string_view trusted_gateway_host() { return ORVESSA_TRUSTED_GATEWAY_HOST; }

std::string default_endpoint() {
    return "wss://" + std::string(trusted_gateway_host()) + std::string(TRANSLATE_PATH);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<UrlParts> split_url(std::string_view text) {
    UrlParts parts;
    // scheme ":"
    auto colon = text.find(':');
    auto first_delim = text.find_first_of("/?#");
    if (colon == std::string_view::npos || (first_delim != std::string_view::npos && first_delim < colon))
        return std::nullopt;
    if (!is_scheme(text.substr(0, colon))) return std::nullopt;
    parts.scheme = ascii_lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    // fragment and query
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        parts.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // "//" authority
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            auto c = userinfo.find(':');
            parts.username = std::string(userinfo.substr(0, c));
            if (c != std::string_view::npos) parts.password = std::string(userinfo.substr(c + 1));
        }
        parts.authority = std::string(authority);
        std::string_view host = authority;
        std::string_view port;
        if (!host.empty() && host.front() == '[') {
            auto close = host.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view after = host.substr(close + 1);
            host = host.substr(0, close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                port = after.substr(1);
            }
        } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
            port = host.substr(c + 1);
            host = host.substr(0, c);
        }
        parts.host = ascii_lower(host);
        parts.port_text = std::string(port);
        if (!port.empty()) {
            if (!std::all_of(port.begin(), port.end(), [](unsigned char ch) { return std::isdigit(ch); }))
                return std::nullopt;
            auto digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
            if (digits.size() > 5) return std::nullopt;
            unsigned value = digits.empty() ? 0u : static_cast<unsigned>(std::stoul(std::string(digits)));
            if (value > 65535) return std::nullopt;
            parts.port = value;
        }
    }
    parts.path = std::string(rest);
    return parts;
}

GatewayUrl check_endpoint(const std::string& text) {
    std::optional<UrlParts> parts;
    if (!has_blank_or_control(text)) parts = split_url(text);
    if (!parts) throw RequestError(UNTRUSTED_ENDPOINT);

    GatewayUrl url{text, *parts, parts->host == "127.0.0.1" || parts->host == "localhost"};
    const bool trusted_tls = parts->scheme == "wss" && parts->host == trusted_gateway_host() &&
                             (!parts->port || *parts->port == 443);
    const bool local_plain = parts->scheme == "ws" && url.local;
    if (!trusted_tls && !local_plain) throw RequestError(UNTRUSTED_ENDPOINT);

    if (!parts->username.empty() || !parts->password.empty() || !parts->query.empty() ||
        !parts->fragment.empty() || parts->path != TRANSLATE_PATH)
        throw RequestError(MALFORMED_ENDPOINT);
    return url;
}

GatewayUrl gateway_url() {
    const auto value = platform::env_utf8(ENDPOINT_VARIABLE);
    return check_endpoint(value ? *value : default_endpoint());
}

bool valid_token(std::string_view token) {
    if (!unicode_text::is_valid_utf8(token)) return false;
    const std::string stripped = unicode_text::trim(token);
    if (stripped.empty() || stripped.size() > MAX_TOKEN_LENGTH) return false;
    return std::all_of(stripped.begin(), stripped.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

bool valid_token(const boost::json::value& token) {
    const boost::json::string* text = token.if_string();
    return text != nullptr && valid_token(std::string_view(*text));
}

std::string stripped_token(std::string_view token) { return unicode_text::trim(token); }

std::string bearer(std::string_view stripped) { return "Bearer " + std::string(stripped); }

}  // namespace gateway_client
