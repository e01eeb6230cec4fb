// The usage query: one GET to the gateway's usage endpoint over HTTPS (plain
// HTTP for a local endpoint), every wait bounded, no redirect followed, the
// body bounded to MAX_USAGE_BODY bytes. For the trusted gateway host the usual
// proxy variables apply (https_proxy or HTTPS_PROXY, unless no_proxy or
// NO_PROXY names the host): the request then goes through an HTTP CONNECT
// tunnel, with TLS verified end to end against the gateway host and the
// proxy's own credentials, from its URL, in Proxy-Authorization. A local
// endpoint never uses a proxy.
#include "gateway_client/cloud_check.hpp"
#include "gateway_client/endpoint_policy.hpp"
#include "gateway_client/failure.hpp"
#include "gateway_client/tls_context.hpp"
#include "json_text/json_text.hpp"
#include "platform/platform.hpp"
#include "request_error/request_error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace gateway_client {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto USAGE_TIMEOUT = 5s;
// The most the read buffer may hold at once: room for the answer's head and
// a whole usage body. The parser's own limits don't bound a chunk header or a
// trailer that never ends; this does.
constexpr std::size_t MAX_USAGE_READ = 65536;

struct UsageAddress {
    bool tls = false;
    std::string host;
    std::string port;
    std::string host_header;
};

// An HTTP proxy that tunnels with CONNECT.
struct Proxy {
    std::string host;
    std::string port;
    std::string authorization;  // Proxy-Authorization value, or empty
};

std::optional<std::string> environment(const char* lower_name, const char* upper_name) {
    for (const char* name : {lower_name, upper_name})
        if (auto value = platform::env_utf8(name); value && !value->empty()) return value;
    return std::nullopt;
}

std::string trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// True when the no-proxy list names `host` (or `host:port`): "*", the host
// itself, or a domain it lies in (with or without a leading dot).
bool bypassed(const std::string& list, const std::string& host, const std::string& port) {
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        std::string entry = ascii_lower(trim_blanks(std::string_view(list).substr(start, comma - start)));
        start = comma + 1;
        if (entry == "*") return true;
        if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (entry == host || entry == host + ":" + port) return true;
        if (host.size() > entry.size() && host.ends_with("." + entry)) return true;
    }
    return false;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string basic_credentials(const std::string& user, const std::string& password) {
    const std::string plain = user + ":" + password;
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(plain.data()),
                                       static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}

// The proxy for the gateway host, from the environment. A proxy URL this
// client cannot use (not "http", no host) fails the query rather than
// being bypassed.
std::optional<Proxy> proxy_for(const UsageAddress& address) {
    const auto setting = environment("https_proxy", "HTTPS_PROXY");
    if (!setting) return std::nullopt;
    if (const auto list = environment("no_proxy", "NO_PROXY"); list && bypassed(*list, address.host, address.port))
        return std::nullopt;
    const std::string text = setting->find("://") == std::string::npos ? "http://" + *setting : *setting;
    const auto parts = split_url(text);
    if (!parts || parts->scheme != "http" || parts->host.empty())
        throw GatewayFailure(FailureKind::other, "unusable proxy setting");
    Proxy proxy;
    proxy.host = parts->host;
    if (proxy.host.size() > 2 && proxy.host.front() == '[') proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
    proxy.port = std::to_string(parts->port.value_or(80u));
    if (!parts->username.empty() || !parts->password.empty())
        proxy.authorization = basic_credentials(percent_decoded(parts->username), percent_decoded(parts->password));
    return proxy;
}

// Runs the context until the started operation completes; throws when it
// failed.
void complete(net::io_context& ioc, const error_code& ec, const char* what) {
    ioc.restart();
    ioc.run();
    if (ec) fail(ec, what);
}

template <class Stream>
std::string exchange(net::io_context& ioc, Stream& stream, const UsageAddress& address, const std::string& authorization) {
    error_code ec;
    http::request<http::empty_body> request{http::verb::get, "/v1/usage", 11};
    request.set(http::field::host, address.host_header);
    request.set(http::field::authorization, authorization);
    request.set(http::field::connection, "close");

    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(USAGE_TIMEOUT);
    http::async_write(stream, request, [&](error_code e, std::size_t) { ec = e; });
    complete(ioc, ec, "send request");

    beast::flat_buffer buffer(MAX_USAGE_READ);
    http::response_parser<http::string_body> parser;
    parser.body_limit(MAX_USAGE_BODY);
    lowest.expires_after(USAGE_TIMEOUT);
    http::async_read_header(stream, buffer, parser, [&](error_code e, std::size_t) { ec = e; });
    complete(ioc, ec, "read header");
    const auto& head = parser.get();
    if (head.result_int() >= 300 && head.result_int() < 400 && NoRedirect{}.follow_up(head))
        throw GatewayFailure(FailureKind::other, "redirects are not followed");
    if (head.result_int() < 200 || head.result_int() > 299)
        throw GatewayFailure(FailureKind::http_status, "usage status", std::source_location::current(),
                             head.result_int());

    lowest.expires_after(USAGE_TIMEOUT);
    http::async_read(stream, buffer, parser, [&](error_code e, std::size_t) { ec = e; });
    complete(ioc, ec, "read body");
    return parser.get().body();
}

tcp::resolver::results_type resolve(net::io_context& ioc, const std::string& host, const std::string& port) {
    error_code ec;
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type endpoints;
    bool resolved = false;
    resolver.async_resolve(host, port, [&](error_code e, tcp::resolver::results_type r) {
        ec = e;
        endpoints = std::move(r);
        resolved = true;
    });
    ioc.restart();
    ioc.run_for(USAGE_TIMEOUT);
    if (!resolved) {
        resolver.cancel();
        ioc.restart();
        ioc.run();
        throw GatewayFailure(FailureKind::timeout, "resolving timed out");
    }
    if (ec) fail(ec, "resolve");
    return endpoints;
}

// Asks the proxy, over the connected stream, for a tunnel to the gateway's
// host and port. Only the proxy's own credentials travel in the clear.
void open_tunnel(net::io_context& ioc, beast::tcp_stream& stream, const UsageAddress& address, const Proxy& proxy) {
    error_code ec;
    const std::string authority = address.host + ":" + address.port;
    http::request<http::empty_body> request{http::verb::connect, authority, 11};
    request.set(http::field::host, authority);
    if (!proxy.authorization.empty()) request.set(http::field::proxy_authorization, proxy.authorization);
    stream.expires_after(USAGE_TIMEOUT);
    http::async_write(stream, request, [&](error_code e, std::size_t) { ec = e; });
    complete(ioc, ec, "send CONNECT");

    beast::flat_buffer buffer(MAX_USAGE_READ);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    stream.expires_after(USAGE_TIMEOUT);
    http::async_read_header(stream, buffer, parser, [&](error_code e, std::size_t) { ec = e; });
    complete(ioc, ec, "read CONNECT answer");
    const int status = parser.get().result_int();
    if (status < 200 || status > 299)
        throw GatewayFailure(FailureKind::http_status, "proxy refused the tunnel", std::source_location::current(),
                             status);
    // The gateway speaks first only after the TLS hello: nothing may follow.
    if (buffer.size() != 0) throw GatewayFailure(FailureKind::malformed, "data after the CONNECT answer");
}

std::string fetch_usage(const UsageAddress& address, const std::string& authorization) {
    net::io_context ioc;
    error_code ec;
    const std::optional<Proxy> proxy = address.tls ? proxy_for(address) : std::nullopt;
    const auto endpoints = proxy ? resolve(ioc, proxy->host, proxy->port) : resolve(ioc, address.host, address.port);

    if (!address.tls) {
        beast::tcp_stream stream(ioc);
        stream.expires_after(USAGE_TIMEOUT);
        stream.async_connect(endpoints, [&](error_code e, const tcp::endpoint&) { ec = e; });
        complete(ioc, ec, "connect");
        return exchange(ioc, stream, address, authorization);
    }
    net::ssl::context tls = make_client_tls_context();
    beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
    expect_host(stream.native_handle(), address.host);
    beast::get_lowest_layer(stream).expires_after(USAGE_TIMEOUT);
    beast::get_lowest_layer(stream).async_connect(endpoints, [&](error_code e, const tcp::endpoint&) { ec = e; });
    complete(ioc, ec, "connect");
    if (proxy) open_tunnel(ioc, beast::get_lowest_layer(stream), address, *proxy);
    beast::get_lowest_layer(stream).expires_after(USAGE_TIMEOUT);
    stream.async_handshake(net::ssl::stream_base::client, [&](error_code e) { ec = e; });
    complete(ioc, ec, "TLS handshake");
    return exchange(ioc, stream, address, authorization);
}

}  // namespace

boost::json::object query_usage(const boost::json::value& token) {
    if (!valid_token(token)) throw RequestError(USAGE_TOKEN_MISSING);
    const std::string stripped = stripped_token(std::string_view(token.as_string()));
    const GatewayUrl url = gateway_url();

    UsageAddress address;
    address.tls = url.parts.scheme != "ws";
    address.host = url.parts.host;
    if (address.host.size() > 2 && address.host.front() == '[')
        address.host = address.host.substr(1, address.host.size() - 2);
    address.port = std::to_string(url.parts.port.value_or(address.tls ? 443u : 80u));
    address.host_header = url.parts.authority;

    std::string body;
    try {
        body = fetch_usage(address, bearer(stripped));
    } catch (...) {
        throw RequestError(USAGE_FAILED);
    }
    if (body.size() > MAX_USAGE_BODY) throw RequestError(USAGE_FAILED);
    auto value = json_text::parse(body);
    if (!value || !value->is_object()) throw RequestError(USAGE_FAILED);
    return std::move(value->as_object());
}

}  // namespace gateway_client
